#!/usr/bin/env bash
# The Debian package end to end, on this machine: builds the .deb from the release build (cpack),
# runs lintian on it (no error; each warning one the README justifies), installs it, checks its
# files, its user, the modes, the units (systemd-analyze verify), the binaries (hardening-check),
# the manual (man -l), logrotate's configuration (logrotate -d) and -check-config on the shipped
# file; fills the configuration in with palisor-setup against a private engine whose database is
# root's, as Debian's is; runs the installed program as the service does (the palisor user,
# NoNewPrivileges, no capability): first with the door of the engine owner's commands closed (the
# pages, the health answer and -check-config say that cscli has no rights, and nothing claims
# healthy), then with it open (the door emulated with systemd-socket-activate from the installed
# socket unit, in a network namespace without a network: the bouncers, machines and hub pages
# list, add and delete through it); checks the sign-in hint of a Local API that does not answer,
# /healthz and HEAD; upgrades over the filled-in file, removes and reinstalls (the file must stay
# as it is throughout); then purges the package and checks that nothing is left but the palisor
# user, which Debian keeps.
#   scripts/package-test.sh
# Needs root (it installs a package and creates a system user), dpkg's tools, lintian, devscripts,
# logrotate, man-db, systemd and the engine (scripts/setup.sh package engine). It skips, saying
# why, without any of them, and when a palisor package, /etc/palisor or the door's socket is on
# the machine already. A user it created is deleted at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

ReadyTimeoutSeconds=20
RequestTimeoutSeconds=30
# An offline hub item the private engine holds downloaded, removed and installed again.
HubParser=crowdsecurity/sshd-logs

skip() {
    echo "package test skipped: $*"
    exit 0
}
fail() {
    echo "package test FAILED: $*" >&2
    exit 1
}
step() { printf '== package test: %s\n' "$*"; }

[[ $(id -u) -eq 0 ]] || skip "it needs root (it installs a .deb and creates the palisor user)"
for tool in dpkg dpkg-deb dpkg-shlibdeps cpack runuser setpriv unshare curl adduser deluser lintian \
    hardening-check logrotate man systemd-analyze systemd-socket-activate; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup.sh package)"
done
command -v crowdsec >/dev/null && command -v cscli >/dev/null && command -v python3 >/dev/null ||
    skip "crowdsec is not installed (scripts/setup.sh engine)"
if dpkg-query -W -f='${db:Status-Status}' palisor 2>/dev/null | grep -qv '^not-installed$'; then
    skip "a palisor package is on this machine already; it is left alone"
fi
[[ ! -e /etc/palisor ]] || skip "/etc/palisor exists already; it is left alone"
[[ ! -e /run/palisor-cscli.sock ]] || skip "/run/palisor-cscli.sock exists already; it is left alone"

work="$repo/build/package-test"
rm -rf "$work"
mkdir -p "$work"
user_existed=""
getent passwd palisor >/dev/null && user_existed=1
palisor_pid=""
door_pid=""
installed=""

stop_palisor() {
    if [[ -n "$palisor_pid" ]]; then
        kill -TERM "$palisor_pid" 2>/dev/null || true
        wait "$palisor_pid" 2>/dev/null || true
        palisor_pid=""
    fi
}
close_door() {
    if [[ -n "$door_pid" ]]; then
        kill -TERM "$door_pid" 2>/dev/null || true
        wait "$door_pid" 2>/dev/null || true
        door_pid=""
    fi
    rm -f "$door_socket"
}
cleanup() {
    local status=$?
    trap - EXIT
    stop_palisor
    close_door
    [[ -n "$installed" ]] && dpkg --purge palisor >/dev/null 2>&1 || true
    if [[ -z "$user_existed" ]] && getent passwd palisor >/dev/null; then
        deluser --system --quiet palisor >/dev/null 2>&1 || true
    fi
    "$repo/scripts/engine.sh" stop "$work/engine" >/dev/null 2>&1 || true
    exit "$status"
}
trap cleanup EXIT
door_socket=/run/palisor-cscli.sock

