#!/usr/bin/env bash
# The balancer's guards: Kamailio runs deploy/kamailio.cfg on loopback in front of one "host"
# (sipp answering calls), and sipp plays callers, strangers and a flood.
#   1. A call through the balancer has its ACK and BYE relayed along the route it recorded.
#   2. A BYE of a dialog the balancer never saw is refused 403 and reaches nobody, whether it
#      has a foreign Route, no Route, or the balancer's own Route with a forged stamp.
#   3. 127.0.0.1 is answered, then floods OPTIONS: it is banned, logged once, and answered no
#      more, while 127.0.0.2 is still answered.
# Exit 77 (skipped, with the reason) only where kamailio is missing or cannot start.
#
#   balancer_guard_test.sh SOURCE_DIR
set -euo pipefail

src=${1:?source folder}
source "$src/tests/support/site_tests.sh"
site_test_begin balancer-guard
scenarios="$src/tests/balancer"

if ! command -v kamailio >/dev/null; then
  echo "SKIP: kamailio is not installed (Debian package kamailio; scripts/setup.sh installs it)"
  exit 77
fi
command -v sipp >/dev/null || fail "sipp is missing (scripts/setup.sh installs it)"

block=$(free_base 30) || fail "no free ports"
front=$block
host=$((block + 2))
victim=$((block + 4))
next_port=$((block + 10))  # sipp's own ports, one per run
# A low flood limit, so that a short sipp run is a flood; the cases before it stay far below.
readonly flood_limit=20

mkdir -p "$site/kamailio-run"
echo "1 sip:127.0.0.1:$host" >"$site/dispatcher.list"
log="$site/kamailio.log"
XVC_ROUTE_SECRET="test-$RANDOM$RANDOM" \
  kamailio -DD -E -f "$src/deploy/kamailio.cfg" -l "udp:127.0.0.1:$front" -Y "$site/kamailio-run" \
  -A "DISPATCHER_LIST=\"$site/dispatcher.list\"" -A "FLOOD_REQUESTS=$flood_limit" >"$log" 2>&1 &
pids+=($!)
kamailio_pid=$!
for _ in $(seq 1 100); do
  grep -q "Listening on" "$log" && break
  if ! kill -0 "$kamailio_pid" 2>/dev/null; then
    echo "SKIP: kamailio cannot start here:"
    cat "$log"
    exit 77
  fi
  sleep 0.1
done
grep -q "Listening on" "$log" || fail "kamailio did not start"

# Runs sipp from SOURCE_IP against the balancer: NAME SOURCE_IP SCENARIO [sipp options].
# Succeeds when its one call did.
sipp_call() {
  local name=$1 ip=$2 scenario=$3 dir="$work/sipp-$1"
  shift 3
  mkdir -p "$dir"
  next_port=$((next_port + 2))
  (cd "$dir" && sipp "127.0.0.1:$front" -sf "$scenarios/$scenario" -i "$ip" -p "$next_port" -nostdin -m 1 \
     -timeout 20s -trace_err -error_file errors.log "$@" >sipp.out 2>&1)
}
# Starts a sipp that waits for requests on PORT of 127.0.0.1: NAME PORT SCENARIO; sets $peer.
sipp_peer() {
  local dir="$work/sipp-$1"
  mkdir -p "$dir"
  (cd "$dir" && exec sipp -sf "$scenarios/$3" -i 127.0.0.1 -p "$2" -nostdin -m 1 -timeout 60s \
     -trace_msg -message_file messages.log -trace_err -error_file errors.log >sipp.out 2>&1) &
  peer=$!
  pids+=("$peer")
}
count() { grep -c -- "$1" "$log" || true; }

# ---- 1. a call that passed through the balancer -------------------------------------------
sipp_peer host "$host" host_answer.xml
host_pid=$peer
sipp_call through 127.0.0.1 call_through.xml || fail "the call through the balancer failed"
wait "$host_pid" || fail "the host did not receive the call's ACK and BYE through the balancer"
grep -q "^Record-Route: <sip:127.0.0.1:$front;.*xvc=[0-9a-f]\{32\}" "$work/sipp-host/messages.log" ||
  fail "the balancer's Record-Route carries no stamp"
echo "relayed: a call's ACK and BYE along its recorded route"

# ---- 2. in-dialog requests of dialogs the balancer never saw ------------------------------
sipp_peer victim "$victim" victim.xml
victim_pid=$peer
strays=(
  "foreign Route|Route: <sip:127.0.0.1:$victim;lr>"
  "no Route|Subject: no Route at all"
  "forged stamp|Route: <sip:127.0.0.1:$front;lr;ftag=x;xvc=0123456789abcdef0123456789abcdef>"
)
refused_before=$(count "xvc-notrelayed BYE")
i=0
for row in "${strays[@]}"; do
  IFS='|' read -r name route <<<"$row"
  i=$((i + 1))
  sipp_call "stray$i" 127.0.0.1 stray_bye.xml -key victim "127.0.0.1:$victim" -key route "$route" ||
    fail "stray BYE with $name: not answered 403"
  echo "refused: a stray BYE with $name"
done
[ "$(count "xvc-notrelayed BYE")" -eq $((refused_before + ${#strays[@]})) ] ||
  fail "not one xvc-notrelayed line per stray request"
kill -0 "$victim_pid" 2>/dev/null || fail "a stray BYE was relayed to the address it named"
! grep -q "BYE sip:victim" "$work/sipp-victim/messages.log" 2>/dev/null || fail "a stray BYE reached the victim"

# ---- 3. a flood from one address ----------------------------------------------------------
sipp_call before 127.0.0.1 options_probe.xml || fail "127.0.0.1 was not answered before its flood"
# Ten times the limit within about a second: pike blocks at most three times the limit.
sipp_call flood 127.0.0.1 options_flood.xml -m $((10 * flood_limit)) -r $((10 * flood_limit)) -l 1000 ||
  fail "sipp could not send the flood"
for _ in $(seq 1 100); do
  [ "$(count "xvc-flood 127.0.0.1 banned")" -ge 1 ] && break
  sleep 0.1
done
[ "$(count "xvc-flood 127.0.0.1 banned")" -eq 1 ] || fail "the flood's ban was not logged exactly once"
if sipp_call banned 127.0.0.1 options_probe.xml; then
  fail "127.0.0.1 is still answered after its flood"
fi
sipp_call other 127.0.0.2 options_probe.xml || fail "127.0.0.2 is not answered while 127.0.0.1 is banned"
[ "$(count "xvc-flood")" -eq 1 ] || fail "more than the flooding address was banned"
echo "banned: 127.0.0.1 after its flood, once; 127.0.0.2 still answered"
echo "PASS"
