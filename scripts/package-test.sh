#!/usr/bin/env bash
# The Debian package end to end, on this machine: builds the .deb from the release build (cpack),
# installs it, checks its files, its user, the modes, the unit (systemd-analyze verify),
# `palisor -version` and `-check-config` on the shipped file; fills the configuration in with
# palisor-setup against a private engine (scripts/engine.sh), checks it again, runs the installed
# program as the palisor user and signs in over HTTP on loopback; upgrades over the filled-in
# file, removes and reinstalls (the file must stay as it is throughout); then purges the package
# and checks that nothing is left but the palisor user, which Debian keeps.
#   scripts/package-test.sh
# Needs root (it installs a package and creates a system user), dpkg's tools and the engine. It
# skips, saying why, without any of them, and when a palisor package or /etc/palisor is on the
# machine already. A user it created is deleted at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

ReadyTimeoutSeconds=20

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
for tool in dpkg dpkg-deb dpkg-shlibdeps cpack runuser setpriv curl adduser deluser; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup.sh package)"
done
command -v crowdsec >/dev/null && command -v cscli >/dev/null ||
    skip "crowdsec is not installed (scripts/setup.sh engine)"
if dpkg-query -W -f='${db:Status-Status}' palisor 2>/dev/null | grep -qv '^not-installed$'; then
    skip "a palisor package is on this machine already; it is left alone"
fi
[[ ! -e /etc/palisor ]] || skip "/etc/palisor exists already; it is left alone"

work="$repo/build/package-test"
rm -rf "$work"
mkdir -p "$work"
user_existed=""
getent passwd palisor >/dev/null && user_existed=1
palisor_pid=""
installed=""

cleanup() {
    local status=$?
    trap - EXIT
    if [[ -n "$palisor_pid" ]]; then
        kill -TERM "$palisor_pid" 2>/dev/null || true
        wait "$palisor_pid" 2>/dev/null || true
    fi
    [[ -n "$installed" ]] && dpkg --purge palisor >/dev/null 2>&1 || true
    if [[ -z "$user_existed" ]] && getent passwd palisor >/dev/null; then
        deluser --system --quiet palisor >/dev/null 2>&1 || true
    fi
    "$repo/scripts/engine.sh" stop "$work/engine" >/dev/null 2>&1 || true
    exit "$status"
}
trap cleanup EXIT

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
config=/etc/palisor/palisor.conf
as_palisor() { runuser -u palisor -- env CONFIG_FILE="$config" "$@"; }

step "building the package from the release build"
if [[ ! -x build/release/palisor ]]; then
    cmake --preset release >/dev/null
    cmake --build --preset release -j "$(nproc)"
fi
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/release/CMakeCache.txt)
deb="build/release/package/palisor_${version}_$(dpkg --print-architecture).deb"
rm -f "$deb"
cpack --config build/release/CPackConfig.cmake >"$work/cpack.log" 2>&1 || {
    tail -n 30 "$work/cpack.log" >&2
    fail "cpack failed"
}
[[ -f "$deb" ]] || fail "no $deb"

step "checking the package's metadata"
depends=$(dpkg-deb -f "$deb" Depends)
# The package names alone, one a line.
dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/[ (].*//' >"$work/depends"
for name in adduser libc6 libcurl4 libssl3 libcrypt1 libstdc++6 libboost-url1.81.0; do
    grep -qxF "$name" "$work/depends" || fail "Depends lacks $name: $depends"
done
! grep -q -- '-dev$' "$work/depends" || fail "Depends names a development package: $depends"
[[ "$(dpkg-deb -I "$deb" conffiles)" == "$config" ]] || fail "the conffile is not $config"
dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }' >"$work/contents"
for entry in "-rwxr-xr-x root/root ./usr/bin/palisor" "-rwxr-xr-x root/root ./usr/sbin/palisor-setup" \
    "-rw-r--r-- root/root ./usr/lib/systemd/system/palisor.service" \
    "-rw------- root/root ./etc/palisor/palisor.conf" \
    "-rw-r--r-- root/root ./usr/share/doc/palisor/palisor.conf.example" \
    "-rw-r--r-- root/root ./usr/share/doc/palisor/nginx.conf.example" \
    "-rw-r--r-- root/root ./usr/share/doc/palisor/README.md"; do
    grep -qxF -- "$entry" "$work/contents" || fail "the package lacks '$entry'"
