#!/usr/bin/env bash
# Runs a private, offline CrowdSec engine for the demo and the end-to-end tests: its Local API, and
# on request its own detection fed with generated logs. Everything it writes stays inside one
# directory of its own; /etc and /var are only read. Works as root and as an ordinary user who has
# Debian's `crowdsec` package installed.
#
#   scripts/engine.sh start [DIR] [--port PORT] [--watch PID] [--seed] [--agent] [--max-items N]
#                           [--max-age AGE]
#       DIR         the engine's directory (default: build/engine in the repository); wiped and
#                   made again at each start (refused when it holds files this script did not make)
#       --port      the Local API's loopback port (default: a free one)
#       --watch     stop the engine by itself once process PID has ended (tests pass their own pid)
#       --seed      once the engine answers, writes a week of sshd and nginx logs with planted
#                   attacks into DIR/seed/ (scripts/gen-logs.py; the list of attacks in
#                   DIR/seed/attacks.json) and replays them through the engine's detection (see
#                   replay): the engine then holds the alerts, with events and meta, and the bans
#                   its profile gives them
#       --agent     the engine runs its agent too, reading DIR/logs/auth.log (syslog) and
#                   DIR/logs/access.log (nginx) as lines are appended to them (both made empty);
#                   it reads no other log of the machine
#       --max-items how many alerts the engine keeps (db_config.flush.max_items; the system's
#                   configuration says 5000): benchmarks of larger engines raise it
#       --max-age   how old an alert may grow before the engine deletes it (db_config.flush.max_age,
#                   for example 30d; the system's configuration says 7d)
#     Starts `crowdsec -c DIR/config.yaml -no-cs` (without -no-cs for --agent), waits (at most 60 s)
#     until the Local API answers, registers the dashboard's machine, writes a cscli wrapper and
#     prints DIR/engine.env:
#       LAPI_URL=http://127.0.0.1:PORT
#       MACHINE_LOGIN=palisor
#       MACHINE_PASSWORD=<random, made at each start>
#       CSCLI_WRAPPER=DIR/cscli          (runs `cscli -c DIR/config.yaml "$@"`; use as cscli_path)
#       ENGINE_CONFIG=DIR/config.yaml
#       ENGINE_PID=<pid of crowdsec>
#       ENGINE_LOGS=DIR/logs             (only with --agent)
#     The file is shell syntax: `. DIR/engine.env`. Exit status 0 when ready, 3 when the engine is
#     not installed, 1 on any other failure (the engine's log is printed).
#
#   scripts/engine.sh seed [DIR]
#       what --seed does, on the running engine of DIR (a new week of logs, replayed)
#
#   scripts/engine.sh replay [DIR] --log TYPE:FILE [--log TYPE:FILE...]
#       feeds whole log files to the running engine's detection in its replay mode
#       (`crowdsec -dsn file://FILE -type TYPE -no-api`, one process per file, all at once, each
#       bounded to 120 s): the engine parses the lines, its scenarios count in the lines' own time
#       and it raises alerts at the Local API. TYPE is the acquisition label: syslog for an
#       auth.log, nginx for an nginx access log. A ban lasts from the attack's last line, so only
#       attacks of the last hours leave active decisions. Prints how many alerts each file raised.
#
#   scripts/engine.sh stop [DIR]      stops the engine of DIR (TERM, then KILL after 10 s)
#   scripts/engine.sh status [DIR]    exit status 0 when the engine of DIR runs and answers
#
# Layout of DIR: config.yaml (the system's /etc/crowdsec/config.yaml with every path moved into
# DIR, the Local API on the chosen port, no online_client, daemonize true (SIGHUP reloads it), log to stdout, cscli on
# hub_branch master so that hub commands stay offline), etc/ (copy of the engine's configuration
# and installed hub items), hub/ (copy of the local hub and its index), data/ (data files and a
# fresh database), log/crowdsec.log (the engine's output), cscli, engine.env, machine.yaml,
# replay.yaml (config.yaml without the Prometheus endpoint, for replays beside the running engine).
# For --seed, --agent and replay, the detection items of the sshd, nginx and base-http-scenarios
# collections that the package's hub holds but the system has not enabled are enabled in DIR/etc/
# as the package's own installation does (links into the hub; no download).
set -euo pipefail

