#!/usr/bin/env python3
"""The alert page and the address page next to the bare engine calls they make (printed figures,
never asserted).

For each size of bench/scale/scale.py (b: 1,000 alerts; c: 10,000 alerts and an import alert of
40,000 decisions) it loads a private engine the same way and starts Palisor behind the recording
proxy. Then, for each page, every repetition loads the page and sends the engine calls that very
load made again from the benchmark itself (the bare calls), the two back to back and in turn
first, so that a busy machine weighs on both alike. It prints the medians of the page time and of
the bare time with their interquartile ranges, and the median of the per-repetition ratio
page ÷ bare with its interquartile range and its extremes.

  bench/scale/investigate_pages.py                   # after a release build; sizes b c
  SIZES=b REPEAT=51 bench/scale/investigate_pages.py
  PALISOR=/tmp/palisor-before SIZES=b bench/scale/investigate_pages.py     # another build

Everything listens on loopback; every wait is bounded as in scale.py, REPEAT at most 101.
"""
import http.client
import os
import statistics
import sys
import time
import json

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scale  # noqa: E402  (the engine, its load, the proxy and the Palisor of the scale benchmark)

SIZES = [s for s in os.environ.get("SIZES", "b,c").split(",") if s]
# Repetitions per page: many, since a run of either side can take twice as long under load.
REPEAT = max(3, min(int(os.environ.get("REPEAT", "31")), 101))
# Before each page load and each round of bare calls: this long without an engine call from
# either side (the engine's own writes of the page's calls are over by then).
QUIET_SECONDS = 0.3


def newest_alert(engine):
    status, data = engine.request("GET", "/v1/alerts?limit=1")
    alerts = json.loads(data) if status == 200 else None
    return alerts[0] if alerts else None


def oldest_alert(engine):
    status, data = engine.request("GET", "/v1/alerts?limit=1&sort=ASC")
    alerts = json.loads(data) if status == 200 else None
    return alerts[0] if alerts else None


def pages(engine, imported):
    first = oldest_alert(engine)
    ip = first["source"]["value"]
    out = [
        (f"alert page ({len(first.get('events') or [])} events)", f"/alerts/{first['id']}"),
        ("address page (an attacker)", f"/ip/{ip}"),
        ("address page (a /24 range)", f"/ip/{ip.rsplit('.', 1)[0]}.0/24"),
        ("address page (a country)", "/ip/FR"),
        ("search box (redirect)", f"/search?q={ip}"),
        # For comparison: a page of the same road (the index brought up to date for the request).
        ("decisions page 1 (the same index road)", "/decisions"),
    ]
    if imported:
        imp = newest_alert(engine)
        out.insert(1, (f"alert page (import, {imported} decisions)", f"/alerts/{imp['id']}"))
        out.append(("address page (an imported address)", "/ip/100.64.0.1"))
    return out


class Bare:
    """The same engine calls sent by the benchmark itself, one after the other, through the same
    recording proxy as Palisor's (both sides pay its hop) on one kept-alive connection (as
    Palisor's client keeps its own), with the machine token of the benchmark's sign-in."""

    def __init__(self, engine, proxy_port):
        self.conn = http.client.HTTPConnection("127.0.0.1", proxy_port, timeout=scale.REQUEST_TIMEOUT)
        self.headers = {"User-Agent": scale.USER_AGENT, "Authorization": "Bearer " + engine.token}
        self.get("/v1/decisions?limit=1")  # the connection and the proxy's own one to the engine

    def get(self, path):
        self.conn.request("GET", path, headers=self.headers)
        self.conn.getresponse().read()

    def time(self, calls):
        began = time.time()
        for call in calls:
            self.get(call[2])
        return time.time() - began


def quartiles(values):
    """The first quartile, the median and the third quartile."""
    if len(values) < 2:
        return values[0], values[0], values[0]
    q1, q2, q3 = statistics.quantiles(values, n=4, method="inclusive")
    return q1, q2, q3


def same_road(a, b):
    """Whether two lists of calls are the same requests but for their parameters (an update of
    the index against a full read of it, for instance, is not)."""
    return [c[2].split("?", 1)[0] for c in a] == [c[2].split("?", 1)[0] for c in b]


