#!/usr/bin/env bash
# A caller transferred to a human agent, end to end: the runtime host without a window runs
# examples/transfer.xvc on the simulated exchange; the agent-queue simulator (agentq) connects
# to the host's agent server and hands out extensions 0 and 1 in turn; this script plays the
# callers and the agents through the exchange's control socket.
#
#   first call   extension 0 rings, its agent picks up, talks, and hangs up   -> result 1
#   second call  extension 1 rings, its agent picks up; the queue sends the agent's command
#                3 with the data OK ("由座席返回命令:3,数据:OK" in the debug lines)  -> result 1
#
# Usage: examples/transfer_demo.sh [BUILD_DIR]   (default: build; the programs must be built:
#        Brannock Halyard SimExchange Dovetail agentq)
set -euo pipefail
cd "$(dirname "$0")/.."
bin="$(cd "${1:-build}" && pwd)/bin"
for program in Brannock agentq; do
  [[ -x "$bin/$program" ]] || { echo "missing $bin/$program: build it first" >&2; exit 1; }
done

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
agent_port=$(free_port)
control_port=$(free_port)

home=$(mktemp -d /tmp/xvc-transfer-XXXXXX)
chmod 700 "$home"
cleanup() {
  [[ -n "${queue:-}" ]] && kill "$queue" 2>/dev/null || true
  [[ -n "${host:-}" ]] && kill "$host" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT
cp examples/transfer.xvc "$home/"
mkdir -p "$home/voc"
if [[ -f "$bin/../examples/voc/wait.vox" ]]; then
  cp "$bin/../examples/voc/wait.vox" "$home/voc/"  # the waiting voice the build made
else
  head -c 16000 /dev/zero | tr '\0' '\325' > "$home/voc/wait.vox"  # two seconds of A-law silence
fi
cat > "$home/CTI.ini" <<INI
[板卡配置]
驱动程序=SimExchange
[模拟交换机]
外线数=2
内线数=2
控制端口=$control_port
[CTI网络配置]
服务器端口=$agent_port
排队服务器IP=127.0.0.1
调试服务UDP端口=$(free_port)
调试客户端UDP端口=$(free_port)
[启动文件]
文件=$home/transfer.xvc
INI
export XVC_HOME="$home" XDG_RUNTIME_DIR="$home" QT_QPA_PLATFORM=offscreen

# Output of both programs goes to one log that this script watches and shows.
log="$home/demo.log"
: > "$log"
tail -f "$log" &
tail_pid=$!
trap 'kill $tail_pid 2>/dev/null || true; cleanup' EXIT

wait_for() {  # wait_for TEXT [SECONDS]
  for _ in $(seq $((${2:-10} * 10))); do
    grep -qF -- "$1" "$log" && return 0
    sleep 0.1
  done
  echo "== gave up waiting for: $1" >&2
  exit 1
}

echo "== host: Brannock --headless (script $home/transfer.xvc)"
"$bin/Brannock" --headless 1 < /dev/null >> "$log" 2>&1 &
host=$!
wait_for "初始化完成"

echo "== queue: agentq on port $agent_port, extensions 0 and 1"
mkfifo "$home/cues"
"$bin/agentq" --port "$agent_port" --extensions 0=1001,1=1002 < "$home/cues" 2>&1 | sed -u 's/^/[agentq] /' >> "$log" &
queue=$!
exec 4> "$home/cues"  # keeps the queue's input open for the cues below
wait_for "[agentq] connected to"

exec 3<> "/dev/tcp/127.0.0.1/$control_port"
exchange() {  # one line to the simulated exchange, one reply back
  echo "$1" >&3
  read -r reply <&3
  echo "[exchange] $1 -> $reply" >> "$log"
}
wait_for "主机状态: 服务中"  # the start-up script loads half a second after the card is ready

echo "== first call: extension 0 answers, talks, hangs up"
exchange "call 0 13800000001 95500"
wait_for "[agentq] go-ahead trunk=0"
sleep 0.5
exchange "offhook 0"
wait_for "[agentq] connected trunk=0 user=0"
sleep 2
exchange "onhook 0"
wait_for "座席通话结束"

echo "== second call: extension 1 answers; the agent returns command 3 with OK"
exchange "call 1 13800000002 95500"
wait_for "[agentq] go-ahead trunk=1"
exchange "offhook 1"
wait_for "[agentq] connected trunk=1 user=1"
sleep 1
echo "command 1 3 OK" >&4
wait_for "由座席返回命令:3,数据:OK"
wait_for "座席返回命令 3"
exchange "onhook 1"

echo "== recordings in AgintVox:"
ls -l "$home/AgintVox" >> "$log"
sleep 0.5
echo "== done"
