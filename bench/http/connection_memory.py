#!/usr/bin/env python3
"""Resident memory of the HTTP front per connection that is not signed in (printed, not asserted).

For plain HTTP and for HTTPS, a fresh bench_http_server each, COUNT connections of each kind:
  - idle: connected, nothing sent;
  - TLS handshake done, nothing sent after it (HTTPS only);
  - slow head: "GET / HTTP/1.1" and a header of HEAD_BYTES bytes, never ended;
and for each the growth of the server's resident memory per connection it still holds (held: the
memory budget of connections not signed in cuts the oldest beyond it), and the resident memory
left once they are closed (how much came back to the system). The read time-out of the server is
lengthened so that the slow heads are counted before it cuts them; BENCH_MAX_UNAUTHENTICATED_MB
set in the environment reaches the server (to measure without the budget's cuts).

    bench/http/connection_memory.py [--build build/release] [--count 5000] [--head-bytes 100,60000]
"""

import argparse
import os
import selectors
import socket
import ssl
import subprocess
import sys
import tempfile
import time

SETTLE_SECONDS = 2.0
# Connections from each client address (below the server's bound on unfinished requests per
# address).
PER_ADDRESS = 16


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def open_connections(pid):
    return sum(1 for entry in os.listdir(f"/proc/{pid}/fd")
               if os.readlink(f"/proc/{pid}/fd/{entry}").startswith("socket:"))


def make_certificate(directory):
    cert = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1"],
                   check=True, capture_output=True)
    os.chmod(key, 0o600)
    return cert, key


class Server:
    def __init__(self, binary, tls):
        env = dict(os.environ, BENCH_READ_TIMEOUT_SECONDS="300")
        if tls:
            env["BENCH_TLS_CERT"], env["BENCH_TLS_KEY"] = tls
        self.process = subprocess.Popen([binary, "127.0.0.1:0"], stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, env=env, text=True)
        self.port = int(self.process.stdout.readline().split()[0])
        self.tls = tls is not None

    def warm_up(self):
        # One request, so that the threads, the page tables and the TLS context exist.
        sock = socket.create_connection(("127.0.0.1", self.port))
        if self.tls:
            sock = client_context().wrap_socket(sock, server_hostname="127.0.0.1")
        sock.sendall(f"GET /login HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\nConnection: close\r\n\r\n".encode())
        while sock.recv(65536):
            pass
        sock.close()
        time.sleep(SETTLE_SECONDS)

    def stop(self):
        self.process.terminate()
        self.process.wait()


def client_context():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def connect_all(port, count):
    """COUNT connections, PER_ADDRESS from each loopback address 127.77.X.Y: the server's bounds
    per client address would cut the rest, and this measures a connection's cost."""
    sockets = []
    for i in range(count):
        n = i // PER_ADDRESS
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.bind((f"127.77.{n // 250}.{n % 250 + 1}", 0))
        sock.connect(("127.0.0.1", port))
        sock.setblocking(False)
        sockets.append(sock)
    return sockets


def handshake_all(plain):
    """Completes the TLS handshakes of the connected sockets together, none waiting on another."""
    context = client_context()
    selector = selectors.DefaultSelector()
    wrapped = []
    for sock in plain:
        tls = context.wrap_socket(sock, server_hostname="127.0.0.1", do_handshake_on_connect=False)
        wrapped.append(tls)
        selector.register(tls, selectors.EVENT_WRITE)
    pending = len(wrapped)
    deadline = time.time() + 120
    while pending and time.time() < deadline:
        for key, _ in selector.select(timeout=1):
            tls = key.fileobj
            try:
                tls.do_handshake()
            except ssl.SSLWantReadError:
                selector.modify(tls, selectors.EVENT_READ)
                continue
            except ssl.SSLWantWriteError:
                selector.modify(tls, selectors.EVENT_WRITE)
                continue
            except (ssl.SSLError, OSError):
                pass
            selector.unregister(tls)
            pending -= 1
    return wrapped


def send_all(sockets, data):
    for sock in sockets:
        view = memoryview(data)
        deadline = time.time() + 10
        while view and time.time() < deadline:
            try:
                sent = sock.send(view)
                view = view[sent:]
            except (BlockingIOError, ssl.SSLWantWriteError, ssl.SSLWantReadError):
                time.sleep(0.001)
            except OSError:
                break


def measure(server, label, count, prepare):
    before = rss_kb(server.process.pid)
    held_before = open_connections(server.process.pid)
    sockets = prepare(count)
    time.sleep(SETTLE_SECONDS)
    during = rss_kb(server.process.pid)
    held = open_connections(server.process.pid) - held_before
    for sock in sockets:
        sock.close()
    time.sleep(SETTLE_SECONDS * 2)
    after = rss_kb(server.process.pid)
    per = (during - before) * 1024 / max(held, 1)
    print(f"{label:<44} {count:>6} {held:>6} {per / 1024:>10.1f} {during / 1024:>10.1f} {after / 1024:>10.1f}"
          f" {before / 1024:>10.1f}")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--count", type=int, default=5000)
    parser.add_argument("--head-bytes", default="100,60000")
    args = parser.parse_args()
    binary = os.path.join(args.build, "bench/http/bench_http_server")
    heads = [int(n) for n in args.head_bytes.split(",")]

    print(f"{'case':<44} {'conns':>6} {'held':>6} {'KiB/held':>10} {'MiB open':>10} {'MiB after':>10}"
          f" {'MiB before':>10}")
    with tempfile.TemporaryDirectory() as directory:
        certificate = make_certificate(directory)
        for tls in (None, certificate):
            scheme = "https" if tls else "http"
            cases = [("idle (nothing sent)", lambda n, s: connect_all(s.port, n))]
            if tls:
                cases.append(("TLS handshake done, nothing sent",
                              lambda n, s: handshake_all(connect_all(s.port, n))))
            for head in heads:
                def slow_head(n, s, head=head):
                    sockets = connect_all(s.port, n)
                    if s.tls:
                        sockets = handshake_all(sockets)
                    pad = b"x" * max(0, head - 40)
                    send_all(sockets, b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + pad)
                    return sockets
                cases.append((f"slow head of {head} bytes", slow_head))
            for label, prepare in cases:
                server = Server(binary, tls)
                try:
                    server.warm_up()
                    measure(server, f"{scheme}: {label}", args.count, lambda n: prepare(n, server))
                finally:
                    server.stop()


if __name__ == "__main__":
    main()
