#!/usr/bin/env python3
"""The alert page and the address page next to the bare engine calls they make (printed figures,
never asserted).

For each size of bench/scale/scale.py (b: 1,000 alerts; c: 10,000 alerts and an import alert of
40,000 decisions) it loads a private engine the same way, starts Palisor behind the recording
proxy, and for each page prints the median time of the page, the engine calls it made (in the run
of median time), the median time of those same calls sent by the benchmark itself through the same
proxy, and the ratio.

  bench/scale/investigate_pages.py                   # after a release build; sizes b c
  SIZES=b REPEAT=9 bench/scale/investigate_pages.py

Everything listens on loopback; every wait is bounded as in scale.py.
"""
import http.client
import os
import statistics
import sys
import tempfile
import time
import json
import shutil

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scale  # noqa: E402  (the engine, its load, the proxy and the Palisor of the scale benchmark)

SIZES = [s for s in os.environ.get("SIZES", "b,c").split(",") if s]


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


def measure(palisor, engine, recorder, proxy_port, imported):
    print(f"  {'page':40} {'median s':>9} {'status':>6}  {'engine calls':>12} {'bare calls s':>12} {'ratio':>7}")
    bare = Bare(engine, proxy_port)
    conn = http.client.HTTPConnection("127.0.0.1", palisor.port, timeout=scale.REQUEST_TIMEOUT)
    palisor.get("/api/v1/health", conn)
    for label, path in pages(engine, imported):
        runs = []
        for _ in range(scale.REPEAT):
            scale.wait_quiet(recorder)
            began = time.time()
            status, _, elapsed = palisor.get(path, conn)
            ended = time.time()
            # The calls the page waited for: a periodic full read of the index that it set off
            # runs on after the answer.
            waited = [c for c in recorder.between(began, ended) if c[1] is not None and c[1] <= ended]
            runs.append((elapsed, status, waited))
        runs.sort(key=lambda r: r[0])
        elapsed, status, calls = runs[len(runs) // 2]
        gets = [c for c in calls if c[2].startswith("/v1/")]
        bare_times = []
        for _ in range(scale.REPEAT if gets else 0):
            scale.wait_quiet(recorder)
            bare_times.append(bare.time(gets))
        bare_median = statistics.median(bare_times) if bare_times else 0.0
        ratio = f"{elapsed / bare_median:.2f}x" if bare_median > 0.0005 else "n/a"
        print(f"  {label:40} {elapsed:9.4f} {status!s:>6}  {len(gets):12d} {bare_median:12.4f} {ratio:>7}", flush=True)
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
    if not os.access(scale.PALISOR, os.X_OK):
        raise SystemExit(f"no Palisor at {scale.PALISOR}: cmake --preset release && cmake --build --preset release")
    work = tempfile.mkdtemp(prefix="palisor-inspect-")
    print(f"Palisor {scale.PALISOR}; {scale.REPEAT} runs per page")
    try:
        for size in SIZES:
            run_size(size, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
