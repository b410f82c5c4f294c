#!/usr/bin/env bash
# Runs a private, offline CrowdSec engine (Local API only) for the demo and the end-to-end tests.
# Everything it writes stays inside one directory of its own; /etc and /var are only read.
# Works as root and as an ordinary user who has Debian's `crowdsec` package installed.
#
#   scripts/engine.sh start [DIR] [--port PORT] [--watch PID] [--max-items N] [--max-age AGE]
#       DIR         the engine's directory (default: build/engine in the repository); wiped and
#                   made again at each start (refused when it holds files this script did not make)
#       --port      the Local API's loopback port (default: a free one)
#       --watch     stop the engine by itself once process PID has ended (tests pass their own pid)
#       --max-items how many alerts the engine keeps (db_config.flush.max_items; the system's
#                   configuration says 5000): benchmarks of larger engines raise it
#       --max-age   how old an alert may grow before the engine deletes it (db_config.flush.max_age,
#                   for example 30d; the system's configuration says 7d)
#     Starts `crowdsec -c DIR/config.yaml -no-cs`, waits (at most 60 s) until the Local API answers,
#     registers the dashboard's machine, writes a cscli wrapper and prints DIR/engine.env:
#       LAPI_URL=http://127.0.0.1:PORT
#       MACHINE_LOGIN=palisor
#       MACHINE_PASSWORD=<random, made at each start>
#       CSCLI_WRAPPER=DIR/cscli          (runs `cscli -c DIR/config.yaml "$@"`; use as cscli_path)
#       ENGINE_CONFIG=DIR/config.yaml
#       ENGINE_PID=<pid of crowdsec>
#     The file is shell syntax: `. DIR/engine.env`. Exit status 0 when ready, 3 when the engine is
#     not installed, 1 on any other failure (the engine's log is printed).
#
#   scripts/engine.sh stop [DIR]      stops the engine of DIR (TERM, then KILL after 10 s)
#   scripts/engine.sh status [DIR]    exit status 0 when the engine of DIR runs and answers
#
# Layout of DIR: config.yaml (the system's /etc/crowdsec/config.yaml with every path moved into
# DIR, the Local API on the chosen port, no online_client, daemonize false, log to stdout, cscli on
# hub_branch master so that hub commands stay offline), etc/ (copy of the engine's configuration
# and installed hub items), hub/ (copy of the local hub and its index), data/ (data files and a
# fresh database), log/crowdsec.log (the engine's output), cscli, engine.env, machine.yaml.
set -euo pipefail

MachineLogin=palisor
ReadyTimeoutSeconds=60
StopTimeoutSeconds=10

repo=$(cd "$(dirname "$0")/.." && pwd)

die() {
    echo "engine.sh: $*" >&2
    exit 1
}

# A loopback TCP port nobody listens on (a connection attempt is refused). It is taken below the
# kernel's range of client source ports: a listener cannot bind a port that an open connection
# uses as its local end, and a busy machine (a load test, say) holds thousands of those.
free_port() {
    local port low=32768 span
    read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
    span=$((low - 10000))
    ((span >= 1000)) || span=0
    for _ in $(seq 1 200); do
        if ((span > 0)); then
            port=$((10000 + (RANDOM * 32768 + RANDOM) % span))
        else
            port=$((20000 + RANDOM % 40000))
        fi
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            echo "$port"
            return 0
        fi
    done
    die "no free loopback port found"
}

# The status code of GET /v1/decisions, or 000 when nothing answers.
probe() {
    curl -s -o /dev/null -m 2 -w '%{http_code}' "http://127.0.0.1:$1/v1/decisions" 2>/dev/null || true
}

