#!/usr/bin/env bash
# Runs an IVR site on one machine, for demonstrations and tests: N headless hosts (Brannock with
# the SIP driver Trellis), each on its own SIP port and RTP port range, all running the site
# example flow (examples/site.xvc) against one PostgreSQL database, and Kamailio in front of
# them (deploy/kamailio.cfg) spreading the calls round robin.
#
#   deploy/site.sh start STATE --db CONN [options]   start the site; its files go into STATE
#   deploy/site.sh stop STATE                        stop Kamailio and every host (calls in
#                                                    progress are hung up)
#   deploy/site.sh reload STATE [--flow FILE]        every host in turn loads its flow again
#                                                    (SIGHUP), each once the one before has; with
#                                                    --flow, FILE replaces each host's flow first.
#                                                    Stops at a host that cannot load it
#   deploy/site.sh drain STATE K                     host K (1-based) takes no new calls (the
#                                                    balancer moves them to the others), ends once
#                                                    its calls have (SIGTERM); waits for that
#   deploy/site.sh start-host STATE K                start host K again (after a drain or a kill)
#   deploy/site.sh kill-host STATE K                 kill host K at once, as a crash
#   deploy/site.sh status STATE                      the processes and their ports
#
# Options of start:
#   --db CONN            ODBC connection text of the site database, e.g.
#                        "DRIVER=PostgreSQL ANSI;Server=10.0.0.5;Port=5432;Database=ivr;UID=ivr;"
#                        (a PWD=... in it goes only into the hosts' odbc.ini files, mode 600).
#                        The table of deploy/site.sql is created in it when missing.
#   --hosts N            hosts to start (default 2)
#   --address A          address everything listens on (default 127.0.0.1)
#   --front-port P       Kamailio's SIP port, where callers call (default 5060)
#   --first-port B       host K uses B+10(K-1) for SIP, +2 and +3 for the debug link, +4 for
#                        its agent server and +5 for its metrics (default 5100)
#   --first-rtp-port R   host K uses RTP ports R+1000(K-1) to R+1000(K-1)+999 (default 20000)
#   --trunks T           channels of each host, 1..360 (default 60)
#   --metrics            serve each host's Prometheus metrics (GET http://A:B+10(K-1)+5/metrics)
#   --probe-interval S   seconds between Kamailio's probes of each host (default 2)
#   --bin DIR            folder of Brannock (default: build/bin of this checkout when built,
#                        else the installation's bin, else the one on PATH)
#   --prompts DIR        folder of the example prompts (default: build/examples/voc, else
#                        share/xvc/voc of the installation)
#   --no-balancer        start the hosts alone, without Kamailio (callers call a host's port)
#
# STATE/hostK holds each host's application folder (CTI.ini, odbc.ini, the flow, its log
# host.log, and exit-status once it has ended); STATE/kamailio.log is the balancer's log, with one "xvc-dispatch" line per call.
# With a balancer, each host takes calls from the balancer's address only (允许来源 of its
# [SIP驱动]), and STATE/route-secret (mode 600, kept across starts) keys the balancer's route
# stamps. The files the site writes (logs, CTI.ini) are for its user and group only.
set -euo pipefail
umask 027

here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"

die() { echo "site: $*" >&2; exit 1; }

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 2; }

action=${1:-}
state=${2:-}
[ -n "$action" ] && [ -n "$state" ] || usage
shift 2

# The value of KEY in an ODBC connection text (keys compared without case).
conn_value() {
  local conn=$1 key=$2 part k
  IFS=';' read -ra parts <<<"$conn"
  for part in "${parts[@]}"; do
    k="${part%%=*}"
    if [ "${k,,}" = "${key,,}" ]; then
      echo "${part#*=}"
      return
    fi
  done
}