MachineLogin=palisor
ReadyTimeoutSeconds=60
StopTimeoutSeconds=10
ReplayTimeoutSeconds=120
# Debian's interpreter, whatever else is first on PATH.
Python=/usr/bin/python3
DetectionCollections=(crowdsecurity/sshd crowdsecurity/nginx crowdsecurity/base-http-scenarios)
# Syslog lines are split and dated by these two parsers of crowdsecurity/linux.
DetectionParsers=(crowdsecurity/syslog-logs crowdsecurity/dateparse-enrich)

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

# Writes DIR/config.yaml from the system's configuration, and DIR/replay.yaml: the same without
# the Prometheus endpoint, whose port the running engine holds.
write_config() {
    local dir=$1 port=$2 metrics_port=$3
    write_config_file "$dir" "$port" "$metrics_port" true >"$dir/config.yaml"
    write_config_file "$dir" "$port" "$metrics_port" false >"$dir/replay.yaml"
    if [[ -f /etc/crowdsec/config.yaml.local ]]; then
        sed -e "s#/etc/crowdsec/#$dir/etc/#g" -e "s#/var/lib/crowdsec/#$dir/#g" \
            /etc/crowdsec/config.yaml.local >"$dir/config.yaml.local"
        cp "$dir/config.yaml.local" "$dir/replay.yaml.local"
    fi
}

