#!/usr/bin/env bash
# Installs the Debian packages the project needs. Idempotent: packages already
# present are left alone, and apt is not touched at all when nothing is missing.
#
#   install-deps.sh             everything: building, running, every test, the
#                               lab, the browsers, fuzzing and the benchmarks
#   install-deps.sh --runtime   only what building and running the helper needs
#   install-deps.sh --lab-demo  the runtime and what tools/lab-demo.sh needs: the
#                               lab's namespaces, dropbear, a keyring, Python
set -euo pipefail

# Boost.JSON is compiled into the helper from its headers (libboost1.81-dev).
runtime=(
  g++ cmake make pkg-config
  libboost1.81-dev libssh-dev libsecret-1-dev libsystemd-dev
)

# The demo's lab (tests/lab/labkit): namespaces joined by a veth pair, dropbear
# as the router's SSH server (its keys, their fingerprints, a hashed password),
# wget on the "router", a private session bus with an unlocked keyring, the dev
# panel's Python server, and curl for the commands it suggests.
lab_demo=(
  "${runtime[@]}"
  iproute2 util-linux procps dropbear-bin openssh-client openssl wget
  gnome-keyring dbus dbus-daemon dbus-bin python3 curl
)

packages=(
  "${runtime[@]}"
  # tests
  git libgtest-dev libgmock-dev
  # a compiler cache that fresh clones on the same machine reuse (CMakeLists.txt)
  ccache
  # keyring tests: a private Secret Service on a private session bus
  gnome-keyring libsecret-tools dbus dbus-daemon dbus-bin
  # the network-namespace lab: a router's SSH server and the tools around it
  iproute2 dropbear-bin openssh-client openssl sshpass util-linux procps
  python3 curl wget busybox
  # the lab's recording SSH server (a host that logs every password offered to it)
  python3-paramiko
  # the check of every recorded reply and event against docs/api/openapi.json
  python3-jsonschema
  # the lab's second kind of router: OpenSSH's server, run by the lab inside its
  # router namespace only (see below: its service never starts on this machine)
  openssh-server
  # the .deb: cpack's runtime-library detection and the hardening flags
  # (dpkg-shlibdeps, dpkg-buildflags, file), the maintainer scripts
  # (dh_installsystemduser, dh_installdeb; init-system-helpers' deb-systemd-*),
  # the autostart entry's validator, the package review and the unit's checks
  dpkg-dev file debhelper init-system-helpers desktop-file-utils lintian systemd groff-base
  # the browser end-to-end test: Debian's Chromium (driven by playwright-core
  # from npm, never a downloaded browser) and a font for its screenshots
  chromium fonts-dejavu-core
  # ... and Debian's Firefox ESR (driven over WebDriver BiDi by puppeteer-core
  # from npm), with certutil to trust the test's CA in both browsers' profiles
  firefox-esr libnss3-tools
  # the .rpm beside the .deb: rpmbuild for CPack
  rpm
  # fuzzing (fuzz/run.sh): libFuzzer; clang 14-16 cannot compile libstdc++ 12's <expected>
  clang-19 libclang-rt-19-dev
  # the format check (.clang-format); the test command's second compiler is clang-19 above
  clang-format-14
  # fuzzing: llvm-symbolizer, for sanitizer reports with file and line
  llvm-19
  # benchmarks (bench/): a keep-alive load generator, and a fixed reply from
  # a stock web server to compare the health endpoint's throughput with
  wrk nginx-light
)
# Node.js and npm for the browser test, unless the machine already has them
# (an image with its own Node.js build has npm inside it).
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

if [ "${1:-}" = --runtime ]; then
  packages=("${runtime[@]}")
elif [ "${1:-}" = --lab-demo ]; then
  packages=("${lab_demo[@]}")
elif [ $# -gt 0 ]; then
  echo "usage: install-deps.sh [--runtime | --lab-demo]" >&2
  exit 2
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# No package's service may start on this machine while installing (openssh-server
# would listen on port 22 of every interface): a policy that refuses every start,
# present only for the install unless the machine had one already.
policy=/usr/sbin/policy-rc.d
own_policy=
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  own_policy=1
fi
trap '[ -z "$own_policy" ] || $SUDO rm -f "$policy"' EXIT
# And never later, at a boot or by hand: the service's own switch.
$SUDO mkdir -p /etc/ssh
$SUDO touch /etc/ssh/sshd_not_to_be_run
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