start_site() {
  local db="" hosts=2 address=127.0.0.1 front=5060 first=5100 rtp=20000 trunks=60 metrics=0
  local probe=2 bin="" prompts="" balancer=1
  while [ $# -gt 0 ]; do
    case "$1" in
      --db) db=$2; shift 2 ;;
      --hosts) hosts=$2; shift 2 ;;
      --address) address=$2; shift 2 ;;
      --front-port) front=$2; shift 2 ;;
      --first-port) first=$2; shift 2 ;;
      --first-rtp-port) rtp=$2; shift 2 ;;
      --trunks) trunks=$2; shift 2 ;;
      --metrics) metrics=1; shift ;;
      --probe-interval) probe=$2; shift 2 ;;
      --bin) bin=$2; shift 2 ;;
      --prompts) prompts=$2; shift 2 ;;
      --no-balancer) balancer=0; shift ;;
      *) die "unknown option $1 (see $0 without arguments)" ;;
    esac
  done
  [ -n "$db" ] || die "--db CONN is needed: the ODBC connection text of the site's PostgreSQL database"
  [[ "$hosts" =~ ^[0-9]+$ ]] && [ "$hosts" -ge 1 ] && [ "$hosts" -le 20 ] || die "--hosts must be 1..20"
  [[ "$trunks" =~ ^[0-9]+$ ]] && [ "$trunks" -ge 1 ] && [ "$trunks" -le 360 ] || die "--trunks must be 1..360"
  [ "$balancer" = 0 ] || command -v kamailio >/dev/null || die "kamailio is not installed (Debian package kamailio)"

  # A checkout with its build, or the installed tree (this script in PREFIX/share/xvc/deploy).
  if [ -z "$bin" ]; then
    for bin in "$root/build/bin" "$root/../../bin" "$(dirname "$(command -v Brannock || echo /nonexistent/x)")"; do
      [ -x "$bin/Brannock" ] && break
    done
  fi
  [ -x "$bin/Brannock" ] || die "no Brannock in $bin (build the project, or pass --bin)"
  if [ -z "$prompts" ]; then
    for prompts in "$root/build/examples/voc" "$root/voc"; do
      [ -f "$prompts/site.vox" ] && break
    done
  fi
  [ -f "$prompts/site.vox" ] || die "no site.vox in $prompts (the build makes it: target example_prompts)"
  local examples
  for examples in "$root/examples" "$root"; do
    [ -f "$examples/site.xvc" ] && break
  done
  [ -f "$examples/site.xvc" ] || die "no site.xvc found in $root/examples or $root"

  mkdir -p "$state"
  state="$(cd "$state" && pwd)"
  [ -f "$state/kamailio.pid" ] && die "$state already holds a running site (stop it first)"
  local pidfile
  for pidfile in "$state"/host*/pid; do
    [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null && die "$state already holds a running host (stop it first)"
  done

  create_table "$db"

  : >"$state/dispatcher.list"
  local k
  for ((k = 1; k <= hosts; k++)); do
    start_host "$k" "$db" "$address" "$((first + 10 * (k - 1)))" "$((rtp + 1000 * (k - 1)))" "$trunks" "$metrics" \
      "$bin" "$prompts" "$examples" "$balancer"
    echo "1 sip:$address:$((first + 10 * (k - 1)))" >>"$state/dispatcher.list"
  done
  for ((k = 1; k <= hosts; k++)); do wait_host "$k"; done
  if [ "$balancer" = 0 ]; then
    echo "site: $hosts hosts without a balancer (SIP ports from $first, step 10); state in $state"
    return 0
  fi

  mkdir -p "$state/kamailio-run"
  # The same key at every start, so that calls outlive a restart of the balancer.
  [ -s "$state/route-secret" ] || (umask 077; head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$state/route-secret")
  XVC_ROUTE_SECRET=$(cat "$state/route-secret") \
  kamailio -DD -E -f "$here/kamailio.cfg" -l "udp:$address:$front" -Y "$state/kamailio-run" \
    -P "$state/kamailio-run/kamailio.pid" \
    -A "DISPATCHER_LIST=\"$state/dispatcher.list\"" -A "PROBE_INTERVAL=$probe" \
    >"$state/kamailio.log" 2>&1 &
  echo $! >"$state/kamailio.pid"
  local i
  for ((i = 0; i < 100; i++)); do
    grep -q "Listening on" "$state/kamailio.log" 2>/dev/null && break
    kill -0 "$(cat "$state/kamailio.pid")" 2>/dev/null || { cat "$state/kamailio.log" >&2; rm -f "$state/kamailio.pid"; die "kamailio did not start"; }
    sleep 0.1
  done
  echo "site: kamailio on $address:$front in front of $hosts hosts; state in $state"
}

create_table() {
  local db=$1 server port database user password
  server=$(conn_value "$db" Server); port=$(conn_value "$db" Port); database=$(conn_value "$db" Database)
  user=$(conn_value "$db" UID); password=$(conn_value "$db" PWD)
  command -v psql >/dev/null || die "psql is missing (Debian package postgresql-client)"
  PGPASSWORD="$password" PGOPTIONS="--client-min-messages=warning" psql -q -v ON_ERROR_STOP=1 -h "${server:-127.0.0.1}" -p "${port:-5432}" -U "${user:-${USER:-$(id -un)}}" \
    -d "${database:-postgres}" -f "$here/site.sql" >/dev/null || die "cannot create the table of deploy/site.sql in the database"
}

start_host() {
  local k=$1 db=$2 address=$3 port=$4 rtp=$5 trunks=$6 metrics=$7 bin=$8 prompts=$9 examples=${10} balancer=${11}
  local home="$state/host$k"
  rm -rf "$home"
  mkdir -p "$home/run" "$home/voc"
  chmod 700 "$home/run"
  cp "$prompts"/*.vox "$home/voc/"
  cp -r "$examples/SysVox" "$home/" 2>/dev/null || true
  cp "$examples/site.xvc" "$home/"
  # The data source of the flow: the site database, and the host's name as the application
  # name of every connection it opens, which is what the flow records as the serving host.
  (
    umask 077
    {
      echo "[ivrsite]"
      # A data source entry spells some keys unlike a connection text does.
      IFS=';' read -ra parts <<<"$db"
      for part in "${parts[@]}"; do
        [ -n "$part" ] || continue
        key="${part%%=*}"
        case "${key,,}" in
          driver) key=Driver ;;
          server) key=Servername ;;
          uid) key=Username ;;
          pwd) key=Password ;;
        esac
        echo "$key=${part#*=}"
      done
      echo "ConnSettings=set application_name='host$k'"
    } >"$home/odbc.ini"
  )
  cat >"$home/CTI.ini" <<INI
[板卡配置]
驱动程序=Trellis
[数据库连接池配置]
连接个数=4
[CTI网络配置]
服务器端口=$((port + 4))
排队服务器IP=127.0.0.1
调试服务UDP端口=$((port + 2))
调试客户端UDP端口=$((port + 3))
[监控配置]
指标端口=$([ "$metrics" = 1 ] && echo $((port + 5)) || echo 0)
指标地址=$address
[SIP驱动]
本机地址=$address
SIP端口=$port
RTP起始端口=$rtp
RTP结束端口=$((rtp + 999))
通道数=$trunks
; A moment of ringing: Kamailio's processes may pass on a 180 and a 200 sent back to back in
; the wrong order, which a strict caller (sipp) takes for a broken call.
应答延时毫秒=100
按键方式=rfc4733,info
$([ "$balancer" = 1 ] && printf '; Calls come through the balancer (Kamailio sends from the address it listens on).\n允许来源=%s\n' "$address")
[启动文件]
文件=$home/site.xvc
INI
  echo "$port" >"$home/sip-port"
  echo "$bin" >"$state/bin"
  launch_host "$k"
}

# Runs host K from its folder. A shell stays beside it to keep its exit status in
# STATE/hostK/exit-status; the pid file names the host itself, which the signals are for.
launch_host() {
  local k=$1 home bin
  home="$state/host$k"
  bin=$(cat "$state/bin")
  rm -f "$home/exit-status" "$home/pid"
  # A host started again begins a log of its own (the one before is host.log.1).
  [ ! -f "$home/host.log" ] || mv "$home/host.log" "$home/host.log.1"
  (
    cd "$home"
    XVC_HOME="$home" XDG_RUNTIME_DIR="$home/run" ODBCINI="$home/odbc.ini" QT_QPA_PLATFORM=offscreen \
      "$bin/Brannock" --headless 1 </dev/null >>"$home/host.log" 2>&1 &
    echo $! >"$home/pid"
    status=0
    wait $! || status=$?
    echo "$status" >"$home/exit-status"
  ) &
  local i
  for ((i = 0; i < 50; i++)); do [ -s "$home/pid" ] && return 0; sleep 0.1; done
  die "host $k did not start"
}

# A host is up when its flow is loaded and it takes calls (until then its SIP port answers 503).
wait_host() {
  local k=$1 home i
  home="$state/host$k"
  for ((i = 0; i < 300; i++)); do
    if grep -q "^编译完毕 Error:[1-9]" "$home/host.log" 2>/dev/null; then
      cat "$home/host.log" >&2
      die "host $k could not compile its flow"
    fi
    if grep -q "^主机状态: 服务中" "$home/host.log" 2>/dev/null; then
      return 0
    fi
    kill -0 "$(cat "$home/pid")" 2>/dev/null || { cat "$home/host.log" >&2; die "host $k ended while starting"; }
    sleep 0.1
  done
  cat "$home/host.log" >&2
  die "host $k did not come up within 30 s"
}

stop_site() {
  [ -d "$state" ] || return 0
  if [ -f "$state/kamailio.pid" ]; then
    kill "$(cat "$state/kamailio.pid")" 2>/dev/null || true
    rm -f "$state/kamailio.pid"
  fi
  local pidfile i
  # A second SIGTERM ends a host's drain at once: its calls are hung up (BYE) before it goes.
  for pidfile in "$state"/host*/pid; do
    [ -f "$pidfile" ] || continue
    kill "$(cat "$pidfile")" 2>/dev/null || true
  done
  sleep 0.5
  for pidfile in "$state"/host*/pid; do
    [ -f "$pidfile" ] || continue
    kill "$(cat "$pidfile")" 2>/dev/null || true
  done
  for pidfile in "$state"/host*/pid; do
    [ -f "$pidfile" ] || continue
    for ((i = 0; i < 100; i++)); do kill -0 "$(cat "$pidfile")" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$(cat "$pidfile")" 2>/dev/null || true
    rm -f "$pidfile"
  done
  pkill -9 -f -- "-Y $state/kamailio-run" 2>/dev/null || true
}

host_pid() {  # K: the pid of host K while it runs; fails otherwise
  local pidfile="$state/host$1/pid"
  [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null && cat "$pidfile"
}

# One host after another, so that a flow that does not load stops the round at the first
# host, which (like every host after it) goes on with the flow it had.
reload_site() {
  local flow=""
  while [ $# -gt 0 ]; do
    case "$1" in
      --flow) flow=$2; shift 2 ;;
      *) die "unknown option $1 of reload" ;;
    esac
  done
  [ -z "$flow" ] || [ -f "$flow" ] || die "no flow $flow"
  local home k pid before unreadable i
  # Loads a host has made so far, whatever came of them.
  loads() { cat <(grep "^编译完毕" "$1/host.log") <(grep "^无法打开脚本文件" "$1/host.log") | wc -l; }
  for home in "$state"/host*; do
    [ -d "$home" ] || continue
    k=${home##*/host}
    pid=$(host_pid "$k") || { echo "site: host $k is not running, left out"; continue; }
    [ -z "$flow" ] || cp "$flow" "$home/site.xvc"
    before=$(loads "$home")
    unreadable=$(grep -c "^无法打开脚本文件" "$home/host.log" || true)
    kill -HUP "$pid"
    for ((i = 0; i < 300; i++)); do
      [ "$(loads "$home")" -gt "$before" ] && break
      sleep 0.1
    done
    [ "$(grep -c "^无法打开脚本文件" "$home/host.log" || true)" -eq "$unreadable" ] ||
      die "host $k cannot read its flow; the hosts after it were not reloaded"
    [ "$i" -lt 300 ] || die "host $k did not load its flow within 30 s"
    grep "^编译完毕" "$home/host.log" | tail -n 1 | grep -q "^编译完毕 Error:0" ||
      die "host $k found errors in the flow and keeps the one it had (see $home/host.log); the hosts after it were not reloaded"
    echo "site: host $k reloaded its flow"
  done
}

# The host's wait for its calls is 停止等待秒 (30 s by default) and 5 s of hang-ups after it.
drain_host() {
  local k=$1 pid i
  pid=$(host_pid "$k") || die "host $k is not running"
  kill -TERM "$pid"
  for ((i = 0; i < 1200; i++)); do
    [ -f "$state/host$k/exit-status" ] && break
    sleep 0.1
  done
  [ -f "$state/host$k/exit-status" ] || die "host $k has not ended after 120 s"
  rm -f "$state/host$k/pid"
  local status
  status=$(cat "$state/host$k/exit-status")
  grep "^通话已全部结束\|^等待已满\|^再次收到停止请求" "$state/host$k/host.log" | tail -n 1 | sed "s/^/site: host $k: /"
  [ "$status" = 0 ] || die "host $k ended with status $status"
  echo "site: host $k drained and stopped"
}

case "$action" in
  start) start_site "$@" ;;
  stop) stop_site ;;
  reload) reload_site "$@" ;;
  drain)
    [[ "${1:-}" =~ ^[0-9]+$ ]] && [ -d "$state/host$1" ] || die "no host ${1:-} in $state"
    drain_host "$1"
    ;;
  start-host)
    [[ "${1:-}" =~ ^[0-9]+$ ]] && [ -d "$state/host$1" ] || die "no host ${1:-} in $state"
    host_pid "$1" >/dev/null && die "host $1 is running"
    launch_host "$1"
    wait_host "$1"
    echo "site: host $1 started"
    ;;
  kill-host)
    k=${1:-}
    [ -f "$state/host$k/pid" ] || die "no host $k in $state"
    kill -9 "$(cat "$state/host$k/pid")"
    rm -f "$state/host$k/pid"
    echo "site: host $k killed; its calls in progress are lost"
    ;;
  status)
    [ -f "$state/kamailio.pid" ] && kill -0 "$(cat "$state/kamailio.pid")" 2>/dev/null && echo "kamailio: running" || echo "kamailio: stopped"
    for home in "$state"/host*; do
      [ -d "$home" ] || continue
      if [ -f "$home/pid" ] && kill -0 "$(cat "$home/pid")" 2>/dev/null; then s=running; else s=stopped; fi
      echo "$(basename "$home"): $s, SIP port $(cat "$home/sip-port" 2>/dev/null)"
    done
    ;;
  *) usage ;;
esac
