#!/usr/bin/env bash
# Sets up, builds and runs the example call flow on real SIP: the runtime host, without a
# window, with the SIP driver (Trellis) on 127.0.0.1; sipp calls it, listens to the menu,
# presses 1 (the balance is read out) and is hung up by the flow. The host's channel rows are
# printed as they change, then the SIP messages of the call.
#
#   bash scripts/run-sip.sh [SIP_PORT]      (default 5060)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2

port=${1:-5060}
home=$(mktemp -d /tmp/xvc-sip-demo-XXXXXX)
trap 'kill "$host" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$home"' EXIT
cp -r examples/SysVox examples/lib examples/demo.xvc "$home/"
cat > "$home/CTI.ini" <<INI
[板卡配置]
驱动程序=Trellis
[SIP驱动]
本机地址=127.0.0.1
SIP端口=$port
通道数=4
应答延时毫秒=500
按键方式=rfc4733,info
[启动文件]
文件=$home/demo.xvc
INI
export XVC_HOME="$home" XDG_RUNTIME_DIR="$home" QT_QPA_PLATFORM=offscreen

echo "== host: Brannock --headless with the SIP driver on 127.0.0.1:$port (script $home/demo.xvc)"
build/bin/Brannock --headless 1 &
host=$!
sleep 2
echo "== caller: sipp calls 95500, presses 1 after 3 s and waits for the flow to hang up"
sipp -sf drivers/sip/scenarios/uac_menu_caller.xml -i 127.0.0.1 -p $((port + 2)) -mp $((port + 4)) -m 1 -nostdin -timeout 60s \
  -key called 95500 -key key 1 -d 3000 -trace_msg -message_file "$home/sip.log" \
  "127.0.0.1:$port" >/dev/null 2>&1 && result=ok || result=failed
sleep 1
echo "== SIP messages of the call (sipp's view)"
grep -E '^(INVITE|ACK|INFO|BYE|CANCEL) sip|^SIP/2.0 [0-9]' "$home/sip.log" | sed 's/^/   /' || true
echo "== call $result"
[ "$result" = ok ]