# Owner, group and mode of PATH as "MODE OWNER GROUP".
stat_of() { stat -c '%a %U %G' "$1"; }
expect_stat() {
    local got
    got=$(stat_of "$1") || fail "$1 is missing"
    [[ "$got" == "$2" ]] || fail "$1 is '$got', not '$2'"
}
# A loopback port nobody listens on, below the kernel's client source ports (see engine.sh).
free_port() {
    local port
    for _ in $(seq 1 100); do
        port=$((10000 + RANDOM % 20000))
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            echo "$port"
            return 0
        fi
    done
    fail "no free loopback port"
}
# Rewrites a file in place (inode, owner and mode stay) with sed EXPRESSION applied.
edit_in_place() {
    local text
    text=$(sed "$2" "$1")
    printf '%s\n' "$text" >"$1"
}
# The last value of KEY in the [SECTION] of a unit file.
unit_value() { # FILE KEY
    sed -n "s/^$2=//p" "$1" | tail -n 1
}
config=/etc/palisor/palisor.conf
as_palisor() { runuser -u palisor -- "$@"; }

step "building the package from the release build"
if [[ ! -x build/release/palisor || ! -x build/release/palisor-cscli ]]; then
    cmake --preset release >/dev/null
    cmake --build --preset release -j "$(nproc)"
fi
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/release/CMakeCache.txt)
revision=$(sed -n 's/^PALISOR_PACKAGE_REVISION:STRING=//p' build/release/CMakeCache.txt)
package_version="$version-$revision"
deb="build/release/package/palisor_${package_version}_$(dpkg --print-architecture).deb"
rm -f "$deb"
cpack --config build/release/CPackConfig.cmake >"$work/cpack.log" 2>&1 || {
    tail -n 30 "$work/cpack.log" >&2
    fail "cpack failed"
}
[[ -f "$deb" ]] || fail "no $deb"

step "lintian: no error, and each warning one the README justifies"
lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.out" 2>&1 || {
    cat "$work/lintian.out" >&2
    fail "lintian reports errors"
}
while read -r tag; do
    grep -q "\`$tag\`" README.md || fail "lintian warns '$tag', which the README does not justify: $(cat "$work/lintian.out")"
done < <(sed -n 's/^W: palisor[^:]*: \([a-z0-9-]*\).*/\1/p' "$work/lintian.out" | sort -u)
sed 's/^/   /' "$work/lintian.out"

step "checking the package's metadata"
[[ "$(dpkg-deb -f "$deb" Version)" == "$package_version" ]] || fail "the version is not $package_version"
depends=$(dpkg-deb -f "$deb" Depends)
# The package names alone, one a line.
dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/[ (].*//' >"$work/depends"
for name in adduser libc6 libcurl4 libssl3 libcrypt1 libstdc++6 libboost-url1.81.0; do
    grep -qxF "$name" "$work/depends" || fail "Depends lacks $name: $depends"
done
! grep -q -- '-dev$' "$work/depends" || fail "Depends names a development package: $depends"
[[ "$(dpkg-deb -I "$deb" conffiles)" == "$config"$'\n'/etc/logrotate.d/palisor ]] ||
    fail "the conffiles are not $config and /etc/logrotate.d/palisor: $(dpkg-deb -I "$deb" conffiles)"
dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }' >"$work/contents"
for entry in "-rwxr-xr-x root/root ./usr/bin/palisor" "-rwxr-xr-x root/root ./usr/sbin/palisor-setup" \
    "-rwxr-xr-x root/root ./usr/lib/palisor/palisor-cscli" \
    "-rw-r--r-- root/root ./lib/systemd/system/palisor.service" \
    "-rw-r--r-- root/root ./lib/systemd/system/palisor-cscli.socket" \
    "-rw-r--r-- root/root ./lib/systemd/system/palisor-cscli@.service" \
    "-rw-r----- root/root ./etc/palisor/palisor.conf" \
    "-rw-r--r-- root/root ./etc/logrotate.d/palisor" \
    "-rw-r--r-- root/root ./usr/share/man/man8/palisor.8.gz" \
    "-rw-r--r-- root/root ./usr/share/man/man8/palisor-setup.8.gz" \
    "-rw-r--r-- root/root ./usr/share/doc/palisor/copyright" \
    "-rw-r--r-- root/root ./usr/share/doc/palisor/changelog.Debian.gz" \
    "-rw-r--r-- root/root ./usr/share/doc/palisor/palisor.conf.example" \
    "-rw-r--r-- root/root ./usr/share/doc/palisor/nginx.conf.example" \
    "-rw-r--r-- root/root ./usr/share/doc/palisor/README.md"; do
    grep -qxF -- "$entry" "$work/contents" || fail "the package lacks '$entry'"
