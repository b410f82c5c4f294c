#!/usr/bin/env python3
"""Palisor against a private engine at three sizes (printed figures, never asserted).

For each size it starts a private engine (scripts/engine.sh), loads it through the Local API and
cscli, starts Palisor with the engine behind a recording proxy, and prints:
  - every page's median time next to the engine calls it made (count, time inside the engine,
    bytes) and the cscli runs (count, time), and the engine's CPU in the second after the page;
  - the status API's median time and whether its counts are the true ones;
  - Palisor's resident memory after the page sequence and after a burst of concurrent pages;
  - the engine's CPU for 1 tab and for TABS tabs polling the dashboard for POLL_SECONDS.

Sizes: a = nothing; b = 1,000 alerts with 1,000 decisions; c = 10,000 alerts with 10,000
decisions plus one `cscli decisions import` of 40,000 addresses (50,000 decisions), with the
engine's max_items raised. Alerts start at times spread over the last 7 days and are posted in
that order; their created_at is then moved to 2 s after their stop (in the engine's own SQLite
file), as an engine that received them over the week would hold them. Without that every alert
would be created within the few seconds of the load.

  bench/scale/scale.py                           # after a release build; sizes a b c
  SIZES=b,c TABS=10 POLL_SECONDS=60 REPEAT=5 bench/scale/scale.py
  PALISOR=/tmp/palisor-before SIZES=b bench/scale/scale.py     # another build of Palisor
  ENGINE_CPUS=11-14 bench/scale/scale.py         # the engine on four processors only

Everything listens on loopback; every wait is bounded (REQUEST_TIMEOUT per request, POLL_SECONDS
at most 300, REPEAT at most 20).
"""
import concurrent.futures
import datetime
import http.client
import http.server
import json
import os
import random
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SIZES = [s for s in os.environ.get("SIZES", "a,b,c").split(",") if s]
TABS = max(1, min(int(os.environ.get("TABS", "10")), 50))
POLL_SECONDS = max(5, min(int(os.environ.get("POLL_SECONDS", "60")), 300))
POLL_INTERVAL = max(1, min(int(os.environ.get("POLL_INTERVAL", "15")), 60))
REPEAT = max(1, min(int(os.environ.get("REPEAT", "5")), 20))
REQUEST_TIMEOUT = max(5, min(int(os.environ.get("REQUEST_TIMEOUT", "30")), 120))
BURST = max(1, min(int(os.environ.get("BURST", "20")), 64))
PALISOR = os.environ.get("PALISOR", os.path.join(REPO, "build/release/palisor"))
KEEP = os.environ.get("KEEP", "") == "1"  # keep the work directory (logs) for a look afterwards
# Processors the engine may use ("11-14"; default all): bounds what an engine that loops costs the
# machine, and shows what the engine does on a few cores.
ENGINE_CPUS = os.environ.get("ENGINE_CPUS", "")
HEALTH_INTERVAL = 30  # the layout's health badge polls this often
USER_AGENT = "palisor-bench/1.0"
SCENARIOS = ["crowdsecurity/ssh-bf", "crowdsecurity/ssh-slow-bf", "crowdsecurity/http-probing",
             "crowdsecurity/http-crawl-non_statics", "crowdsecurity/http-bad-user-agent",
             "crowdsecurity/ssh-bf_user-enum"]
COUNTRIES = ["FR", "DE", "US", "CN", "RU", "BR", "NL", "IN"]
WEEK = 7 * 86400
# Alerts keep away from the edges of the two windows, so that a run of some minutes does not
# move one across an edge.
EDGE_GAP = 1800


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


# --- The engine --------------------------------------------------------------------------------