write_config_file() {
    local dir=$1 port=$2 metrics_port=$3 prometheus=$4
    awk -v dir="$dir" -v port="$port" -v metrics="$metrics_port" -v prometheus="$prometheus" \
        -v max_items="$flush_max_items" -v max_age="$flush_max_age" '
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
            # daemonize: true keeps the engine in the foreground (1.4.6 no longer forks) and makes
            # it take SIGHUP as a reload, as the system service does (ExecReload).
            if (line ~ /^ *daemonize:/) sub(/daemonize:.*/, "daemonize: true", line)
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
            if (line ~ /^prometheus:/) in_prometheus = 1
            else if (line ~ /^[^ #]/) in_prometheus = 0
            if (in_prometheus && line ~ /^ +enabled:/) sub(/enabled:.*/, "enabled: " prometheus, line)
            print line
            if (line ~ /^cscli:/) { print "  hub_branch: master"; saw_cscli = 1 }
        }
        BEGIN { skip_indent = -1 }
        END { if (!saw_cscli) { print "cscli:"; print "  hub_branch: master" } }
    ' /etc/crowdsec/config.yaml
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
    # The package's own copies of the data files, for items the system has never enabled.
    find /usr/share/crowdsec/data -maxdepth 1 -type f -readable -exec cp -n {} "$dir/data/" \; 2>/dev/null || true
    # Debian's package ships the path traversal list as path_traversal.txt, but the scenario
    # crowdsecurity/http-path-traversal-probing reads http_path_traversal.txt: without this copy it
    # loads, logs an error and never matches.
    if [[ -f "$dir/data/path_traversal.txt" && ! -e "$dir/data/http_path_traversal.txt" ]]; then
        cp "$dir/data/path_traversal.txt" "$dir/data/http_path_traversal.txt"
    fi
}

need_python() {
    [[ -x "$Python" ]] || die "$Python is missing (scripts/setup.sh engine installs python3)"
}

# Enables in DIR/etc the detection items (collections, with every parser, scenario and collection
# they hold) that the local hub has and DIR/etc lacks, as links into DIR/hub like the package's
# installation makes. Nothing is downloaded: `cscli collections install` needs the network.
enable_detection() {
    local dir=$1
    need_python
    "$Python" - "$dir" "${DetectionCollections[*]}" "${DetectionParsers[*]}" <<'EOF'
import json, os, sys

root, collections, parsers = sys.argv[1], sys.argv[2].split(), sys.argv[3].split()
index = json.load(open(os.path.join(root, "hub", ".index.json")))
wanted = [("collections", c) for c in collections] + [("parsers", p) for p in parsers]
seen = set()
while wanted:
    kind, name = wanted.pop()
    if (kind, name) in seen or name not in index.get(kind, {}):
        continue
    seen.add((kind, name))
    item = index[kind][name]
    for sub in ("parsers", "scenarios", "postoverflows", "collections"):
        wanted += [(sub, n) for n in item.get(sub) or []]
    target = os.path.join(root, "hub", item["path"])
    # In DIR/etc an item is KIND/[STAGE/]FILE: the author's folder is left out.
    parts = item["path"].split("/")
    link = os.path.join(root, "etc", *parts[:-2], parts[-1])
    if os.path.isfile(target) and not os.path.lexists(link):
        os.makedirs(os.path.dirname(link), exist_ok=True)
        os.symlink(target, link)
EOF
}

# The agent of --agent reads only the two files of DIR/logs.
write_acquisition() {
    local dir=$1
    mkdir -p "$dir/logs"
    : >"$dir/logs/auth.log"
    : >"$dir/logs/access.log"
    rm -rf "$dir/etc/acquis.d"
    mkdir -p "$dir/etc/acquis.d"
    cat >"$dir/etc/acquis.yaml" <<EOF
# Written by engine.sh: the agent reads only these files.
filenames:
  - $dir/logs/auth.log
labels:
  type: syslog
---
filenames:
  - $dir/logs/access.log
labels:
  type: nginx
EOF
}

start() {
    local dir=$1 port=$2 watch=$3 seed=$4 agent=$5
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
    if [[ -n "$seed" || -n "$agent" ]]; then
        enable_detection "$dir"
    fi
    local mode=(-no-cs)
    if [[ -n "$agent" ]]; then
        write_acquisition "$dir"
        mode=()
    fi
    local cscli_password machine_password
    cscli_password=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
    machine_password=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
    # Ports chosen here may be taken by someone else between the check and the engine's bind;
    # then the engine exits at once and another pair of ports is tried.
    local given_port=$port attempt pid metrics_port waited code ready=""
    for attempt in 1 2 3; do
        [[ -n "$given_port" ]] && port=$given_port || port=$(free_port)
        metrics_port=$(free_port)
        while [[ "$metrics_port" == "$port" ]]; do metrics_port=$(free_port); done
        [[ "$(probe "$port")" == 000 ]] || die "port $port is already in use"
        write_config "$dir" "$port" "$metrics_port"
        # The machines go straight into the database, before the engine starts: its agent signs
        # in with the engine's own machine as it starts.
        register_machines "$dir" "http://127.0.0.1:$port" "$cscli_password" "$machine_password"

        # A session of its own, so that a terminal's signals or a test's process group do not reach it.
        pushd "$dir" >/dev/null
        setsid crowdsec -c "$dir/config.yaml" "${mode[@]}" >"$dir/log/crowdsec.log" 2>&1 </dev/null &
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

    local url="http://127.0.0.1:$port"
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
    [[ -z "$agent" ]] || echo "ENGINE_LOGS=$dir/logs" >>"$dir/engine.env"
    if [[ -n "$watch" ]]; then
        (setsid bash -c '
            while kill -0 "$1" 2>/dev/null && kill -0 "$2" 2>/dev/null; do sleep 1; done
            kill -TERM "$2" 2>/dev/null || true
        ' engine-watch "$watch" "$pid" </dev/null >/dev/null 2>&1 &)
    fi
    if [[ -n "$seed" ]]; then
        (seed "$dir") >&2 || { stop "$dir"; exit 1; }
    fi
    cat "$dir/engine.env"
}

# Writes a week of logs with planted attacks into DIR/seed/ and replays them.
seed() {
    local dir=$1
    need_python
    mkdir -p "$dir/seed"
    "$Python" "$repo/scripts/gen-logs.py" write "$dir/seed" || die "writing the logs failed"
    replay "$dir" "syslog:$dir/seed/auth.log" "nginx:$dir/seed/access.log"
}

# cscli-local is the engine's own cscli machine (its decisions and alerts commands and its agent
# sign in with it); the dashboard signs in as $MachineLogin.
register_machines() {
    local dir=$1 url=$2 cscli_password=$3 machine_password=$4
    if ! cscli -c "$dir/config.yaml" machines add cscli-local -p "$cscli_password" --url "$url/" \
        -f "$dir/etc/local_api_credentials.yaml" --force >>"$dir/log/setup.log" 2>&1 ||
        ! cscli -c "$dir/config.yaml" machines add "$MachineLogin" -p "$machine_password" --url "$url/" \
            -f "$dir/machine.yaml" --force >>"$dir/log/setup.log" 2>&1; then
        cat "$dir/log/setup.log" >&2
        die "registering the machines failed"
    fi
    chmod 600 "$dir/etc/local_api_credentials.yaml" "$dir/machine.yaml"
}

# Replays each TYPE:FILE through the detection of the engine of DIR, all files at once.
replay() {
    local dir=$1 entry type file n=0 failed="" status
    shift
    [[ $# -gt 0 ]] || die "replay needs at least one --log TYPE:FILE"
    engine_pid "$dir" >/dev/null || die "no engine runs in $dir (scripts/engine.sh start first)"
    enable_detection "$dir"
    local pids=() files=()
    for entry in "$@"; do
        type=${entry%%:*}
        file=${entry#*:}
        [[ "$entry" == *:* && "$type" =~ ^[a-z0-9_-]+$ ]] || die "bad --log $entry (TYPE:FILE, for example syslog:auth.log)"
        [[ -f "$file" && -r "$file" ]] || die "cannot read $file"
        file=$(realpath "$file")
        # The engine cuts a file DSN at "?" (its options) and takes the rest as a glob.
        [[ "$file" != *[?*[]* && "$file" != *$'\n'* ]] || die "unusable file name: $file"
        (cd "$dir" && exec timeout --kill-after=5 "$ReplayTimeoutSeconds" crowdsec -c "$dir/replay.yaml" \
            -dsn "file://$file" -type "$type" -no-api) >"$dir/log/replay.$n.log" 2>&1 </dev/null &
        pids+=($!)
        files+=("$file")
        n=$((n + 1))
    done
    for n in "${!pids[@]}"; do
        status=0
        wait "${pids[n]}" || status=$?
        if ((status != 0)); then
            tail -n 20 "$dir/log/replay.$n.log" >&2 || true
            echo "engine.sh: the replay of ${files[n]} failed (status $status; log: $dir/log/replay.$n.log)" >&2
            failed=1
        else
            echo "replayed ${files[n]}: $(grep -c "performed '" "$dir/log/replay.$n.log" || true) alert(s)"
        fi
    done
    [[ -z "$failed" ]]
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
seed=""
agent=""
logs=()
if [[ $# -gt 0 && "$1" != --* ]]; then
    dir=$1
    shift
fi
while [[ $# -gt 0 ]]; do
    case "$1" in
        --port) port=${2:?--port needs a value}; shift 2 ;;
        --watch) watch=${2:?--watch needs a value}; shift 2 ;;
        --seed) seed=1; shift ;;
        --agent) agent=1; shift ;;
        --log) logs+=("${2:?--log needs TYPE:FILE}"); shift 2 ;;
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
    start) start "$dir" "$port" "$watch" "$seed" "$agent" ;;
    seed) seed "$(cd "$dir" && pwd)" ;;
    replay) replay "$(cd "$dir" && pwd)" "${logs[@]}" ;;
    stop) stop "$dir" ;;
    status) status "$dir" ;;
    *)
        sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
        exit 2
        ;;
esac