done
! grep -q '\./usr/lib/systemd/' "$work/contents" || fail "the package puts units in /usr/lib/systemd"

step "installing it"
dpkg -i "$deb" >"$work/install.out" 2>"$work/install.err" || {
    cat "$work/install.err" >&2
    fail "dpkg -i failed"
}
installed=1
grep -q "palisor: the service is not started: $config is not usable yet" "$work/install.err" ||
    fail "postinst did not say why the service waits: $(cat "$work/install.err")"
grep -q "crowdsec_api_login is required in $config" "$work/install.err" ||
    fail "postinst did not give the check's reason: $(cat "$work/install.err")"
for link in multi-user.target.wants/palisor.service sockets.target.wants/palisor-cscli.socket; do
    [[ ! -e "/etc/systemd/system/$link" ]] || fail "$link is enabled by the install"
done

step "checking the files, the user and the modes"
IFS=: read -r _ _ uid _ _ home shell < <(getent passwd palisor) || fail "no palisor user"
((uid < 1000)) || fail "palisor is not a system user (uid $uid)"
[[ "$home" == /nonexistent && "$shell" == /usr/sbin/nologin ]] || fail "palisor's home/shell: $home $shell"
getent group palisor >/dev/null || fail "no palisor group"
expect_stat /etc/palisor "750 root palisor"
expect_stat "$config" "640 root palisor"
expect_stat /usr/bin/palisor "755 root root"
expect_stat /usr/sbin/palisor-setup "755 root root"
expect_stat /usr/lib/palisor/palisor-cscli "755 root root"
cmp -s "$config" /usr/share/doc/palisor/palisor.conf.example || fail "$config is not the example"
unit=/lib/systemd/system/palisor.service
socket_unit=/lib/systemd/system/palisor-cscli.socket
helper_unit=/lib/systemd/system/palisor-cscli@.service
grep -qx "ExecStart=/usr/bin/palisor -config $config" "$unit" || fail "the unit does not run /usr/bin/palisor on $config"
grep -qx 'ExecReload=/bin/kill -HUP $MAINPID' "$unit" || fail "the unit has no ExecReload= sending SIGHUP"
grep -qx 'After=crowdsec.service' "$unit" || fail "the unit is not ordered after crowdsec.service"
! grep -q 'network-online' "$unit" || fail "the unit still waits for network-online.target"
[[ "$(unit_value "$unit" NoNewPrivileges)" == yes ]] || fail "the service may gain privileges"
verify=$(cd /lib/systemd/system && systemd-analyze verify palisor.service palisor-cscli.socket 2>&1) ||
    fail "systemd-analyze verify: $verify"
[[ -z "$verify" ]] || fail "systemd-analyze verify complains: $verify"
/usr/bin/palisor -version | grep -qE "^palisor $version \(commit [^ ,]+, Release build\)$" ||
    fail "palisor -version: $(/usr/bin/palisor -version)"

step "hardening-check on the installed programs"
# Control-flow protection cannot be had: the start files of Debian 12's C library carry no
# IBT/SHSTK note, and Debian's own programs fail that check as well.
hardening-check --nocfprotection /usr/bin/palisor /usr/lib/palisor/palisor-cscli >"$work/hardening.out" 2>&1 || {
    cat "$work/hardening.out" >&2
    fail "hardening-check"
}

step "the manual renders: man -l"
for page in palisor palisor-setup; do
    rendered=$(MANWIDTH=80 man --warnings -l "/usr/share/man/man8/$page.8.gz" 2>"$work/man-$page.err") ||
        fail "man -l $page: $(cat "$work/man-$page.err")"
    [[ ! -s "$work/man-$page.err" ]] || fail "man -l $page warns: $(cat "$work/man-$page.err")"
    [[ "$rendered" == *"$page "*"-"* ]] || fail "man -l $page: no NAME line"
done
rendered=$(MANWIDTH=80 man -l /usr/share/man/man8/palisor.8.gz)
[[ "$rendered" == *"systemctl enable --now palisor-cscli.socket"* ]] || fail "palisor(8) does not name the door"

step "logrotate -d on its configuration"
logrotate -d /etc/logrotate.d/palisor >"$work/logrotate.out" 2>&1 || {
    cat "$work/logrotate.out" >&2
    fail "logrotate -d /etc/logrotate.d/palisor"
}
! grep -qi 'error' "$work/logrotate.out" || fail "logrotate -d: $(cat "$work/logrotate.out")"

