#!/usr/bin/env bash
# Load figures for the HTTP front (printed, not asserted): requests per second and latency
# percentiles with wrk for
#   - a static file (/static/css/app.css),
#   - a guarded request with a valid cookie answered by the router's 404 (the whole chain),
#   - the guard's 303 (no cookie),
# each at 1, 64 and 512 connections; the server's resident memory idle and at its peak under
# load; and nginx (Debian, on loopback, in the same run) serving the same file.
#   bench/http/load.sh [seconds-per-run]     (after a release build)
set -euo pipefail
cd "$(dirname "$0")/../.."
duration=${1:-5}
server_bin=build/release/bench/http/bench_http_server
[[ -x $server_bin ]] || { echo "build first: cmake --preset release && cmake --build --preset release" >&2; exit 1; }
command -v wrk >/dev/null || apt-get install -y wrk >/dev/null
command -v nginx >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y nginx-light >/dev/null

work=$(mktemp -d)
server_pid=""
nginx_pid=""
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

# Runs wrk and prints one table row; samples the resident memory of PID during the run.
peak_rss=0
run() {
  local label=$1 conns=$2 url=$3 pid=$4; shift 4
  local threads=$(( conns < 4 ? conns : 4 ))
  local out="$work/wrk.out"
  wrk -t"$threads" -c"$conns" -d"${duration}s" --latency "$@" "$url" >"$out" 2>&1 &
  local wrk_pid=$!
  while kill -0 "$wrk_pid" 2>/dev/null; do
    [[ -z $pid ]] && { sleep 0.2; continue; }
    local now; now=$(rss_kb "$pid" || echo 0)
    (( now > peak_rss )) && peak_rss=$now
    sleep 0.2
  done
  wait "$wrk_pid" || true
  local rps p50 p90 p99 status
  rps=$(awk '/Requests\/sec/ {print $2}' "$out")
  p50=$(awk '$1 == "50%" {print $2}' "$out")
  p90=$(awk '$1 == "90%" {print $2}' "$out")
  p99=$(awk '$1 == "99%" {print $2}' "$out")
  status=$(awk '/Non-2xx or 3xx/ {print "non-2xx/3xx: " $NF}' "$out")
  printf '%-34s %5s %12s %10s %10s %10s  %s\n' "$label" "$conns" "${rps:-?}" "${p50:-?}" "${p90:-?}" "${p99:-?}" "$status"
}

"$server_bin" 127.0.0.1:0 >"$work/server.out" 2>/dev/null &
server_pid=$!
for _ in $(seq 50); do [[ -s $work/server.out ]] && break; sleep 0.1; done
read -r port cookie <"$work/server.out"
base="http://127.0.0.1:$port"
curl -fsS "$base/static/css/app.css" -o "$work/app.css"
idle_rss=$(rss_kb "$server_pid")

printf '%-34s %5s %12s %10s %10s %10s\n' "case" "conns" "requests/s" "p50" "p90" "p99"
for c in 1 64 512; do run "palisor static file" "$c" "$base/static/css/app.css" "$server_pid"; done
for c in 1 64 512; do run "palisor guarded 404 (valid cookie)" "$c" "$base/nothing" "$server_pid" -H "Cookie: cs_session=$cookie"; done
for c in 1 64 512; do run "palisor guard 303 (no cookie)" "$c" "$base/decisions" "$server_pid"; done
palisor_peak=$peak_rss

# nginx serving the same file, one worker per processor, no access log.
mkdir -p "$work/root/static/css" "$work/nginx"
chmod 755 "$work"  # the nginx workers run as an unprivileged user
cp "$work/app.css" "$work/root/static/css/app.css"
chmod -R a+rX "$work/root"
nginx_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body; proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi; uwsgi_temp_path $work/nginx/uwsgi; scgi_temp_path $work/nginx/scgi;
  types { text/css css; }
  server { listen 127.0.0.1:$nginx_port; root $work/root; keepalive_requests 1000000; }
}
CONF
nginx -c "$work/nginx.conf" &
nginx_pid=$!
for _ in $(seq 50); do curl -fsS "http://127.0.0.1:$nginx_port/static/css/app.css" -o /dev/null 2>/dev/null && break; sleep 0.1; done
for c in 1 64 512; do run "nginx static file" "$c" "http://127.0.0.1:$nginx_port/static/css/app.css" ""; done

echo
echo "palisor resident memory: idle $((idle_rss / 1024)) MiB ($idle_rss kB), peak under load $((palisor_peak / 1024)) MiB ($palisor_peak kB)"
echo "(nginx: $(nproc) processors, worker_processes auto; palisor: default server options)"
