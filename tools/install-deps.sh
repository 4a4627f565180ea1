#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need; only what is missing.
set -euo pipefail

PACKAGES=(
  build-essential g++ g++-multilib cmake ninja-build pkg-config
  clang libclang-rt-14-dev
  libsqlite3-dev libndpi-dev zlib1g-dev libssl-dev libmicrohttpd-dev libpugixml-dev
  nlohmann-json3-dev libkainjow-mustache-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev libpcap-dev libxml2-utils python3-aiosmtpd openssl
  iproute2 iputils-ping netcat-openbsd ethtool iperf3
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
