#!/usr/bin/env bash
# User-space instructions per request of the HTTP front, under valgrind (callgrind), for the three
# cases of load.sh: a static file, a guarded 404 with a valid cookie, the guard's 303 without one.
# Unlike requests per second, the figure does not move with the load of the machine, so two builds
# compare within a fraction of a percent. Per case: (instructions with N requests - instructions
# with none) / N, the N requests sent one after another on one kept-alive loopback connection.
# The heap's state moves a figure by up to about 1% from one run to the next: with several runs,
# each figure is their median.
#   bench/http/instructions.sh [build-dir] [requests] [runs]     (defaults: build/release, 2000, 1)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
requests=${2:-2000}
runs=${3:-1}
server_bin=$build/bench/http/bench_http_server
[[ -x $server_bin ]] || { echo "no $server_bin: build it first" >&2; exit 1; }
command -v valgrind >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y valgrind >/dev/null

work=$(mktemp -d)
valgrind_pid=""
cleanup() {
  [[ -n $valgrind_pid ]] && kill "$valgrind_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The client: COUNT requests for PATH (with the session cookie unless COOKIE is "-"), each sent
# once the answer before it is read whole, as wrk sends them. Prints the statuses it saw.
cat >"$work/client.py" <<'PY'
import socket, sys
port, path, cookie, count = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
if cookie != "-":
    request += f"Cookie: cs_session={cookie}\r\n"
request = (request + "\r\n").encode()
connection = socket.create_connection(("127.0.0.1", port))
pending = b""
def more():
    global pending
    data = connection.recv(65536)
    if not data:
        raise SystemExit("the server closed the connection")
    pending += data
statuses = {}
for _ in range(count):
    connection.sendall(request)
    while b"\r\n\r\n" not in pending:
        more()
    head, _, pending = pending.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = lines[0].split(b" ")[1].decode()
    statuses[status] = statuses.get(status, 0) + 1
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(pending) < length:
        more()
    pending = pending[length:]
connection.close()
print(" ".join(f"{status} x{n}" for status, n in sorted(statuses.items())))
PY

# Instructions of one server run that answers COUNT requests for PATH (COOKIE: yes or no).
instructions() {
  local count=$1 path=$2 with_cookie=$3
  : >"$work/server.out"
  valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" "$server_bin" 127.0.0.1:0 \
    >"$work/server.out" 2>"$work/valgrind.err" &
  valgrind_pid=$!
  for _ in $(seq 600); do [[ -s $work/server.out ]] && break; sleep 0.1; done
  local port cookie
  read -r port cookie <"$work/server.out" || { cat "$work/valgrind.err" >&2; exit 1; }
  [[ $with_cookie == yes ]] || cookie=-
  if (( count > 0 )); then python3 "$work/client.py" "$port" "$path" "$cookie" "$count" >"$work/statuses"; fi
  kill -TERM "$valgrind_pid"
  wait "$valgrind_pid" 2>/dev/null || true
  valgrind_pid=""
  awk '/^summary:/ {print $2}' "$work/callgrind.out"
}

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2)}'; }

idle=$(for _ in $(seq "$runs"); do instructions 0 / no; done | median)
printf '%-34s %14s  %s\n' "case ($requests requests, $runs run(s))" "instr/request" "statuses"
measure() {
  local label=$1 path=$2 with_cookie=$3 per_request
  per_request=$(for _ in $(seq "$runs"); do
    echo $(( ($(instructions "$requests" "$path" "$with_cookie") - idle) / requests ))
  done | median)
  printf '%-34s %14s  %s\n' "$label" "$per_request" "$(cat "$work/statuses")"
}
measure "static file" /static/css/app.css no
measure "guarded 404 (valid cookie)" /nothing yes
measure "guard 303 (no cookie)" /decisions no
echo "(server: $server_bin; instructions at rest: $idle)"
