#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, skipping what is present.
set -euo pipefail
pkgs=(cmake g++ clang make ccache pkg-config iproute2 util-linux
      libboost-dev libboost-system-dev libboost-thread-dev libboost-log-dev
      libboost-filesystem-dev libboost-program-options-dev libboost-regex-dev
      libboost-date-time-dev libboost-iostreams-dev zlib1g-dev libssl-dev
      libgtest-dev libgmock-dev libbenchmark-dev libusb-1.0-0-dev)
missing=()
for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
