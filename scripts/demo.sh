#!/usr/bin/env bash
# Runs Palisor against a private, offline CrowdSec engine on this machine, in one command:
#   scripts/demo.sh [--port PORT] [--seed | --empty]
# Installs the Debian packages that are missing (scripts/setup.sh engine), builds Palisor (release
# preset), starts the engine in .demo/engine (loopback, nothing written outside .demo/ but the
# package install), writes .demo/app_config.conf with the engine's machine credentials, starts
# Palisor on 127.0.0.1:8080 (or the given port; a free one when 8080 is taken) and prints the
# address and the sign-in credentials. Ctrl-C stops Palisor, the engine and the live feed.
#
# The engine it starts has seen a week of attacks: its own detection replays generated sshd and
# nginx logs (scripts/engine.sh start --seed), so the dashboard, alerts, decisions and metrics show
# real detections. Its agent then keeps reading .demo/engine/logs/, to which the demo appends a
# short attack from a fresh address every 20 seconds (at most 180 times, about an hour), so the
# counters move.
#   --seed    replay another week of attacks, also into an engine that already runs
#   --empty   a blank engine (Local API only, nothing detected, no live feed); a running demo
#             engine is started afresh
#
# Running it again reuses what exists: the build, the sign-in password (made once, kept hashed in
# the configuration and in clear in .demo/ui_password, mode 0600, so that reruns can print it),
# the session secret, and an engine of .demo/engine that still runs. Works as root and as an
# ordinary user who has the packages already.
set -euo pipefail

ReadyTimeoutSeconds=30
DefaultPort=8080
FeedIntervalSeconds=20
FeedBursts=180

repo=$(cd "$(dirname "$0")/.." && pwd)
demo="$repo/.demo"
engine_dir="$demo/engine"
config="$demo/app_config.conf"
password_file="$demo/ui_password"
secret_file="$demo/session_secret"
log="$demo/palisor.log"
palisor="$repo/build/release/palisor"

port=""
seed=""
empty=""
while [[ $# -gt 0 ]]; do
    case "$1" in
        --port) port=${2:?--port needs a value}; shift 2 ;;
        --seed) seed=1; shift ;;
        --empty) empty=1; shift ;;
        -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
        *) echo "demo.sh: unknown argument: $1" >&2; exit 2 ;;
    esac
done
[[ -z "$port" || "$port" =~ ^[0-9]+$ ]] || { echo "demo.sh: bad port: $port" >&2; exit 2; }
[[ -z "$seed" || -z "$empty" ]] || { echo "demo.sh: --seed and --empty exclude each other" >&2; exit 2; }

say() { printf '\033[1m==> %s\033[0m\n' "$*"; }
random_hex() { head -c "$1" /dev/urandom | od -An -tx1 | tr -d ' \n'; }
port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

say "Checking packages"
"$repo/scripts/setup.sh" engine

say "Building Palisor (release)"
cd "$repo"
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" >"$repo/build/demo-build.log" 2>&1 || {
    tail -n 40 "$repo/build/demo-build.log" >&2
    echo "demo.sh: the build failed (whole log: build/demo-build.log)" >&2
    exit 1
}

mkdir -p "$demo"
chmod 700 "$demo"
umask 077

# The sign-in password and the session secret are made once and kept.
if [[ ! -s "$password_file" ]]; then
    random_hex 12 >"$password_file"
fi
if [[ ! -s "$secret_file" ]]; then
    random_hex 32 >"$secret_file"
fi
ui_password=$(cat "$password_file")

