#!/usr/bin/env bash
# Shows the studio on a virtual display at work and saves two pictures of it.
#   scripts/screenshot-studio.sh [BUILD_DIR]
# BUILD_DIR defaults to build; the pictures go to BUILD_DIR/studio-editor.png (the editor with
# its colouring, a breakpoint and the run line) and BUILD_DIR/studio-debug.png (the debug page
# with the variables of a call held on that breakpoint). The studio's frame compiles a small
# script, simulates it with the real host on the simulated exchange and follows channel 0.
# Needs the packages xvfb and xauth, and a CJK font (fonts-noto-cjk) for the Chinese texts.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/screenshot-common.sh"
screenshot_setup screenshot-studio studio_screens "${1:-}" " (ninja studio_screens)"

cat > "$home/CTI.ini" <<INI
[板卡配置]
驱动程序=SimExchange
[模拟交换机]
外线数=1
内线数=1
控制端口=$(free_port SOCK_STREAM)
[CTI网络配置]
服务器端口=$(free_port SOCK_STREAM)
调试服务UDP端口=$(free_port SOCK_DGRAM)
调试客户端UDP端口=$(free_port SOCK_DGRAM)
[声卡驱动]
虚拟电话UDP端口=$(free_port SOCK_DGRAM)
使用空设备=1
INI

rm -f "$build/studio-editor.png" "$build/studio-debug.png"
XVC_HOME="$home" XDG_RUNTIME_DIR="$runtime" XVC_MODULE_PATH="$build/bin" \
  timeout 180 xvfb-run -a -s "-screen 0 1280x900x24" "$program" "$build"
for picture in studio-editor.png studio-debug.png; do
  if [[ ! -s "$build/$picture" ]]; then
    echo "screenshot-studio: $picture was not saved" >&2
    exit 1
  fi
  echo "$build/$picture"
done