def load_page(palisor, recorder, conn, path):
    """One load of the page: its time, its status and the engine calls it waited for."""
    scale.wait_quiet(recorder, QUIET_SECONDS)
    began = time.time()
    status, _, elapsed = palisor.get(path, conn)
    ended = time.time()
    # The calls the page waited for, not one it may have set off to run on after its answer.
    waited = [c for c in recorder.between(began, ended) if c[1] is not None and c[1] <= ended]
    return elapsed, status, [c for c in waited if c[2].startswith("/v1/")]


def send_bare(bare, recorder, calls):
    scale.wait_quiet(recorder, QUIET_SECONDS)
    return bare.time(calls)


def measure(palisor, engine, recorder, proxy_port, imported):
    print(f"  {'page':40} {'status':>6} {'calls':>5}  {'page ms (IQR)':>19}  {'bare ms (IQR)':>19}  "
          f"{'page/bare (IQR)':>20} {'min-max':>12}")
    bare = Bare(engine, proxy_port)
    conn = http.client.HTTPConnection("127.0.0.1", palisor.port, timeout=scale.REQUEST_TIMEOUT)
    palisor.get("/api/v1/health", conn)
    for label, path in pages(engine, imported):
        page_times, bare_times, ratios, counts, statuses = [], [], [], [], set()
        _, _, previous = load_page(palisor, recorder, conn, path)  # a first load, not counted
        for i in range(REPEAT):
            if i % 2 == 0:
                elapsed, status, calls = load_page(palisor, recorder, conn, path)
                bare_s = send_bare(bare, recorder, calls) if calls else 0.0
            else:
                bare_s = send_bare(bare, recorder, previous) if previous else 0.0
                elapsed, status, calls = load_page(palisor, recorder, conn, path)
                if not same_road(calls, previous):  # this load took another road: its own calls
                    bare_s = send_bare(bare, recorder, calls) if calls else 0.0
            previous = calls
            statuses.add(status)
            counts.append(len(calls))
            page_times.append(elapsed)
            if calls:
                bare_times.append(bare_s)
                ratios.append(elapsed / bare_s)
        p = quartiles(page_times)
        status = "/".join(str(s) for s in sorted(statuses, key=str))
        page_text = f"{p[1] * 1e3:.2f} ({p[0] * 1e3:.2f}-{p[2] * 1e3:.2f})"
        if ratios:
            b, r = quartiles(bare_times), quartiles(ratios)
            bare_text = f"{b[1] * 1e3:.2f} ({b[0] * 1e3:.2f}-{b[2] * 1e3:.2f})"
            ratio_text = f"{r[1]:.2f}x ({r[0]:.2f}-{r[2]:.2f})"
            extremes = f"{min(ratios):.2f}-{max(ratios):.2f}"
        else:
            bare_text, ratio_text, extremes = "no engine call", "n/a", ""
        print(f"  {label:40} {status:>6} {statistics.median(counts):5.0f}  {page_text:>19}  {bare_text:>19}  "
              f"{ratio_text:>20} {extremes:>12}", flush=True)
    conn.close()


def run_size(size, work):
    plan = {"b": (1000, 0, None), "c": (10000, 40000, 20000)}[size]
    alerts, imported, max_items = plan
    print(f"\n== size {size}: {alerts} alerts, {alerts + imported} decisions ==", flush=True)
    engine = scale.Engine(os.path.join(work, f"engine-{size}"), max_items)
    palisor = proxy = None
    try:
        scale.load(engine, alerts, imported)
        recorder = scale.Recorder()
        proxy = scale.start_proxy(engine, recorder)
        cscli, _ = scale.cscli_wrapper(work, engine)
        palisor = scale.Palisor(work, engine, f"http://127.0.0.1:{proxy.server_address[1]}", cscli)
        palisor.get("/api/v1/stats")  # the index's first full read, before any page
        scale.wait_quiet(recorder, 3.0)
        measure(palisor, engine, recorder, proxy.server_address[1], imported)
    finally:
        if palisor:
            palisor.stop()
        if proxy:
            proxy.shutdown()
        engine.stop()


def main():
    print(f"Palisor {scale.PALISOR}; {REPEAT} repetitions per page, each a page load and its bare calls")
    scale.run_sizes("palisor-inspect-", SIZES, run_size)

if __name__ == "__main__":
    main()