done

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
[[ ! -e /etc/systemd/system/multi-user.target.wants/palisor.service ]] ||
    fail "the service is enabled with an unfilled configuration"

step "checking the files, the user and the modes"
IFS=: read -r _ _ uid _ _ home shell < <(getent passwd palisor) || fail "no palisor user"
((uid < 1000)) || fail "palisor is not a system user (uid $uid)"
[[ "$home" == /nonexistent && "$shell" == /usr/sbin/nologin ]] || fail "palisor's home/shell: $home $shell"
getent group palisor >/dev/null || fail "no palisor group"
expect_stat /etc/palisor "750 root palisor"
expect_stat "$config" "600 palisor palisor"
expect_stat /usr/bin/palisor "755 root root"
expect_stat /usr/sbin/palisor-setup "755 root root"
cmp -s "$config" /usr/share/doc/palisor/palisor.conf.example || fail "$config is not the example"
unit=/usr/lib/systemd/system/palisor.service
grep -qx 'ExecStart=/usr/bin/palisor' "$unit" || fail "the unit does not run /usr/bin/palisor"
if command -v systemd-analyze >/dev/null; then
    verify=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify: $verify"
    [[ -z "$verify" ]] || fail "systemd-analyze verify complains: $verify"
else
    echo "   (systemd-analyze is not installed: the unit is not verified)"
fi
/usr/bin/palisor -version | grep -qE "^palisor $version \(commit [^ ,]+, Release build\)$" ||
    fail "palisor -version: $(/usr/bin/palisor -version)"

step "-check-config on the shipped file"
if out=$(as_palisor /usr/bin/palisor -check-config 2>&1); then fail "the unfilled file passes the check: $out"; fi
[[ "$out" == *"configuration error: crowdsec_api_login is required in $config"* ]] || fail "check-config said: $out"
if out=$(CONFIG_FILE=/usr/share/doc/palisor/palisor.conf.example /usr/bin/palisor -check-config 2>&1); then
    fail "the example passes the check: $out"
fi

step "palisor-setup against a private engine"
"$repo/scripts/engine.sh" start "$work/engine" --watch $$ >"$work/engine.log" 2>&1 || {
    cat "$work/engine.log" >&2
    fail "the engine did not start"
}
# shellcheck disable=SC1091
. "$work/engine/engine.env"
machine=palisor-package-test
palisor-setup -cscli "$CSCLI_WRAPPER" -machine "$machine" >"$work/setup.out" 2>"$work/setup.err" || {
    cat "$work/setup.err" >&2
    fail "palisor-setup failed"
}
password=$(sed -n 's/^  Password  *//p' "$work/setup.out")
[[ "$password" =~ ^[0-9a-f]{32}$ ]] || fail "palisor-setup printed no password: $(cat "$work/setup.out")"
expect_stat "$config" "600 palisor palisor"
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

step "-check-config on the filled-in file"
out=$(as_palisor /usr/bin/palisor -check-config 2>&1) || fail "the filled-in file fails the check: $out"
[[ "$out" == *"configuration $config is valid"* ]] || fail "check-config said: $out"

step "the installed program as the palisor user, signing in on loopback"
port=$(free_port)
edit_in_place "$config" "s/^port = .*/port = 127.0.0.1:$port/"
expect_stat "$config" "600 palisor palisor"
(cd / && exec setpriv --reuid=palisor --regid=palisor --init-groups --inh-caps=-all \
    env -i PATH=/usr/bin:/bin CONFIG_FILE="$config" /usr/bin/palisor) >"$work/palisor.log" 2>&1 &
palisor_pid=$!
url="http://127.0.0.1:$port"
ready=""
for ((i = 0; i < ReadyTimeoutSeconds * 4; i++)); do
    kill -0 "$palisor_pid" 2>/dev/null || break
    if [[ "$(curl -s -o /dev/null -m 2 -w '%{http_code}' "$url/login" || true)" == 200 ]]; then
        ready=1
        break
    fi
    sleep 0.25