step "-check-config on the shipped file, -h, and an unknown word"
if out=$(as_palisor /usr/bin/palisor -check-config 2>&1); then fail "the unfilled file passes the check: $out"; fi
[[ "$out" == *"configuration error: crowdsec_api_login is required in $config"* ]] || fail "check-config said: $out"
help=$(cd "$work" && /usr/bin/palisor -h) || fail "palisor -h failed"
[[ "$help" == *'"/etc/palisor/palisor.conf"'* && "$help" == *CONFIG_FILE* && "$help" == *"man 8 palisor"* ]] ||
    fail "palisor -h: $help"
(cd "$work" && /usr/bin/palisor help >/dev/null) || fail "palisor help failed"
status=0
(cd "$work" && /usr/bin/palisor serve >/dev/null 2>&1) || status=$?
[[ "$status" == 2 ]] || fail "palisor serve exited $status, not 2"
[[ ! -e "$work/app_config.conf" ]] || fail "the installed program wrote a configuration file"

step "palisor-setup against a private engine whose files are as Debian's"
"$repo/scripts/engine.sh" start "$work/engine" --watch $$ >"$work/engine.log" 2>&1 || {
    cat "$work/engine.log" >&2
    fail "the engine did not start"
}
# shellcheck disable=SC1091
. "$work/engine/engine.env"
# Debian's modes: the folders and cscli open to all, the engine's credentials readable, the
# database root's alone (0640, which cscli sets again at each open).
chmod 755 "$work/engine" "$CSCLI_WRAPPER"
chmod 644 "$work/engine/etc/local_api_credentials.yaml"
db=$(find "$work/engine/data" -name '*.db' | head -n 1)
expect_stat "$db" "640 root root"
machine=palisor-package-test
palisor-setup -cscli "$CSCLI_WRAPPER" -machine "$machine" >"$work/setup.out" 2>"$work/setup.err" || {
    cat "$work/setup.err" >&2
    fail "palisor-setup failed"
}
password=$(sed -n 's/^  Password  *//p' "$work/setup.out")
[[ "$password" =~ ^[0-9a-f]{32}$ ]] || fail "palisor-setup printed no password: $(cat "$work/setup.out")"
grep -qF "systemctl enable --now palisor-cscli.socket" "$work/setup.out" || fail "palisor-setup does not name the door"
expect_stat "$config" "640 root palisor"
grep -qxF "crowdsec_api_url = $LAPI_URL" "$config" || fail "the Local API URL is not $LAPI_URL"
grep -qxF "crowdsec_api_login = $machine" "$config" || fail "the machine login is not $machine"
grep -qE '^ui_password = \$2a\$10\$' "$config" || fail "no bcrypt hash in ui_password"
! grep -qF "$password" "$config" || fail "the plain sign-in password is in $config"
filled=$(md5sum <"$config")
if palisor-setup -cscli "$CSCLI_WRAPPER" -machine "$machine-again" >/dev/null 2>"$work/setup-again.err"; then
    fail "a second palisor-setup overwrote the configuration"
fi
grep -q "is configured already" "$work/setup-again.err" || fail "second setup: $(cat "$work/setup-again.err")"
[[ "$(md5sum <"$config")" == "$filled" ]] || fail "the refused setup changed $config"

port=$(free_port)
edit_in_place "$config" "s/^port = .*/port = 127.0.0.1:$port/; s/^access_log = .*/access_log = errors/"
expect_stat "$config" "640 root palisor"
url="http://127.0.0.1:$port"
# The log directory as the unit's LogsDirectory= makes it.
install -d -m 0700 -o palisor -g palisor /var/log/palisor
echo "audit_log = /var/log/palisor/audit.log" >>"$config"

step "-check-config as the service: valid, and cscli has no rights while the door is closed"
out=$(as_palisor /usr/bin/palisor -config "$config" -check-config 2>&1) || fail "the filled-in file fails the check: $out"
[[ "$out" == *"configuration $config is valid"* ]] || fail "check-config said: $out"
[[ "$out" == *"[WARN] cscli may not open the engine's database: unable to set perms on $db: operation not permitted; run \`systemctl enable --now palisor-cscli.socket\` to allow it"* ]] ||
    fail "check-config does not warn that cscli may not open the database: $out"

