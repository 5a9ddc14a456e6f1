#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test, benchmark and fuzz.
# Idempotent: a second run installs nothing new and takes about a second.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache git
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libasio-dev
  unixodbc unixodbc-dev libsqliteodbc odbc-postgresql postgresql sqlite3 libsqlite3-dev lcov
  libasound2-dev libsamplerate0-dev
  sox libsox-fmt-all espeak-ng libespeak-ng-dev python3-websockets
  lua5.4
  xvfb xauth fonts-noto-cjk
  clang libclang-rt-14-dev
  libre-dev librem-dev libspandsp-dev sip-tester baresip-core
  kamailio prometheus-cpp-dev curl
  sipvicious iproute2 openssl libssl-dev systemd
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get -o DPkg::Lock::Timeout=300 update -qq
$SUDO apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends "${missing[@]}"
echo "setup: installed ${missing[*]}"