engine_pid() {
    local dir=$1 pid
    [[ -f "$dir/crowdsec.pid" ]] || return 1
    pid=$(cat "$dir/crowdsec.pid")
    [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null || return 1
    [[ "$(ps -p "$pid" -o comm= 2>/dev/null)" == crowdsec ]] || return 1
    echo "$pid"
}

# Writes DIR/config.yaml from the system's configuration.
write_config() {
    local dir=$1 port=$2 metrics_port=$3
    awk -v dir="$dir" -v port="$port" -v metrics="$metrics_port" -v max_items="$flush_max_items" \
        -v max_age="$flush_max_age" '
        function indent(s) { match(s, /^ */); return RLENGTH }
        {
            line = $0
            # Drop the online_client block: its line and every deeper-indented line after it.
            if (skip_indent >= 0) {
                if (line ~ /^[ \t]*$/ || line ~ /^[ \t]*#/ || indent(line) > skip_indent) next
                skip_indent = -1
            }
            if (line ~ /^ *online_client:/) { skip_indent = indent(line); next }
            gsub(/\/etc\/crowdsec\//, dir "/etc/", line)
            gsub(/\/var\/lib\/crowdsec\/hub\//, dir "/hub/", line)
            gsub(/\/var\/lib\/crowdsec\/data\//, dir "/data/", line)
            if (line ~ /^ *daemonize:/) sub(/daemonize:.*/, "daemonize: false", line)
            if (line ~ /^ *log_media:/) sub(/log_media:.*/, "log_media: stdout", line)
            if (line ~ /^ *log_dir:/) sub(/log_dir:.*/, "log_dir: " dir "/log/", line)
            if (line ~ /^ *working_dir:/) sub(/working_dir:.*/, "working_dir: " dir, line)
            if (line ~ /^ *db_path:/) sub(/db_path:.*/, "db_path: " dir "/data/crowdsec.db", line)
            if (line ~ /^ *listen_uri:/) sub(/listen_uri:.*/, "listen_uri: 127.0.0.1:" port, line)
            if (line ~ /^ *listen_addr:/) sub(/listen_addr:.*/, "listen_addr: 127.0.0.1", line)
            if (line ~ /^ *listen_port:/) sub(/listen_port:.*/, "listen_port: " metrics, line)
            if (line ~ /^ *hub_branch:/) next
            if (max_items != "" && line ~ /^ *max_items:/) sub(/max_items:.*/, "max_items: " max_items, line)
            if (max_age != "" && line ~ /^ *max_age:/) sub(/max_age:.*/, "max_age: " max_age, line)
            print line
            if (line ~ /^cscli:/) { print "  hub_branch: master"; saw_cscli = 1 }
        }
        BEGIN { skip_indent = -1 }
        END { if (!saw_cscli) { print "cscli:"; print "  hub_branch: master" } }
    ' /etc/crowdsec/config.yaml >"$dir/config.yaml"
    if [[ -f /etc/crowdsec/config.yaml.local ]]; then
        sed -e "s#/etc/crowdsec/#$dir/etc/#g" -e "s#/var/lib/crowdsec/#$dir/#g" \
            /etc/crowdsec/config.yaml.local >"$dir/config.yaml.local"
    fi
}

# Copies the engine's configuration, the local hub and the data files into DIR.
copy_engine_files() {
    local dir=$1 item link target
    mkdir -p "$dir/etc" "$dir/hub" "$dir/data" "$dir/log"
    for item in acquis.yaml acquis.d profiles.yaml simulation.yaml console.yaml patterns notifications \
        collections parsers scenarios postoverflows contexts; do
        [[ -e "/etc/crowdsec/$item" ]] && cp -a "/etc/crowdsec/$item" "$dir/etc/"
    done
    if [[ -d /var/lib/crowdsec/hub ]]; then
        cp -rL /var/lib/crowdsec/hub/. "$dir/hub/"
    elif [[ -d /usr/share/crowdsec/hub ]]; then
        cp -rL /usr/share/crowdsec/hub/. "$dir/hub/"
    fi
    # Installed hub items are links into the hub; point them at the copy.
    while IFS= read -r -d '' link; do
        target=$(readlink "$link")
        case "$target" in
            /var/lib/crowdsec/hub/*) ln -sfn "$dir/hub/${target#/var/lib/crowdsec/hub/}" "$link" ;;
            /usr/share/crowdsec/hub/*) ln -sfn "$dir/hub/${target#/usr/share/crowdsec/hub/}" "$link" ;;
        esac
    done < <(find "$dir/etc" -type l -print0)
    find /var/lib/crowdsec/data -maxdepth 1 -type f ! -name 'crowdsec.db*' -readable \
        -exec cp {} "$dir/data/" \; 2>/dev/null || true
}

start() {
    local dir=$1 port=$2 watch=$3
    command -v crowdsec >/dev/null && command -v cscli >/dev/null || {
        echo "engine.sh: crowdsec is not installed (apt-get install crowdsec)" >&2
        exit 3
    }
    [[ -r /etc/crowdsec/config.yaml ]] || die "/etc/crowdsec/config.yaml is not readable"
    [[ "$dir" != *"'"* && "$dir" != *$'\n'* && "$dir" != *"#"* ]] || die "unusable directory name: $dir"
    if engine_pid "$dir" >/dev/null; then stop "$dir"; fi
    # Only a directory this script made (or an empty one) is wiped and reused.
    if [[ -e "$dir" && ! -f "$dir/.palisor-engine" && -n "$(ls -A "$dir" 2>/dev/null)" ]]; then
        die "$dir exists and was not made by engine.sh; choose another directory"
    fi
    rm -rf "$dir"
    mkdir -p "$dir"
    chmod 700 "$dir"
    touch "$dir/.palisor-engine"
    dir=$(cd "$dir" && pwd)

    copy_engine_files "$dir"
    # Ports chosen here may be taken by someone else between the check and the engine's bind;
    # then the engine exits at once and another pair of ports is tried.
    local given_port=$port attempt pid metrics_port waited code ready=""
    for attempt in 1 2 3; do
        [[ -n "$given_port" ]] && port=$given_port || port=$(free_port)
        metrics_port=$(free_port)
        while [[ "$metrics_port" == "$port" ]]; do metrics_port=$(free_port); done
        [[ "$(probe "$port")" == 000 ]] || die "port $port is already in use"
        write_config "$dir" "$port" "$metrics_port"

        # A session of its own, so that a terminal's signals or a test's process group do not reach it.
        pushd "$dir" >/dev/null
        setsid crowdsec -c "$dir/config.yaml" -no-cs >"$dir/log/crowdsec.log" 2>&1 </dev/null &
        pid=$!
        popd >/dev/null
        echo "$pid" >"$dir/crowdsec.pid"

        waited=0
        while :; do
            if ! kill -0 "$pid" 2>/dev/null; then
                cp "$dir/log/crowdsec.log" "$dir/log/crowdsec.attempt$attempt.log"
                break
            fi
            code=$(probe "$port")
            if [[ "$code" != 000 ]]; then
                ready=1
                break
            fi
            if ((waited >= ReadyTimeoutSeconds * 4)); then
                tail -n 40 "$dir/log/crowdsec.log" >&2 || true
                stop "$dir"
                die "the Local API did not answer within ${ReadyTimeoutSeconds}s"
            fi
            sleep 0.25
            waited=$((waited + 1))
        done
        [[ -n "$ready" ]] && break
        [[ -z "$given_port" ]] || break
    done
    if [[ -z "$ready" ]]; then
        tail -n 40 "$dir/log/crowdsec.log" >&2 || true
        die "crowdsec exited before its Local API answered"
    fi
    # `cscli metrics` reads the engine's Prometheus endpoint, which comes up on its own port
    # shortly after the Local API; wait for it too (bounded), so that metrics work at once.
    waited=0
    until curl -s -o /dev/null -m 2 "http://127.0.0.1:$metrics_port/metrics" 2>/dev/null; do
        if ((waited >= ReadyTimeoutSeconds * 4)); then
            echo "engine.sh: warning: the metrics endpoint on port $metrics_port did not answer" >&2
            break
        fi
        sleep 0.25
        waited=$((waited + 1))
    done

    local cscli_password machine_password
    cscli_password=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
    machine_password=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
    local url="http://127.0.0.1:$port"
    # cscli-local is the engine's own cscli machine (its decisions and alerts commands sign in
    # with it); the dashboard signs in as $MachineLogin.
    if ! cscli -c "$dir/config.yaml" machines add cscli-local -p "$cscli_password" --url "$url/" \
        -f "$dir/etc/local_api_credentials.yaml" --force >>"$dir/log/setup.log" 2>&1 ||
        ! cscli -c "$dir/config.yaml" machines add "$MachineLogin" -p "$machine_password" --url "$url/" \
            -f "$dir/machine.yaml" --force >>"$dir/log/setup.log" 2>&1; then
        cat "$dir/log/setup.log" >&2
        stop "$dir"
        die "registering the machines failed"
    fi
    chmod 600 "$dir/etc/local_api_credentials.yaml" "$dir/machine.yaml"

    cat >"$dir/cscli" <<EOF
#!/bin/sh
# cscli on the private engine of this directory.
exec cscli -c '$dir/config.yaml' "\$@"
EOF
    chmod 700 "$dir/cscli"

    umask 077
    cat >"$dir/engine.env" <<EOF
LAPI_URL=$url
MACHINE_LOGIN=$MachineLogin
MACHINE_PASSWORD=$machine_password
CSCLI_WRAPPER=$dir/cscli
ENGINE_CONFIG=$dir/config.yaml
ENGINE_PID=$pid
EOF
    if [[ -n "$watch" ]]; then
        (setsid bash -c '
            while kill -0 "$1" 2>/dev/null && kill -0 "$2" 2>/dev/null; do sleep 1; done
            kill -TERM "$2" 2>/dev/null || true
        ' engine-watch "$watch" "$pid" </dev/null >/dev/null 2>&1 &)
    fi
    cat "$dir/engine.env"
}

stop() {
    local dir=$1 pid
    pid=$(engine_pid "$dir") || return 0
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 $((StopTimeoutSeconds * 10))); do
        kill -0 "$pid" 2>/dev/null || { rm -f "$dir/crowdsec.pid"; return 0; }
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    rm -f "$dir/crowdsec.pid"
}

status() {
    local dir=$1 port
    engine_pid "$dir" >/dev/null || { echo "stopped"; return 1; }
    port=$(sed -n 's#^LAPI_URL=http://127.0.0.1:##p' "$dir/engine.env" 2>/dev/null)
    [[ -n "$port" && "$(probe "$port")" != 000 ]] || { echo "not answering"; return 1; }
    echo "running"
}

command=${1:-}
[[ -n "$command" ]] && shift
dir="$repo/build/engine"
port=""
watch=""
flush_max_items=""
flush_max_age=""
if [[ $# -gt 0 && "$1" != --* ]]; then
    dir=$1
    shift
fi
while [[ $# -gt 0 ]]; do
    case "$1" in
        --port) port=${2:?--port needs a value}; shift 2 ;;
        --watch) watch=${2:?--watch needs a value}; shift 2 ;;
        --max-items) flush_max_items=${2:?--max-items needs a value}; shift 2 ;;
        --max-age) flush_max_age=${2:?--max-age needs a value}; shift 2 ;;
        *) die "unknown argument: $1" ;;
    esac
done
[[ -z "$port" || "$port" =~ ^[0-9]+$ ]] || die "bad port: $port"
[[ -z "$watch" || "$watch" =~ ^[0-9]+$ ]] || die "bad pid: $watch"
[[ -z "$flush_max_items" || "$flush_max_items" =~ ^[0-9]+$ ]] || die "bad --max-items: $flush_max_items"
[[ -z "$flush_max_age" || "$flush_max_age" =~ ^[0-9]+[smhd]$ ]] || die "bad --max-age: $flush_max_age"

case "$command" in
    start) start "$dir" "$port" "$watch" ;;
    stop) stop "$dir" ;;
    status) status "$dir" ;;
    *)
        sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
        exit 2
        ;;
esac