# Runs the installed program as the unit does: its user and group, no new privileges, no
# capability, from /, with a bare environment.
start_service() { # LOG
    (cd / && exec setpriv --reuid=palisor --regid=palisor --init-groups --no-new-privs --bounding-set=-all \
        --inh-caps=-all env -i PATH=/usr/bin:/bin /usr/bin/palisor -config "$config") >"$1" 2>&1 &
    palisor_pid=$!
    local i
    for ((i = 0; i < ReadyTimeoutSeconds * 4; i++)); do
        kill -0 "$palisor_pid" 2>/dev/null || break
        if [[ "$(curl -s -o /dev/null -m 2 -w '%{http_code}' "$url/healthz" || true)" == 200 ]]; then
            [[ "$(ps -o user= -p "$palisor_pid")" == palisor ]] || fail "palisor does not run as the palisor user"
            return 0
        fi
        sleep 0.25
    done
    fail "the installed palisor did not serve: $(tail -n 20 "$1")"
}
cookie=""
csrf=""
sign_in() {
    curl -s -o /dev/null -D "$work/login.head" -m 5 --data-urlencode username=admin \
        --data-urlencode "password=$password" "$url/login"
    grep -qi '^location: /' "$work/login.head" || fail "the sign-in did not redirect: $(cat "$work/login.head")"
    cookie=$(sed -n 's/^[Ss]et-[Cc]ookie: \(cs_session=[^;]*\).*/\1/p' "$work/login.head" | tr -d '\r')
    [[ -n "$cookie" ]] || fail "the sign-in set no session cookie"
}
get() { # PATH OUTPUT: the status
    curl -s -o "$2" -m "$RequestTimeoutSeconds" -w '%{http_code}' -H "Cookie: $cookie" "$url$1"
}
# Posts a form of a page (the page's CSRF token added); the redirect's Location.
post() { # PATH FIELDS...
    local path=$1 field args=()
    shift
    for field in "$@"; do args+=(--data-urlencode "$field"); done
    curl -s -o /dev/null -D "$work/post.head" -m "$RequestTimeoutSeconds" -H "Cookie: $cookie" \
        --data-urlencode "_csrf=$csrf" "${args[@]}" "$url$path"
    sed -n 's/^[Ll]ocation: //p' "$work/post.head" | tr -d '\r'
}
page_csrf() { sed -n 's/.*name="_csrf" value="\([0-9a-f]*\)".*/\1/p' "$1" | head -n 1; }

step "the service with the door closed: the pages say that cscli has no rights"
start_service "$work/closed.log"
no_rights="cscli may not open the engine&#39;s database: unable to set perms on $db: operation not permitted; run \`systemctl enable --now palisor-cscli.socket\` to allow it"
grep -qF "[WARN] cscli may not open the engine's database" "$work/closed.log" ||
    fail "the start-up does not warn that cscli has no rights: $(cat "$work/closed.log")"
sign_in
[[ "$(get /bouncers "$work/closed-bouncers.html")" == 200 ]] || fail "the bouncers page failed"
grep -qF 'engine-down-title">cscli: no rights<' "$work/closed-bouncers.html" || fail "the bouncers page does not say cscli has no rights"
grep -qF "Bouncers could not be read: $no_rights" "$work/closed-bouncers.html" || fail "the bouncers page does not say why"
grep -qF "id=\"add-bouncer-btn\" disabled title=\"$no_rights\"" "$work/closed-bouncers.html" || fail "Add Bouncer is offered"
grep -qF '>cscli: no rights</span>' "$work/closed-bouncers.html" || fail "the sidebar does not say cscli has no rights"
! grep -qF 'Engine unreachable' "$work/closed-bouncers.html" || fail "the bouncers page blames the engine"
[[ "$(get /machines "$work/closed-machines.html")" == 200 ]] || fail "the machines page failed"
grep -qF "Machines could not be read: $no_rights" "$work/closed-machines.html" || fail "the machines page does not say why"
[[ "$(get /hub "$work/closed-hub.html")" == 200 ]] || fail "the hub page failed"
grep -qF "<span>$no_rights</span>" "$work/closed-hub.html" || fail "the hub page does not say cscli has no rights"
grep -qF "disabled title=\"$no_rights\">Install</button>" "$work/closed-hub.html" || fail "the hub page offers Install"
get /api/v1/health "$work/closed-health.json" >/dev/null
grep -qF '"healthy":false,"cli_available":true,"cscli":"no rights","cscli_reason":"cscli may not open' "$work/closed-health.json" ||
    fail "/api/v1/health: $(cat "$work/closed-health.json")"