class Engine:
    def __init__(self, directory, max_items):
        self.dir = directory
        args = [os.path.join(REPO, "scripts/engine.sh"), "start", directory, "--max-age", "30d"]
        if max_items:
            args += ["--max-items", str(max_items)]
        out = subprocess.run(args, capture_output=True, text=True, timeout=180)
        if out.returncode != 0:
            raise SystemExit("engine.sh start failed:\n" + out.stderr + out.stdout)
        self.env = dict(line.split("=", 1) for line in out.stdout.strip().splitlines() if "=" in line)
        self.url = self.env["LAPI_URL"]
        self.pid = int(self.env["ENGINE_PID"])
        self.token = None
        if ENGINE_CPUS:
            subprocess.run(["taskset", "-a", "-p", "-c", ENGINE_CPUS, str(self.pid)], capture_output=True, check=True)

    def stop(self):
        subprocess.run([os.path.join(REPO, "scripts/engine.sh"), "stop", self.dir], capture_output=True, timeout=60)

    def request(self, method, path, body=None, timeout=REQUEST_TIMEOUT):
        parsed = urllib.parse.urlparse(self.url)
        conn = http.client.HTTPConnection(parsed.hostname, parsed.port, timeout=timeout)
        headers = {"User-Agent": USER_AGENT, "Content-Type": "application/json"}
        if self.token:
            headers["Authorization"] = "Bearer " + self.token
        conn.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        return resp.status, data

    def login(self):
        status, data = self.request("POST", "/v1/watchers/login",
                                    {"machine_id": self.env["MACHINE_LOGIN"], "password": self.env["MACHINE_PASSWORD"]})
        if status != 200:
            raise SystemExit(f"engine login: {status} {data[:200]!r}")
        self.token = json.loads(data)["token"]

    def cpu_seconds(self):
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def cpu_over(self, seconds):
        before = self.cpu_seconds()
        time.sleep(seconds)
        return self.cpu_seconds() - before