palisor_pid=""
feed_pid=""
started_engine=""
cleanup() {
    trap - INT TERM EXIT
    if [[ -n "$feed_pid" ]]; then
        kill -TERM "$feed_pid" 2>/dev/null || true
        wait "$feed_pid" 2>/dev/null || true
    fi
    if [[ -n "$palisor_pid" ]] && kill -0 "$palisor_pid" 2>/dev/null; then
        kill -TERM "$palisor_pid" 2>/dev/null || true
        wait "$palisor_pid" 2>/dev/null || true
    fi
    if [[ -n "$started_engine" ]]; then
        echo
        say "Stopping the engine"
        "$repo/scripts/engine.sh" stop "$engine_dir" || true
    fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [[ -z "$empty" ]] && "$repo/scripts/engine.sh" status "$engine_dir" >/dev/null 2>&1 && [[ -s "$engine_dir/engine.env" ]]; then
    say "Reusing the engine running in .demo/engine"
    if [[ -n "$seed" ]]; then
        say "Replaying a week of attacks through the engine's detection"
        "$repo/scripts/engine.sh" seed "$engine_dir"
    fi
elif [[ -n "$empty" ]]; then
    say "Starting a blank CrowdSec engine in .demo/engine"
    "$repo/scripts/engine.sh" start "$engine_dir" --watch $$ >/dev/null
else
    say "Starting the CrowdSec engine in .demo/engine, with a week of attacks replayed through its detection"
    "$repo/scripts/engine.sh" start "$engine_dir" --watch $$ --seed --agent >/dev/null
fi
# Whoever started it, this run stops it on the way out (Ctrl-C stops both).
started_engine=1
ENGINE_LOGS=""
# shellcheck disable=SC1091
. "$engine_dir/engine.env"

if [[ -z "$port" ]]; then
    port=$DefaultPort
    if port_in_use "$port"; then
        # Below the kernel's client source ports (see free_port in engine.sh).
        for _ in $(seq 1 100); do
            port=$((10000 + RANDOM % 20000))
            port_in_use "$port" || break
        done
    fi
fi
port_in_use "$port" && { echo "demo.sh: port $port on 127.0.0.1 is taken" >&2; exit 1; }

say "Writing .demo/app_config.conf"
password_hash=$(printf '%s\n' "$ui_password" | "$palisor" -pwhash)
cat >"$config" <<EOF
# Written by scripts/demo.sh at each run; the sign-in password is in .demo/ui_password.
port = 127.0.0.1:$port
crowdsec_api_url = $LAPI_URL
crowdsec_api_login = $MACHINE_LOGIN
crowdsec_api_password = $MACHINE_PASSWORD
cscli_path = $CSCLI_WRAPPER
ui_username = admin
ui_password = $password_hash
ui_session_secret = $(cat "$secret_file")
poll_interval_sec = 10
EOF
chmod 600 "$config"

say "Starting Palisor"
: >"$log"
(cd "$demo" && exec env CONFIG_FILE="$config" "$palisor") >>"$log" 2>&1 &
palisor_pid=$!
url="http://127.0.0.1:$port"
for ((i = 0; i < ReadyTimeoutSeconds * 4; i++)); do
    kill -0 "$palisor_pid" 2>/dev/null || break
    if [[ "$(curl -s -o /dev/null -m 2 -w '%{http_code}' "$url/login" || true)" == 200 ]]; then
        ready=1
        break
    fi
    sleep 0.25
done
if [[ -z "${ready:-}" ]]; then
    tail -n 40 "$log" >&2
    echo "demo.sh: Palisor did not start (log: .demo/palisor.log)" >&2
    exit 1
fi

live="none (blank engine)"
if [[ -n "$ENGINE_LOGS" ]]; then
    # The feed ends by itself after its last burst, or when this script has gone.
    /usr/bin/python3 "$repo/scripts/gen-logs.py" follow "$ENGINE_LOGS" \
        --interval "$FeedIntervalSeconds" --bursts "$FeedBursts" </dev/null >>"$demo/feed.log" 2>&1 &
    feed_pid=$!
    live="an attack every ${FeedIntervalSeconds}s into .demo/engine/logs/ (at most $FeedBursts)"
fi

cat <<EOF

  Palisor is running at   $url
  Sign in as              admin
  Password                $ui_password

  Engine (Local API)      $LAPI_URL   (cscli: .demo/engine/cscli)
  Live feed               $live
  Palisor's log           .demo/palisor.log
  Press Ctrl-C to stop Palisor and the engine.

EOF
wait "$palisor_pid" || {
    status=$?
    # 130/143: the wait was cut short by Ctrl-C or TERM; anything else is Palisor's own end.
    if ((status < 128)); then
        tail -n 20 "$log" >&2
        echo "demo.sh: Palisor stopped (status $status)" >&2
    fi
    exit "$status"
}