done
[[ -n "$ready" ]] || fail "the installed palisor did not serve: $(tail -n 20 "$work/palisor.log")"
[[ "$(ps -o user= -p "$palisor_pid")" == palisor ]] || fail "palisor does not run as the palisor user"
grep -q "authenticated with CrowdSec LAPI" "$work/palisor.log" || fail "no sign-in at the Local API"
curl -s -o /dev/null -D "$work/login.head" -m 5 --data-urlencode username=admin \
    --data-urlencode "password=$password" "$url/login"
grep -qi '^location: /' "$work/login.head" || fail "the sign-in did not redirect: $(cat "$work/login.head")"
cookie=$(sed -n 's/^[Ss]et-[Cc]ookie: \(cs_session=[^;]*\).*/\1/p' "$work/login.head" | tr -d '\r')
[[ -n "$cookie" ]] || fail "the sign-in set no session cookie"
code=$(curl -s -o "$work/dashboard.html" -m 15 -w '%{http_code}' -H "Cookie: $cookie" "$url/")
[[ "$code" == 200 ]] || fail "the dashboard answered $code after sign-in"
wrong=$(curl -s -m 5 --data-urlencode username=admin --data-urlencode "password=x$password" "$url/login")
[[ "$wrong" == *"Invalid credentials."* ]] || fail "a wrong password was not refused"
kill -TERM "$palisor_pid"
wait "$palisor_pid" 2>/dev/null || true
palisor_pid=""

step "an upgrade keeps the filled-in configuration"
filled=$(md5sum <"$config")
dpkg-deb -R "$deb" "$work/next"
sed -i "s/^Version: .*/Version: ${version}+next1/" "$work/next/DEBIAN/control"
echo "# A line the next version's example adds." >>"$work/next/etc/palisor/palisor.conf"
(cd "$work/next" && find etc usr -type f -exec md5sum {} +) >"$work/next/DEBIAN/md5sums"
dpkg-deb --root-owner-group -b "$work/next" "$work/next.deb" >/dev/null
# As apt's unattended upgrades do: keep the administrator's file, without asking.
dpkg -i --force-confdef --force-confold "$work/next.deb" </dev/null >"$work/upgrade.out" 2>"$work/upgrade.err" || {
    cat "$work/upgrade.err" >&2
    fail "the upgrade failed"
}
[[ "$(md5sum <"$config")" == "$filled" ]] || fail "the upgrade changed $config"
expect_stat "$config" "600 palisor palisor"
[[ -f "$config.dpkg-dist" ]] || fail "the new example was not put beside it as $config.dpkg-dist"
! grep -q "the service is not started" "$work/upgrade.err" || fail "the upgrade found the configuration unusable"
[[ ! -e /etc/systemd/system/multi-user.target.wants/palisor.service ]] ||
    fail "the upgrade enabled a service the administrator never enabled"

step "removal keeps the configuration, a reinstall takes it up again"
dpkg -r palisor >"$work/remove.out" 2>&1 || {
    cat "$work/remove.out" >&2
    fail "dpkg -r failed"
}
[[ ! -e /usr/bin/palisor && ! -e "$unit" ]] || fail "dpkg -r left the program or the unit"
[[ "$(md5sum <"$config")" == "$filled" ]] || fail "dpkg -r changed $config"
dpkg -i "$work/next.deb" >"$work/reinstall.out" 2>"$work/reinstall.err" || {
    cat "$work/reinstall.err" >&2
    fail "the reinstall failed"
}
[[ "$(md5sum <"$config")" == "$filled" ]] || fail "the reinstall changed $config"
expect_stat "$config" "600 palisor palisor"
[[ ! -e /etc/systemd/system/palisor.service ]] || fail "the unit is still masked after the reinstall"

step "purging it"
dpkg -L palisor >"$work/files"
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
[[ ! -e /etc/palisor ]] || fail "/etc/palisor is left after purge: $(ls -la /etc/palisor)"
left=$(find /etc/systemd /var/lib/systemd/deb-systemd-helper-enabled /var/lib/systemd/deb-systemd-helper-masked \
    -name '*palisor*' 2>/dev/null || true)
[[ -z "$left" ]] || fail "left in systemd's state: $left"
ls /var/lib/dpkg/info/palisor.* >/dev/null 2>&1 && fail "dpkg's info on palisor is left"
getent passwd palisor >/dev/null || fail "the palisor user went with the purge (Debian keeps system users)"

step "passed"