def iso(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def alert_body(n, start, rng):
    ip = f"198.{18 + n // 65536 % 2}.{n // 256 % 256}.{n % 256}"
    scenario = rng.choice(SCENARIOS)
    events = []
    for e in range(5):
        ts = iso(start + e)
        events.append({"timestamp": ts, "meta": [
            {"key": "source_ip", "value": ip}, {"key": "service", "value": "ssh"},
            {"key": "log_type", "value": "ssh_failed-auth"},
            {"key": "target_user", "value": rng.choice(["root", "admin", "git", "postgres"])}]})
    return {
        "scenario": scenario, "scenario_hash": "4441dcff07020f6690d998b7101e642359ba405c2abb83565bbbdcee36de280f",
        "scenario_version": "0.1", "message": f"Ip {ip} performed '{scenario}' (5 events over 4s)",
        "events_count": 5, "start_at": iso(start), "stop_at": iso(start + 4), "capacity": 5, "leakspeed": "10s",
        "simulated": False, "remediation": True, "events": events,
        "source": {"scope": "Ip", "value": ip, "ip": ip, "cn": rng.choice(COUNTRIES), "as_name": "Example Net",
                   "as_number": "64500", "range": ip.rsplit(".", 1)[0] + ".0/24"},
        # Long enough that every decision of the week is still active during the run.
        "decisions": [{"duration": "200h", "origin": "crowdsec", "scenario": scenario, "scope": "Ip", "type": "ban",
                       "value": ip}],
    }


def start_times(count, now, rng):
    """Start times over the last week, clear of the window edges, oldest first."""
    times = []
    while len(times) < count:
        age = rng.uniform(120, WEEK - EDGE_GAP)
        if abs(age - 86400) < EDGE_GAP:
            continue
        times.append(now - age)
    return sorted(times)


def load(engine, alerts, imported):
    """Loads the engine; returns the true counts (alerts of 24 h, of 7 d, active decisions)."""
    rng = random.Random(alerts)
    now = time.time()
    engine.login()
    starts = start_times(alerts, now, rng)
    began = time.time()
    for first in range(0, alerts, 250):
        batch = [alert_body(first + i, starts[first + i], rng) for i in range(min(250, alerts - first))]
        status, data = engine.request("POST", "/v1/alerts", batch, timeout=300)
        if status not in (200, 201):
            raise SystemExit(f"POST /v1/alerts: {status} {data[:300]!r}")
    if alerts:
        log(f"  posted {alerts} alerts in {time.time() - began:.1f} s")
        # An engine that received these alerts over the week holds them created just after they
        # stopped. The engine writes its times as "2006-01-02 15:04:05.999999999+00:00".
        db = sqlite3.connect(os.path.join(engine.dir, "data/crowdsec.db"), timeout=60)
        db.execute("UPDATE alerts SET created_at = datetime(stopped_at, '+2 seconds') || '+00:00'")
        db.commit()
        db.close()
    if imported:
        began = time.time()
        path = os.path.join(engine.dir, "import.csv")
        with open(path, "w") as f:
            f.write("duration,scope,value,reason,type\n")
            for i in range(imported):
                f.write(f"200h,ip,100.{64 + i // 65536}.{i // 256 % 256}.{i % 256},bench-blocklist,ban\n")
        out = subprocess.run([engine.env["CSCLI_WRAPPER"], "decisions", "import", "-i", path],
                             capture_output=True, text=True, timeout=900)
        if out.returncode != 0:
            raise SystemExit("cscli decisions import failed:\n" + out.stderr)
        log(f"  imported {imported} decisions in {time.time() - began:.1f} s")
    day = sum(1 for s in starts if s >= now - 86400) + (1 if imported else 0)
    week = alerts + (1 if imported else 0)
    return {"alerts_24h": day, "alerts_7d": week, "decisions": alerts + imported}


# --- The recording proxy between Palisor and the engine -----------------------------------------

class Recorder:
    """The engine calls seen by the proxy: [start, end (None while unanswered), path, bytes]."""

    def __init__(self):
        self.lock = threading.Lock()
        self.calls = []

    def begin(self, path):
        entry = [time.time(), None, path, 0]
        with self.lock:
            self.calls.append(entry)
        return entry

    def end(self, entry, size):
        with self.lock:
            entry[1], entry[3] = time.time(), size

    def between(self, start, end):
        with self.lock:
            return [list(c) for c in self.calls if start <= c[0] < end]

    def last_activity(self):
        with self.lock:
            return max((c[1] for c in self.calls if c[1] is not None), default=0.0)


def start_proxy(engine, recorder):
    target = urllib.parse.urlparse(engine.url)
    local = threading.local()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def setup(self):
            super().setup()
            # As the engine does: no Nagle delay on small answers.
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def log_message(self, *args):
            pass

        def forward(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else None
            headers = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "connection")}
            entry = recorder.begin(self.path)
            began = entry[0]
            status, data, reply_headers = 502, b"", []
            for attempt in range(2):
                conn = getattr(local, "conn", None)
                if conn is None:
                    conn = local.conn = http.client.HTTPConnection(target.hostname, target.port,
                                                                   timeout=REQUEST_TIMEOUT)
                    conn.connect()
                    conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                try:
                    conn.request(self.command, self.path, body=body, headers=headers)
                    resp = conn.getresponse()
                    data = resp.read()
                    status, reply_headers = resp.status, resp.getheaders()
                    break
                except (http.client.HTTPException, OSError):
                    conn.close()
                    local.conn = None
                    if time.time() - began > 1:
                        break
            recorder.end(entry, len(data))
            try:
                self.send_response(status)
                for k, v in reply_headers:
                    if k.lower() not in ("content-length", "connection", "transfer-encoding"):
                        self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                # Head and body in one write, as the engine sends them.
                self._headers_buffer.append(b"\r\n")
                self._headers_buffer.append(data)
                self.flush_headers()
            except OSError:
                pass

        do_GET = do_POST = do_DELETE = forward

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def cscli_wrapper(work, engine):
    """A cscli that logs each run's start, end and arguments, then runs the engine's cscli."""
    path = os.path.join(work, "cscli")
    runs = os.path.join(work, "cscli-runs.log")
    with open(path, "w") as f:
        f.write(f"""#!/bin/sh
s=$(date +%s.%N)
'{engine.env["CSCLI_WRAPPER"]}' "$@"
rc=$?
echo "$s $(date +%s.%N) $*" >> '{runs}'
exit $rc
""")
    os.chmod(path, 0o700)
    return path, runs


def cscli_runs(runs, start, end):
    out = []
    try:
        with open(runs) as f:
            for line in f:
                parts = line.split(" ", 2)
                s, e = float(parts[0]), float(parts[1])
                if start <= s < end:
                    out.append((s, e, parts[2].strip()))
    except FileNotFoundError:
        pass
    return out


