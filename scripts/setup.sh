#!/usr/bin/env bash
# Installs the Debian packages Palisor needs. Quick when everything is present: dpkg is asked
# first and apt-get runs only for what is missing.
#   scripts/setup.sh            build and unit-test packages
#   scripts/setup.sh engine     ... plus Debian's crowdsec and crowdsec-custom-bouncer (installed
#                               offline, their system services stopped) and python3 for the log
#                               fixtures
#   scripts/setup.sh browser    ... plus chromium and Node.js for the browser tests
#   scripts/setup.sh package    ... plus what the package test needs (dpkg-shlibdeps, adduser,
#                               systemd-analyze and systemd-socket-activate, lintian,
#                               hardening-check from devscripts, logrotate, man)
#   scripts/setup.sh proxy      ... plus nginx and openssl for the reverse-proxy test (the
#                               system's nginx service stopped)
#   scripts/setup.sh all        everything
set -euo pipefail

build_packages=(build-essential cmake g++ clang libclang-rt-14-dev pkg-config git
  libboost1.81-dev libboost-url1.81-dev libcurl4-openssl-dev libsimdjson-dev libssl-dev libcrypt-dev libfmt-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev clang-format clang-tidy wrk curl procps iproute2)
engine_packages=(crowdsec crowdsec-custom-bouncer python3)
browser_packages=(chromium)
package_packages=(dpkg-dev adduser systemd lintian devscripts logrotate man-db)
proxy_packages=(nginx openssl)

wanted=("${build_packages[@]}")
for group in "$@"; do
  case "$group" in
    engine) wanted+=("${engine_packages[@]}") ;;
    browser) wanted+=("${browser_packages[@]}") ;;
    package) wanted+=("${package_packages[@]}") ;;
    proxy) wanted+=("${proxy_packages[@]}") ;;
    all) wanted+=("${engine_packages[@]}" "${browser_packages[@]}" "${package_packages[@]}" "${proxy_packages[@]}") ;;
    build) ;;
    *) echo "setup.sh: unknown group '$group' (engine, browser, package, proxy, all)" >&2; exit 2 ;;
  esac
done

# Node.js may come from elsewhere than Debian (it brings its own npm); only install it when absent.
if printf '%s\n' "${wanted[@]}" | grep -qx chromium && ! command -v npm >/dev/null 2>&1; then
  wanted+=(nodejs npm)
fi

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then sudo="sudo"; else
    echo "setup.sh: missing packages (${missing[*]}) and not root; install them and rerun" >&2; exit 1
  fi
fi

for p in "${missing[@]}"; do
  if [ "$p" = crowdsec ]; then
    # The package's post-install step registers with the central API, which needs the network.
    # A non-empty credentials file makes it skip that; the engine then runs Local API only.
    $sudo mkdir -p /etc/crowdsec
    if [ ! -s /etc/crowdsec/online_api_credentials.yaml ]; then
      echo "# offline: no central API" | $sudo tee /etc/crowdsec/online_api_credentials.yaml >/dev/null
    fi
  fi
done

export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
if printf '%s\n' "${missing[@]}" | grep -qx crowdsec; then
  # Debian starts the service on install; the project runs its own engine on a port of its own.
  $sudo systemctl stop crowdsec >/dev/null 2>&1 || true
  $sudo pkill -x crowdsec >/dev/null 2>&1 || true
fi
if printf '%s\n' "${missing[@]}" | grep -qx crowdsec-custom-bouncer; then
  # Its service runs a no-op script against the system's engine; the tests run their own bouncer.
  $sudo systemctl disable --now crowdsec-custom-bouncer >/dev/null 2>&1 || true
fi
if printf '%s\n' "${missing[@]}" | grep -qx nginx; then
  # Debian starts it on port 80; the proxy test runs an nginx of its own on free loopback ports.
  $sudo systemctl disable --now nginx >/dev/null 2>&1 || $sudo service nginx stop >/dev/null 2>&1 || true
fi
