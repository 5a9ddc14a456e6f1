#!/usr/bin/env bash
# Sets up the machine, builds the system and runs its main job on the embedded defaults: the
# runtime host, without a window, on the example call flow, with the sound-card driver on its
# timed null device; the virtual telephone places a call, presses keys and the script answers,
# reads out a balance and hangs up. Everything the host does is printed as it happens.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2

home=$(mktemp -d /tmp/xvc-demo-XXXXXX)
trap 'kill "$host" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$home"' EXIT
cp -r examples/SysVox examples/lib examples/demo.xvc "$home/"
cp -r build/examples/voc "$home/"  # the menu, transfer and goodbye prompts the build made
cat > "$home/CTI.ini" <<INI
[板卡配置]
驱动程序=Gavotte
[声卡驱动]
虚拟电话UDP端口=5800
使用空设备=1
显示动作=1
[启动文件]
文件=$home/demo.xvc
INI
export XVC_HOME="$home" XDG_RUNTIME_DIR="$home" QT_QPA_PLATFORM=offscreen

echo "== host: Brannock --headless (script $home/demo.xvc)"
build/bin/Brannock --headless 1 &
host=$!
sleep 2
echo "== phone: Wicket calls 95500, presses 1 and #, waits for the script"
printf 'call 95500 8101\nwait 2\nkeys 1#\nwait 14\nhangup\n' > "$home/call.txt"
build/bin/Wicket --port 5800 --script "$home/call.txt" || true
sleep 1
echo "== done"