# --- Palisor ------------------------------------------------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Palisor:
    def __init__(self, work, engine, proxy_url, cscli):
        self.port = free_port()
        self.config = os.path.join(work, "palisor.conf")
        with open(self.config, "w") as f:
            f.write(f"""port = 127.0.0.1:{self.port}
crowdsec_api_url = {proxy_url}
crowdsec_api_login = {engine.env["MACHINE_LOGIN"]}
crowdsec_api_password = {engine.env["MACHINE_PASSWORD"]}
cscli_path = {cscli}
ui_username = admin
ui_password = bench-password
ui_session_secret = {os.urandom(24).hex()}
poll_interval_sec = {POLL_INTERVAL}
""")
        self.log = open(os.path.join(work, "palisor.log"), "w")
        self.proc = subprocess.Popen([PALISOR], env={**os.environ, "CONFIG_FILE": self.config},
                                     stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 30
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if self.proc.poll() is not None:
                    raise SystemExit("palisor exited; see " + self.log.name)
                time.sleep(0.1)
        self.cookie = self.sign_in()

    def sign_in(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=REQUEST_TIMEOUT)
        conn.request("POST", "/login", body="username=admin&password=bench-password",
                     headers={"Content-Type": "application/x-www-form-urlencoded"})
        resp = conn.getresponse()
        resp.read()
        cookie = resp.getheader("Set-Cookie", "").split(";", 1)[0]
        conn.close()
        if not cookie:
            raise SystemExit(f"sign-in failed: {resp.status}")
        return cookie

    def get(self, path, conn=None):
        own = conn is None
        if own:
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=REQUEST_TIMEOUT)
        began = time.time()
        try:
            conn.request("GET", path, headers={"Cookie": self.cookie})
            resp = conn.getresponse()
            body = resp.read()
            status = resp.status
        except (OSError, http.client.HTTPException) as e:
            status, body = f"error ({type(e).__name__})", b""
            conn.close()
        elapsed = time.time() - began
        if own:
            conn.close()
        return status, body, elapsed

    def rss_mb(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        return 0.0

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


# --- Measurements -------------------------------------------------------------------------------

def wait_quiet(recorder, seconds=2.0, limit=60.0):
    """Waits until the engine has had no call from Palisor for `seconds` (at most `limit`)."""
    deadline = time.time() + limit
    while time.time() < deadline:
        if time.time() - recorder.last_activity() >= seconds:
            return
        time.sleep(0.2)


def pages_for(size):
    return [
        ("dashboard", "/"),
        ("alerts page 1", "/alerts"),
        ("alerts page 2", "/alerts?page=2"),
        ("alerts page 100", "/alerts?page=100"),
        ("alerts past the end", "/alerts?page=100000"),
        ("alerts since 24h", "/alerts?since=24h"),
        ("alerts one scenario", "/alerts?scenario=crowdsecurity%2Fssh-bf"),
        ("alerts one scenario p10", "/alerts?scenario=crowdsecurity%2Fssh-bf&page=10"),
        ("decisions page 1", "/decisions"),
        ("decisions page 100", "/decisions?page=100"),
        ("decisions page 900", "/decisions?page=900"),
        ("decisions origin cscli-import", "/decisions?origin=cscli-import"),
        ("status API", "/api/v1/stats"),
        ("health API", "/api/v1/health"),
    ]


def measure_pages(palisor, engine, recorder, runs_log, size):
    print(f"  {'page':32} {'median s':>9} {'status':>6}  {'engine calls':>12} {'in engine s':>11} "
          f"{'engine MB':>9}  {'cscli runs':>10} {'cscli s':>8}  {'engine cores, 1 s after':>23}")
    for label, path in pages_for(size):
        times, calls, cscli, status = [], [], [], None
        for _ in range(REPEAT):
            wait_quiet(recorder)
            began = time.time()
            status, _, elapsed = palisor.get(path)
            ended = time.time()
            times.append(elapsed)
            calls.append(recorder.between(began, ended))
            cscli.append(cscli_runs(runs_log, began, ended))
        after = engine.cpu_over(1.0)
        median = statistics.median(times)
        # The figures of the repetition whose time is the median one.
        k = sorted(range(len(times)), key=lambda i: times[i])[len(times) // 2]
        answered = [c for c in calls[k] if c[1] is not None]
        engine_s = f"{sum(c[1] - c[0] for c in answered):.3f}"
        if len(answered) < len(calls[k]):
            engine_s = f"{len(calls[k]) - len(answered)} unanswered"
        engine_mb = sum(c[3] for c in answered) / 1e6
        cscli_s = sum(c[1] - c[0] for c in cscli[k])
        print(f"  {label:32} {median:9.3f} {status!s:>6}  {len(calls[k]):12d} {engine_s:>11} {engine_mb:9.2f}  "
              f"{len(cscli[k]):10d} {cscli_s:8.3f}  {after:23.2f}", flush=True)


def measure_stats(palisor, truth):
    times, bodies = [], []
    for _ in range(REPEAT):
        status, body, elapsed = palisor.get("/api/v1/stats")
        times.append(elapsed)
        bodies.append(body)
        time.sleep(0.2)
    try:
        last = json.loads(bodies[-1])
    except ValueError:
        last = {}
    got = {k: last.get(k) for k in truth}
    verdict = "true counts" if got == truth else f"counts differ: got {got}, true {truth}"
    print(f"  status API: median {statistics.median(times):.3f} s, max {max(times):.3f} s; {verdict}")
    print(f"    last answer: {bodies[-1].decode(errors='replace').strip()[:300]}")


def burst(palisor):
    paths = ["/", "/alerts", "/decisions", "/alerts?page=50", "/decisions?page=50"]
    with concurrent.futures.ThreadPoolExecutor(BURST) as pool:
        results = list(pool.map(lambda i: palisor.get(paths[i % len(paths)]), range(BURST)))
    bad = [str(r[0]) for r in results if r[0] != 200]
    return max(r[2] for r in results), bad


def full_read_calls(recorder, start, end):
    """The listing requests of full reads of the index in [start, end): no "since" filter."""
    return sum(1 for c in recorder.between(start, end) if c[2].startswith("/v1/alerts?") and "since=" not in c[2])


def tabs(palisor, engine, count):
    """`count` dashboard tabs for POLL_SECONDS: the page once, then the counters every
    POLL_INTERVAL and the health badge every 30 s. Returns the engine's CPU seconds, the
    requests made and the failed ones."""
    stop_at = time.time() + POLL_SECONDS
    made, failed = [0], [0]
    lock = threading.Lock()

    def tab(i):
        time.sleep(i * POLL_INTERVAL / count)  # tabs opened at different moments
        conn = http.client.HTTPConnection("127.0.0.1", palisor.port, timeout=REQUEST_TIMEOUT)
        next_stats = next_health = time.time()
        palisor.get("/", conn)
        while time.time() < stop_at:
            now = time.time()
            for due, path in ((next_stats, "/api/v1/stats"), (next_health, "/api/v1/health")):
                if now >= due:
                    status, _, _ = palisor.get(path, conn)
                    if status != 200:
                        conn = http.client.HTTPConnection("127.0.0.1", palisor.port, timeout=REQUEST_TIMEOUT)
                    with lock:
                        made[0] += 1
                        failed[0] += status != 200
            if now >= next_stats:
                next_stats += POLL_INTERVAL
            if now >= next_health:
                next_health += HEALTH_INTERVAL
            time.sleep(max(0.0, min(next_stats, next_health, stop_at) - time.time()))
        conn.close()

    before = engine.cpu_seconds()
    threads = [threading.Thread(target=tab, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(POLL_SECONDS + 2 * REQUEST_TIMEOUT)
    return engine.cpu_seconds() - before, made[0], failed[0]


def run_size(size, work):
    plan = {"a": (0, 0, None), "b": (1000, 0, None), "c": (10000, 40000, 20000)}[size]
    alerts, imported, max_items = plan
    print(f"\n== size {size}: {alerts} alerts, {alerts + imported} decisions"
          f"{' (' + str(imported) + ' of them one import)' if imported else ''} ==", flush=True)
    engine = Engine(os.path.join(work, f"engine-{size}"), max_items)
    palisor = proxy = None
    try:
        truth = load(engine, alerts, imported)
        recorder = Recorder()
        proxy = start_proxy(engine, recorder)
        cscli, runs_log = cscli_wrapper(work, engine)
        started = time.time()
        cpu_before = engine.cpu_seconds()
        palisor = Palisor(work, engine, f"http://127.0.0.1:{proxy.server_address[1]}", cscli)
        print(f"  Palisor up in {time.time() - started:.2f} s; resident memory {palisor.rss_mb():.1f} MB", flush=True)
        wait_quiet(recorder, 3.0)
        warm = recorder.between(started, time.time())
        if warm:
            span = max(c[1] or c[0] for c in warm) - min(c[0] for c in warm)
            print(f"  first read of the engine at start-up: {len(warm)} engine calls, {span:.2f} s, "
                  f"{sum(c[3] for c in warm) / 1e6:.1f} MB, {engine.cpu_seconds() - cpu_before:.2f} s of engine CPU; "
                  f"resident memory after it {palisor.rss_mb():.1f} MB")
        status, _, first = palisor.get("/api/v1/stats")
        print(f"  first status API answer: {first:.3f} s (status {status})")
        wait_quiet(recorder, 3.0)
        print(f"  engine CPU at rest before the pages: {engine.cpu_over(2.0) / 2:.2f} core")
        measure_pages(palisor, engine, recorder, runs_log, size)
        measure_stats(palisor, truth)
        print(f"  resident memory after the pages: {palisor.rss_mb():.1f} MB")
        slowest, bad = burst(palisor)
        refused = f" ({', '.join(sorted(set(bad)))}: 503 is the engine gate's answer past its share)" if bad else ""
        print(f"  {BURST} concurrent pages: slowest {slowest:.3f} s, {len(bad)} not 200{refused}; "
              f"resident memory after: {palisor.rss_mb():.1f} MB")
        wait_quiet(recorder, 3.0)
        began = time.time()
        one, made1, failed1 = tabs(palisor, engine, 1)
        full1 = full_read_calls(recorder, began, time.time())
        wait_quiet(recorder, 3.0)
        began = time.time()
        many, made, failed = tabs(palisor, engine, TABS)
        full = full_read_calls(recorder, began, time.time())
        ratio = f"{many / one:.2f}x" if one > 0.005 else "n/a (one tab cost ~0)"
        print(f"  engine CPU over {POLL_SECONDS} s: 1 tab {one:.2f} s ({made1} requests, {failed1} failed, "
              f"{full1} engine calls of a periodic full read); {TABS} tabs {many:.2f} s ({made} requests, "
              f"{failed} failed, {full} engine calls of a periodic full read); ratio {ratio}")
        print(f"  engine CPU in the 5 s after: {engine.cpu_over(5.0) / 5:.2f} core; "
              f"resident memory: {palisor.rss_mb():.1f} MB", flush=True)
    finally:
        if palisor:
            palisor.stop()
        if proxy:
            proxy.shutdown()
        engine.stop()


def run_sizes(prefix, sizes, run_one, binaries=(PALISOR,), keep=False):
    """Checks that the Palisor builds and the engine are there, then runs `run_one(size, work)` for
    each size in one private work directory, removed afterwards unless `keep`."""
    for binary in binaries:
        if not os.access(binary, os.X_OK):
            raise SystemExit(f"no Palisor at {binary}: cmake --preset release && cmake --build --preset release")
    if shutil.which("crowdsec") is None:
        raise SystemExit("the CrowdSec engine is not installed (scripts/setup.sh)")
    work = tempfile.mkdtemp(prefix=prefix)
    try:
        for size in sizes:
            run_one(size, work)
    finally:
        if keep:
            print(f"work directory kept: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


def main():
    print(f"Palisor {PALISOR}; {TABS} tabs polling every {POLL_INTERVAL} s for {POLL_SECONDS} s; "
          f"{REPEAT} runs per page")
    run_sizes("palisor-scale-", SIZES, run_size, keep=KEEP)


if __name__ == "__main__":
    main()
