#!/usr/bin/env bash
# Shows the runtime host's window on a virtual display and saves a picture of it.
#   scripts/screenshot-host.sh [BUILD_DIR] [OUTPUT.png]
# BUILD_DIR defaults to build; the picture goes to BUILD_DIR/brannock-window.png unless named.
# The host runs from a temporary home whose CTI.ini chooses the simulated exchange with four
# trunks and two extensions; the window saves itself (XVC_SCREENSHOT) once the card is ready
# and the host ends. Needs the packages xvfb and xauth.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/screenshot-common.sh"
screenshot_setup screenshot-host Brannock "${1:-}" ""
output="${2:-$build/brannock-window.png}"
host="$program"

net=""
if command -v python3 >/dev/null; then
  net="[CTI网络配置]
服务器端口=$(free_port SOCK_STREAM)
调试服务UDP端口=$(free_port SOCK_DGRAM)
调试客户端UDP端口=$(free_port SOCK_DGRAM)"
fi

cat > "$home/CTI.ini" <<INI
[板卡配置]
驱动程序=SimExchange
[模拟交换机]
外线数=4
内线数=2
$net
INI

rm -f "$output"
XVC_HOME="$home" XDG_RUNTIME_DIR="$runtime" XVC_SCREENSHOT="$output" \
  timeout 120 xvfb-run -a -s "-screen 0 1280x800x24" "$host"
if [[ ! -s "$output" ]]; then
  echo "screenshot-host: no picture was saved" >&2
  exit 1
fi
echo "$output"
