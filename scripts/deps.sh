#!/usr/bin/env bash
# Installs the Debian packages the build needs, when some are missing.
set -euo pipefail
packages=(cmake make g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          liblog4cxx-dev libsqlite3-dev libexpat1-dev zlib1g-dev libssl-dev duktape-dev clang lld tzdata
          capnproto libcapnp-dev libgtkmm-3.0-dev xvfb xauth fonts-dejavu-core dbus-daemon
          libayatana-appindicator3-dev libnotify-dev libxcb-screensaver0-dev libxtst-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
