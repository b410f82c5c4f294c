#!/usr/bin/env bash
# Load figures for the whole dashboard over the fake engine (printed, not asserted), with wrk on
# loopback against bench/load/load_server:
#   1. 10,000 requests each to a static file, to the decisions page with a valid cookie (the full
#      chain: guard, access log, headers, recovery, a cscli run, the template) and to the sign-in
#      page, at 1, 64 and 512 connections: requests/s, latency percentiles, resident memory;
#   2. a soak of mixed requests (dashboard, decisions, alerts, status API, static file, sign-in)
#      reporting resident memory at its start and end and the failed requests.
#   bench/load/load.sh                    (after a release build; soak of 300 s)
#   SOAK_SECONDS=30 LOAD_REQUESTS=2000 bench/load/load.sh
# Every run is bounded: wrk stops after its requests, or after LOAD_CAP_SECONDS (default 120).
set -euo pipefail
cd "$(dirname "$0")/../.."
requests=${LOAD_REQUESTS:-10000}
soak_seconds=${SOAK_SECONDS:-300}
cap_seconds=${LOAD_CAP_SECONDS:-120}
server_bin=build/release/bench/load/load_server
script=bench/load/count.lua
[[ -x $server_bin ]] || { echo "build first: cmake --preset release && cmake --build --preset release" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing (apt-get install wrk)" >&2; exit 1; }

work=$(mktemp -d)
server_pid=""
cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$server_pid/status"; }
ulimit -n 4096 2>/dev/null || true

"$server_bin" 127.0.0.1:0 >"$work/server.out" 2>/dev/null &
server_pid=$!
for _ in $(seq 100); do [[ -s $work/server.out ]] && break; sleep 0.1; done
read -r port cookie <"$work/server.out"
base="http://127.0.0.1:$port"
curl -fsS -o /dev/null -H "Cookie: cs_session=$cookie" "$base/decisions"
echo "load_server on $base; idle resident memory $(rss_kb) kB"
echo

# run LABEL CONNECTIONS URL [PATHS]: one bounded wrk run of $requests requests; one table row.
peak=0
run() {
  local label=$1 conns=$2 url=$3 paths=${4:-} cookie_value=${5:-}
  local threads=$(( conns < 4 ? conns : 4 ))
  local out="$work/wrk.out"
  rm -f "$work/done"
  LOAD_REQUESTS=$requests LOAD_THREADS=$threads LOAD_PATHS=$paths LOAD_COOKIE=$cookie_value LOAD_DONE_FILE=$work/done \
    wrk -t"$threads" -c"$conns" -d"${cap_seconds}s" --timeout 30s --latency -s "$script" "$url" >"$out" 2>&1 &
  local wrk_pid=$!
  local ticks=0
  while kill -0 "$wrk_pid" 2>/dev/null; do
    if [[ -f $work/done ]] && (( $(wc -l <"$work/done") >= threads )); then
      # SIGINT makes wrk report at once, but only when its main thread takes it: repeat.
      kill -INT "$wrk_pid" 2>/dev/null || true
    fi
    if (( ticks++ % 20 == 0 )); then
      local now; now=$(rss_kb || echo 0)
      (( now > peak )) && peak=$now
    fi
    sleep 0.01
  done
  wait "$wrk_pid" || true
  local rps p50 p90 p99 counted
  rps=$(awk '/Requests\/sec/ {print $2}' "$out")
  p50=$(awk '$1 == "50%" {print $2}' "$out")
  p90=$(awk '$1 == "90%" {print $2}' "$out")
  p99=$(awk '$1 == "99%" {print $2}' "$out")
  counted=$(awk '/^LOAD / {print $2, $3, $4}' "$out")
  printf '%-30s %5s %11s %9s %9s %9s %9s  %s\n' "$label" "$conns" "${rps:-?}" "${p50:-?}" "${p90:-?}" "${p99:-?}" "$(rss_kb)" "$counted"
}

printf '%-30s %5s %11s %9s %9s %9s %9s  %s\n' "case ($requests requests)" "conns" "requests/s" "p50" "p90" "p99" "rss kB" "counts"
for c in 1 64 512; do run "static file" "$c" "$base/static/css/app.css"; done
for c in 1 64 512; do run "decisions page (valid cookie)" "$c" "$base/decisions" "" "$cookie"; done
for c in 1 64 512; do run "sign-in page" "$c" "$base/login"; done
echo "peak resident memory during the runs: $peak kB"
echo

# The soak: mixed requests on 32 connections for $soak_seconds seconds.
mixed="/ /decisions /alerts /api/v1/stats /api/v1/health /static/css/app.css /bouncers /metrics-ui"
start_rss=$(rss_kb)
LOAD_REQUESTS=1000000000 LOAD_THREADS=4 LOAD_PATHS=$mixed LOAD_COOKIE=$cookie \
  wrk -t4 -c32 -d"${soak_seconds}s" --timeout 30s --latency -s "$script" "$base" >"$work/soak.out" 2>&1 || true
end_rss=$(rss_kb)
echo "soak: ${soak_seconds}s of mixed requests on 32 connections ($mixed)"
awk '/Requests\/sec|Non-2xx|Socket errors|requests in/' "$work/soak.out"
awk '/^LOAD / {print "soak counts: " $2, $3, $4}' "$work/soak.out"
echo "soak resident memory: start $start_rss kB, end $end_rss kB"