get /api/v1/stats "$work/closed-stats.json" >/dev/null
grep -qF '"healthy":false' "$work/closed-stats.json" || fail "/api/v1/stats claims healthy: $(cat "$work/closed-stats.json")"

step "/healthz and HEAD, without and with a session"
[[ "$(curl -s -m 5 "$url/healthz")" == ok ]] || fail "/healthz does not answer ok"
[[ "$(curl -s -o /dev/null -m 5 -w '%{http_code}' -I "$url/healthz")" == 200 ]] || fail "HEAD /healthz"
[[ "$(curl -s -o /dev/null -m 5 -w '%{http_code}' -I "$url/login")" == 200 ]] || fail "HEAD /login"
for path in / /decisions /alerts /bouncers /machines /hub /metrics-ui /activity /api/v1/stats /api/v1/health \
    /static/css/app.css "/ip/192.0.2.1"; do
    code=$(curl -s -o "$work/head.body" -m "$RequestTimeoutSeconds" -w '%{http_code}' -I -H "Cookie: $cookie" "$url$path")
    [[ "$code" == 200 ]] || fail "HEAD $path answered $code"
done
! grep -q 'GET /healthz' "$work/closed.log" || fail "/healthz was logged at access_log = errors"
stop_palisor

step "a Local API that does not answer: the hint registers nothing"
sed "s|^crowdsec_api_url = .*|crowdsec_api_url = http://127.0.0.1:$(free_port)|" "$config" >"$work/down.conf"
chgrp palisor "$work/down.conf"
chmod 640 "$work/down.conf"
if out=$(cd / && as_palisor /usr/bin/palisor -config "$work/down.conf" 2>&1); then fail "palisor started without an engine"; fi
[[ "$out" == *"did not answer. Is the engine running"* ]] || fail "no hint for an engine that does not answer: $out"
! grep -qE 'machines add|local_api_credentials' <<<"$out" || fail "the hint names a command that writes credentials: $out"

step "the door open: the service lists, adds and deletes through it"
# The socket unit as systemd would run it: its address, group and mode, one helper a connection
# (the program of the helper unit, as root without a capability), here in a network namespace
# without a network so that hub commands stay offline.
listen=$(unit_value "$socket_unit" ListenStream)
[[ "$listen" == "$door_socket" ]] || fail "the socket unit listens on $listen, not $door_socket"
helper=$(unit_value "$helper_unit" ExecStart)
[[ "$(unit_value "$helper_unit" CapabilityBoundingSet)" == "" ]] || fail "the helper unit keeps capabilities"
unshare -n setpriv --bounding-set=-all --inh-caps=-all \
    systemd-socket-activate --accept --inetd -l "$listen" "$helper" >"$work/door.log" 2>&1 &
door_pid=$!
for ((i = 0; i < ReadyTimeoutSeconds * 4; i++)); do
    [[ -S "$listen" ]] && break
    sleep 0.25
done
[[ -S "$listen" ]] || fail "the door did not open: $(cat "$work/door.log")"
chgrp "$(unit_value "$socket_unit" SocketGroup)" "$listen"
chmod "$(unit_value "$socket_unit" SocketMode)" "$listen"
out=$(as_palisor /usr/bin/palisor -config "$config" -check-config 2>&1) || fail "the check fails: $out"
[[ "$out" != *"no rights"* && "$out" != *"may not"* ]] || fail "the check still warns with the door open: $out"
edit_in_place "$config" "s/^access_log = .*/access_log = all/"
start_service "$work/open.log"
grep -qF "cscli may run the bouncer, machine and hub commands (as the engine's owner)" "$work/open.log" ||
    fail "the start-up does not say cscli may run the owner's commands: $(cat "$work/open.log")"
sign_in
get /api/v1/health "$work/open-health.json" >/dev/null
grep -qF '"healthy":true,"cli_available":true,"cscli":"available"' "$work/open-health.json" ||
    fail "/api/v1/health: $(cat "$work/open-health.json")"

