#!/usr/bin/env python3
"""Palisor's memory while it serves the list downloads (printed figures, never asserted).

For each size of bench/scale/scale.py (b: 1,000 alerts; c: 10,000 alerts and an import alert of
40,000 decisions) it loads a private engine the same way, then for each Palisor build named (the
one under test, and BEFORE when set) starts it behind the recording proxy and downloads the
decisions and the alerts lists as CSV and as JSON, sampling the resident memory of the process
every few milliseconds during each download. It prints the size of each file, the time to the
first body byte and to the last, the resident memory before the download and its peak during it.

  bench/scale/export_memory.py                                      # after a release build
  BEFORE=/work/wt/base/build/release/palisor SIZES=b,c bench/scale/export_memory.py

Everything listens on loopback; every wait is bounded as in scale.py.
"""
import http.client
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scale  # noqa: E402  (the engine, its load, the proxy and the Palisor of the scale benchmark)

SIZES = [s for s in os.environ.get("SIZES", "b,c").split(",") if s]
BEFORE = os.environ.get("BEFORE", "")
SAMPLE_SECONDS = 0.002
DOWNLOADS = ["/decisions?format=csv", "/decisions?format=json", "/alerts?format=csv", "/alerts?format=json"]


def rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def download(palisor, path):
    """One download on a fresh connection, the resident memory sampled all along."""
    peak = [rss_kb(palisor.proc.pid)]
    before = peak[0]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], rss_kb(palisor.proc.pid))
            time.sleep(SAMPLE_SECONDS)

    sampler = threading.Thread(target=sample)
    sampler.start()
    conn = http.client.HTTPConnection("127.0.0.1", palisor.port, timeout=scale.REQUEST_TIMEOUT)
    began = time.time()
    try:
        conn.request("GET", path, headers={"Cookie": palisor.cookie})
        resp = conn.getresponse()
        first = resp.read(1)
        first_at = time.time() - began
        size = len(first) + len(resp.read())
        status = resp.status
        framing = "chunked" if resp.getheader("Transfer-Encoding") == "chunked" else "length"
    finally:
        total = time.time() - began
        done.set()
        sampler.join()
        conn.close()
    return status, framing, size, first_at, total, before, peak[0]


def measure(binary, work, engine, recorder, proxy):
    scale.PALISOR = binary
    cscli, _ = scale.cscli_wrapper(work, engine)
    palisor = scale.Palisor(work, engine, f"http://127.0.0.1:{proxy.server_address[1]}", cscli)
    try:
        scale.wait_quiet(recorder, 3.0)
        print(f"  {binary}")
        print(f"    {'download':<24} {'status':>6} {'framing':>8} {'MB':>7} {'first byte':>10} {'last byte':>9} "
              f"{'RSS before':>10} {'RSS peak':>9} {'growth':>7}")
        for path in DOWNLOADS:
            status, framing, size, first_at, total, before, peak = download(palisor, path)
            print(f"    {path:<24} {status:>6} {framing:>8} {size / 1e6:>7.2f} {first_at:>9.3f}s {total:>8.3f}s "
                  f"{before / 1024:>8.1f}MB {peak / 1024:>7.1f}MB {(peak - before) / 1024:>5.1f}MB", flush=True)
    finally:
        palisor.stop()


def run_size(size, work):
    plan = {"b": (1000, 0, None), "c": (10000, 40000, 20000)}[size]
    alerts, imported, max_items = plan
    print(f"\n== size {size}: {alerts} alerts, {alerts + imported} decisions ==", flush=True)
    engine = scale.Engine(os.path.join(work, f"engine-{size}"), max_items)
    proxy = None
    try:
        scale.load(engine, alerts, imported)
        recorder = scale.Recorder()
        proxy = scale.start_proxy(engine, recorder)
        for binary in [b for b in (BEFORE, TESTED) if b]:
            measure(binary, work, engine, recorder, proxy)
    finally:
        if proxy:
            proxy.shutdown()
        engine.stop()


TESTED = scale.PALISOR


def main():
    scale.run_sizes("palisor-export-", SIZES, run_size, binaries=[b for b in (BEFORE, TESTED) if b])

if __name__ == "__main__":
    main()