[[ "$(get /bouncers "$work/bouncers.html")" == 200 ]] || fail "the bouncers page failed"
! grep -qF 'engine-down' "$work/bouncers.html" || fail "the bouncers page cannot list: $(grep -A2 engine-down "$work/bouncers.html")"
! grep -qF 'disabled title=' "$work/bouncers.html" || fail "the bouncers page still disables its forms"
csrf=$(page_csrf "$work/bouncers.html")
location=$(post /bouncers/add name=package-bouncer)
[[ "$location" == /bouncers/new\?ticket=* ]] || fail "the bouncer was not added: $location"
get "$location" "$work/bouncer-key.html" >/dev/null
grep -qF 'Bouncer "package-bouncer" registered.' "$work/bouncer-key.html" || fail "the new bouncer's key is not shown"
cscli_json() { (cd / && "$CSCLI_WRAPPER" "$@" -o json); }
cscli_json bouncers list | grep -qF '"name": "package-bouncer"' || fail "the engine does not hold the new bouncer"
[[ "$(post /bouncers/delete name=package-bouncer)" == *"flash=success"* ]] || fail "the bouncer was not deleted"
! cscli_json bouncers list | grep -qF '"name": "package-bouncer"' || fail "the engine still holds the bouncer"

# A machine that registered itself waits for validation: validated, then deleted, on the page.
# The engine's credentials are root's alone meanwhile (as an operator may make them): the service
# learns cscli's own machine through the door, so that it still deletes others and keeps that one.
curl -s -o /dev/null -m 5 -H 'Content-Type: application/json' \
    -d '{"machine_id":"package-agent","password":"package-agent-password"}' "$LAPI_URL/v1/watchers"
chmod 600 "$work/engine/etc/local_api_credentials.yaml"
cscli_login=$(sed -n 's/^login: *//p' "$work/engine/etc/local_api_credentials.yaml")
[[ -n "$cscli_login" ]] || fail "the engine's credentials name no login"
[[ "$(get /machines "$work/machines.html")" == 200 ]] || fail "the machines page failed"
grep -qF 'package-agent' "$work/machines.html" || fail "the machines page does not list the new machine"
grep -qF "$machine" "$work/machines.html" || fail "the machines page does not list Palisor's machine"
! grep -qF 'cannot be told' "$work/machines.html" || fail "the machines page cannot tell cscli's own machine"
csrf=$(page_csrf "$work/machines.html")
[[ "$(post /machines/validate id=package-agent)" == *"flash=success"* ]] || fail "the machine was not validated"
cscli_json machines list | python3 -c '
import json, sys
machines = [m for m in json.load(sys.stdin) if m["machineId"] == "package-agent"]
sys.exit(0 if machines and machines[0]["isValidated"] else 1)' || fail "the engine does not hold the machine validated"
[[ "$(post /machines/delete id=package-agent)" == *"flash=success"* ]] || fail "the machine was not deleted"
! cscli_json machines list | grep -qF '"package-agent"' || fail "the engine still holds the machine"
[[ "$(post /machines/delete "id=$cscli_login")" == *"flash=error"* ]] || fail "cscli's own machine was not refused"
cscli_json machines list | grep -qF "\"$cscli_login\"" || fail "the engine no longer holds cscli's own machine"
! grep -qF "palisor-cscli: client login" "$work/door.log" || fail "the door logged the login read as a change"
chmod 644 "$work/engine/etc/local_api_credentials.yaml"

[[ "$(get "/hub?tab=parsers" "$work/hub.html")" == 200 ]] || fail "the hub page failed"
grep -qF "$HubParser" "$work/hub.html" || fail "the hub page does not list $HubParser"
csrf=$(page_csrf "$work/hub.html")
[[ "$(post /hub/remove kind=parsers tab=parsers "name=$HubParser" confirm=dependents)" == *"flash=success"* ]] ||
    fail "$HubParser was not removed"
! cscli_json parsers list | grep -qF "\"name\": \"$HubParser\"" || fail "the engine still has $HubParser installed"
[[ "$(post /hub/install kind=parsers tab=parsers "name=$HubParser")" == *"flash=success"* ]] ||
    fail "$HubParser was not installed again"
cscli_json parsers list | grep -qF "\"name\": \"$HubParser\"" || fail "the engine does not have $HubParser installed"
# The engine's files keep their owner and modes; the changes were root's, through the helper.
expect_stat "$db" "640 root root"
grep -q "palisor-cscli: cscli bouncers add package-bouncer -o raw for uid $uid" "$work/door.log" ||
    fail "the helper did not log the change: $(cat "$work/door.log")"
grep -qF '"action":"bouncers/add"' /var/log/palisor/audit.log || fail "the audit_log file lacks the change"
stop_palisor
close_door

step "an upgrade keeps the filled-in configuration"
filled=$(md5sum <"$config")
dpkg-deb -R "$deb" "$work/next"
sed -i "s/^Version: .*/Version: ${package_version}+next1/" "$work/next/DEBIAN/control"
echo "# A line the next version's example adds." >>"$work/next/etc/palisor/palisor.conf"
(cd "$work/next" && find etc lib usr -type f -exec md5sum {} +) >"$work/next/DEBIAN/md5sums"
dpkg-deb --root-owner-group -b "$work/next" "$work/next.deb" >/dev/null
# As apt's unattended upgrades do: keep the administrator's file, without asking.
dpkg -i --force-confdef --force-confold "$work/next.deb" </dev/null >"$work/upgrade.out" 2>"$work/upgrade.err" || {
    cat "$work/upgrade.err" >&2
    fail "the upgrade failed"
}
[[ "$(md5sum <"$config")" == "$filled" ]] || fail "the upgrade changed $config"
expect_stat "$config" "640 root palisor"
[[ -f "$config.dpkg-dist" ]] || fail "the new example was not put beside it as $config.dpkg-dist"
! grep -q "the service is not started" "$work/upgrade.err" || fail "the upgrade found the configuration unusable: $(cat "$work/upgrade.err")"
for link in multi-user.target.wants/palisor.service sockets.target.wants/palisor-cscli.socket; do
    [[ ! -e "/etc/systemd/system/$link" ]] || fail "the upgrade enabled $link, which the administrator never enabled"
done

step "removal keeps the configuration, a reinstall takes it up again"
dpkg -r palisor >"$work/remove.out" 2>&1 || {
    cat "$work/remove.out" >&2
    fail "dpkg -r failed"
}
[[ ! -e /usr/bin/palisor && ! -e "$unit" && ! -e "$socket_unit" ]] || fail "dpkg -r left the program or the units"
[[ "$(md5sum <"$config")" == "$filled" ]] || fail "dpkg -r changed $config"
dpkg -i "$work/next.deb" >"$work/reinstall.out" 2>"$work/reinstall.err" || {
    cat "$work/reinstall.err" >&2
    fail "the reinstall failed"
}
[[ "$(md5sum <"$config")" == "$filled" ]] || fail "the reinstall changed $config"
expect_stat "$config" "640 root palisor"
[[ ! -e /etc/systemd/system/palisor.service && ! -e /etc/systemd/system/palisor-cscli.socket ]] ||
    fail "a unit is still masked after the reinstall"

step "purging it"
dpkg -L palisor >"$work/files"
[[ -s /var/log/palisor/audit.log ]] || fail "no audit trail to purge"
dpkg --purge palisor >"$work/purge.out" 2>&1 || {
    cat "$work/purge.out" >&2
    fail "dpkg --purge failed"
}
installed=""
dpkg-query -W -f='${db:Status-Status}' palisor 2>/dev/null | grep -qv '^not-installed$' &&
    fail "dpkg still knows palisor"
while IFS= read -r path; do
    # Directories the package shares with others stay.
    [[ -d "$path" && ! "$path" =~ palisor ]] && continue
    [[ ! -e "$path" ]] || fail "$path is left after purge"
done <"$work/files"
for path in /etc/palisor /var/log/palisor /var/lib/palisor /etc/logrotate.d/palisor "$door_socket"; do
    [[ ! -e "$path" ]] || fail "$path is left after purge: $(ls -la "$path")"
done
left=$(find /etc/systemd /var/lib/systemd/deb-systemd-helper-enabled /var/lib/systemd/deb-systemd-helper-masked \
    -name '*palisor*' 2>/dev/null || true)
[[ -z "$left" ]] || fail "left in systemd's state: $left"
ls /var/lib/dpkg/info/palisor.* >/dev/null 2>&1 && fail "dpkg's info on palisor is left"
getent passwd palisor >/dev/null || fail "the palisor user went with the purge (Debian keeps system users)"

step "passed"
