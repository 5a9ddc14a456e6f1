#!/usr/bin/env bash
# The site on one machine, as deploy/site.sh runs it: a PostgreSQL server of the test's own,
# two hosts with the SIP driver and Kamailio in front, and sipp placing calls through the
# balancer with the site example flow answering them.
#   1. 200 calls: every one succeeds and has exactly one row; each host served 35–65 % of them
#      by its own rows, the balancer's log says the same, and each host's metrics count the
#      calls and SQL statements its rows show.
#   2. Host 1 is killed during calls: its calls are lost, the balancer marks it down and the
#      next 100 calls all succeed on host 2.
#   3. PostgreSQL is restarted while calls run: no call fails (their SQL fails and the flow
#      goes on), and every call placed after the restart has its row.
#   4. Host 1 is started again, and the balancer's probes give it calls again. A reload with a
#      flow that does not compile stops at host 1, which keeps its flow, and leaves host 2
#      alone; a good one reloads both.
#   5. Host 1 is drained while calls run: the calls it was serving all complete and write their
#      rows, the new ones all go to host 2, none fails, and host 1 exits 0 by itself.
# Exit 77 (skipped, with the reason) only where kamailio is missing or cannot start.
#
#   cluster_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail

src=${1:?source folder}
build=${2:?build folder}
source "$src/tests/support/site_tests.sh"
site_test_begin cluster

if ! command -v kamailio >/dev/null; then
  echo "SKIP: kamailio is not installed (Debian package kamailio; scripts/setup.sh installs it)"
  exit 77
fi
for tool in sipp psql curl; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup.sh installs it)"
done

start_database "$work/pg" || fail "PostgreSQL did not start"

# One block of free ports: Kamailio's, the hosts' (10 each), sipp's, the hosts' RTP ranges.
block=$(free_base 460) || fail "no free ports"
front=$block
base=$((block + 10))
sippbase=$((block + 30))
rtp=$((block + 60))
# Each host's ports: SIP at base+10(k-1), metrics at +5 (deploy/site.sh).
metrics_port() { echo $((base + 10 * ($1 - 1) + 5)); }
metric() { metric_at "$(metrics_port "$1")" "$2"; }  # host, metric line prefix

if ! bash "$src/deploy/site.sh" start "$site" --db "$conn" --hosts 2 --front-port "$front" --first-port "$base" \
     --first-rtp-port "$rtp" --trunks 60 --metrics --probe-interval 1 --bin "$build/bin" \
     --prompts "$build/examples/voc" >"$work/site-start.log" 2>&1; then
  if grep -q "kamailio did not start" "$work/site-start.log"; then
    echo "SKIP: kamailio cannot start here:"
    cat "$work/site-start.log"
    exit 77
  fi
  cat "$work/site-start.log"
  fail "the site did not start"
fi

# Runs sipp through the balancer: NAME PREFIX CALLS RATE LIMIT. Succeeds when every call did.
# A caller presses 1 and # three seconds into the call, while the greeting plays (keys pressed
# before the flow starts its greeting are not kept), and the flow records two seconds after
# them: a call lasts about 6 s.
run=0
calls() {
  local name=$1 prefix=$2 count=$3 rate=$4 limit=$5 dir="$work/sipp-$1"
  run=$((run + 1))
  mkdir -p "$dir"
  head -c 16000 /dev/zero | tr '\0' '\325' >"$dir/audio.alaw"  # A-law silence
  (cd "$dir" && sipp "127.0.0.1:$front" -sf "$src/deploy/site_caller.xml" -i 127.0.0.1 \
     -p $((sippbase + 2 * run)) -mp $((sippbase + 6 + 2 * run)) -nostdin -m "$count" -r "$rate" -l "$limit" \
     -key prefix "$prefix" -key key 1 -key key_after_ms 3000 -timeout 300s \
     -trace_err -error_file errors.log -trace_stat -stf stats.csv -fd 1 >sipp.out 2>&1)
}
# Successful and failed calls of a run, from sipp's statistics (last line, cumulative columns).
outcome() { sipp_outcome "$work/sipp-$1/stats.csv"; }
rows() { sql "select count(*) from calls where caller like '$1%'"; }
rows_of() { sql "select count(*) from calls where caller like '$1%' and host = 'host$2'"; }  # PREFIX HOST
# The balancer's view of the calls it logged after line $1 of its log: how many ended on host 1
# and on host 2, by each call's last dispatch line (a move to another host comes after the
# first dispatch).
balancer_split() {
  local -A last
  local ci port k1=0 k2=0
  while read -r ci port; do last[$ci]=$port; done < <(
    tail -n +"$(($1 + 1))" "$site/kamailio.log" |
      grep -o 'xvc-\(dispatch\|failover\) call [^ ]* .*to sip:127\.0\.0\.1:[0-9]*' |
      sed -E 's/^xvc-[a-z]+ call ([^ ]+) .*:([0-9]+)$/\1 \2/')
  for ci in "${!last[@]}"; do
    case "${last[$ci]}" in
      "$base") k1=$((k1 + 1)) ;;
      "$((base + 10))") k2=$((k2 + 1)) ;;
    esac
  done
  echo "$k1 $k2"
}

# ---- 1. 200 calls spread over two hosts -------------------------------------------------
calls spread 2001 200 25 120 || fail "calls through the balancer failed: $(outcome spread) (ok failed)"
read -r ok bad <<<"$(outcome spread)"
[ "$ok" -eq 200 ] && [ "$bad" -eq 0 ] || fail "200 calls: $ok succeeded, $bad failed"
sleep 3  # the end-of-call flows' inserts
total=$(rows 2001)
distinct=$(sql "select count(distinct caller) from calls where caller like '2001%'")
[ "$total" -eq 200 ] && [ "$distinct" -eq 200 ] || fail "200 calls made $total rows for $distinct callers"
keyed=$(sql "select count(*) from calls where caller like '2001%' and keys = '1'")
[ "$keyed" -eq 200 ] || fail "of 200 rows $keyed hold the key the caller pressed (1)"
h1=$(rows_of 2001 1)
h2=$(rows_of 2001 2)
echo "spread: host1 $h1, host2 $h2 of 200 calls"
for n in "$h1" "$h2"; do
  [ "$n" -ge 70 ] && [ "$n" -le 130 ] || fail "a host served $n of 200 calls (35-65 % expected): host1 $h1, host2 $h2"
done
read -r k1 k2 <<<"$(balancer_split 0)"
echo "balancer log: host1 $k1, host2 $k2"
[ "$k1" -eq "$h1" ] && [ "$k2" -eq "$h2" ] || fail "the balancer's log ($k1, $k2) disagrees with the hosts' rows ($h1, $h2)"
sleep 1.5  # the hosts bring the core's counters over once a second
for k in 1 2; do
  hk=$h1; [ "$k" -eq 2 ] && hk=$h2
  ended=$(metric "$k" 'xvc_calls_total{event="ended"}')
  started=$(metric "$k" 'xvc_calls_total{event="started"}')
  sqlcalls=$(metric "$k" 'xvc_sql_calls_total')
  sqlfail=$(metric "$k" 'xvc_sql_failures_total')
  busy=$(metric "$k" 'xvc_trunks{state="busy"}')
  echo "host$k metrics: started $started, ended $ended, sql $sqlcalls (failed $sqlfail), busy $busy"
  [ "$started" -eq "$hk" ] && [ "$ended" -eq "$hk" ] || fail "host$k counts $started/$ended calls, its rows $hk"
  [ "$sqlcalls" -eq "$hk" ] && [ "$sqlfail" -eq 0 ] || fail "host$k counts $sqlcalls SQL calls ($sqlfail failed) for $hk rows"
  [ "$busy" -eq 0 ] || fail "host$k has $busy trunks busy after the calls"
  curl -sf "http://127.0.0.1:$(metrics_port "$k")/metrics" | grep -q '^xvc_pass_seconds_count' || fail "host$k shows no pass times"
done

# ---- 2. a host dies ----------------------------------------------------------------------
# Killed while calls run: the calls it was serving are lost with it, the others go on.
calls dying 2005 40 10 40 &
during=$!
sleep 2
bash "$src/deploy/site.sh" kill-host "$site" 1 >/dev/null
wait "$during" || true
read -r ok bad <<<"$(outcome dying)"
echo "host 1 killed during 40 calls: $ok completed, $bad lost with it"
[ "$ok" -gt 0 ] || fail "no call survived the death of host 1: host 2's calls were lost too"
calls failover 2002 100 20 60 || fail "calls after a host died failed: $(outcome failover) (ok failed)"
read -r ok bad <<<"$(outcome failover)"
[ "$ok" -eq 100 ] && [ "$bad" -eq 0 ] || fail "100 calls after host 1 died: $ok succeeded, $bad failed"
sleep 3
[ "$(rows 2002)" -eq 100 ] || fail "100 calls after host 1 died made $(rows 2002) rows"
[ "$(rows_of 2002 2)" -eq 100 ] ||
  fail "calls after host 1 died were recorded by another host than host2"
grep -q "xvc-hostdown sip:127.0.0.1:$base " "$site/kamailio.log" || fail "the balancer never marked host 1 down"
echo "failover: 100 of 100 calls on host2"

# ---- 3. the database restarts during calls ----------------------------------------------
calls restart 2003 120 15 60 &
during=$!
# The first calls end, and write their rows, after some 6 s; the run places calls for 8 s.
sleep 7
bash "$src/tests/support/postgres_server.sh" pause "$work/pg" || fail "could not stop PostgreSQL"
sleep 3
bash "$src/tests/support/postgres_server.sh" resume "$work/pg" || fail "could not start PostgreSQL again"
wait "$during" || fail "calls while the database restarted failed: $(outcome restart) (ok failed)"
read -r ok bad <<<"$(outcome restart)"
[ "$ok" -eq 120 ] && [ "$bad" -eq 0 ] || fail "120 calls over a database restart: $ok succeeded, $bad failed"
calls after 2004 50 20 50 || fail "calls after the database restarted failed: $(outcome after) (ok failed)"
sleep 3
during_rows=$(rows 2003)
[ "$(rows 2004)" -eq 50 ] || fail "50 calls after the database came back made $(rows 2004) rows"
sqlfail=$(metric 2 'xvc_sql_failures_total')
echo "restart: $during_rows of 120 calls during the outage recorded ($sqlfail SQL calls failed), 50 of 50 after it"
[ "$sqlfail" -gt 0 ] || fail "no SQL call failed while the database was down: the outage was not seen"
# ---- 4. host 1 back, the flow reloaded host by host --------------------------------------
bash "$src/deploy/site.sh" start-host "$site" 1 >"$work/start-host.log" 2>&1 ||
  { cat "$work/start-host.log"; fail "host 1 did not start again"; }
sleep 2  # the balancer probes every second; one answered probe takes host 1 back
calls back 2006 20 10 20 || fail "calls after host 1 came back failed: $(outcome back) (ok failed)"
sleep 3
back1=$(rows_of 2006 1)
echo "host 1 back: it served $back1 of 20 calls"
[ "$(rows 2006)" -eq 20 ] || fail "20 calls after host 1 came back made $(rows 2006) rows"
[ "$back1" -ge 5 ] || fail "host 1 served $back1 of 20 calls after it came back: the balancer did not take it back"
cp "$site/host2/site.xvc" "$work/good.xvc"
printf 'function voicemain()\r\n  dim n\r\n  if n > 1\r\n  end if\r\nend function\r\n' >"$work/broken.xvc"
if bash "$src/deploy/site.sh" reload "$site" --flow "$work/broken.xvc" >"$work/reload-broken.log" 2>&1; then
  fail "a reload with a broken flow succeeded: $(cat "$work/reload-broken.log")"
fi
grep -q "host 1 found errors" "$work/reload-broken.log" || fail "the broken reload did not stop at host 1: $(cat "$work/reload-broken.log")"
! grep -q "收到重新载入信号" "$site/host2/host.log" || fail "the broken reload went on to host 2"
bash "$src/deploy/site.sh" reload "$site" --flow "$work/good.xvc" >"$work/reload.log" 2>&1 ||
  fail "the reload failed: $(cat "$work/reload.log")"
grep -q "host 1 reloaded" "$work/reload.log" && grep -q "host 2 reloaded" "$work/reload.log" ||
  fail "not every host reloaded: $(cat "$work/reload.log")"
echo "reload: a broken flow stopped at host 1, the good one reached both hosts"

# ---- 5. host 1 drains during calls --------------------------------------------------------
from=$(wc -l <"$site/kamailio.log")
calls draining 2007 60 10 40 &
during=$!
# After 4 s host 1 is in the middle of some twenty calls, and the run goes on placing calls
# for two seconds more.
sleep 4
# A call host 1 took before the drain began has started within the next second (the answer
# waits 100 ms); one that started later was a new call it should have refused.
late=$(date -d '+1 second' +%Y%m%d%H%M%S%3N)
bash "$src/deploy/site.sh" drain "$site" 1 >"$work/drain.log" 2>&1 || fail "host 1 did not drain: $(cat "$work/drain.log")"
grep -q "通话已全部结束" "$work/drain.log" || fail "host 1 did not wait for its calls: $(cat "$work/drain.log")"
wait "$during" || fail "calls while host 1 drained failed: $(outcome draining) (ok failed)"
read -r ok bad <<<"$(outcome draining)"
[ "$ok" -eq 60 ] && [ "$bad" -eq 0 ] || fail "60 calls while host 1 drained: $ok succeeded, $bad failed"
sleep 3
total=$(rows 2007)
distinct=$(sql "select count(distinct caller) from calls where caller like '2007%'")
[ "$total" -eq 60 ] && [ "$distinct" -eq 60 ] || fail "60 calls while host 1 drained made $total rows for $distinct callers"
h1=$(rows_of 2007 1)
h2=$(rows_of 2007 2)
read -r k1 k2 <<<"$(balancer_split "$from")"
echo "drain: host 1 completed $h1 calls in progress, host 2 served $h2; the balancer's log: $k1, $k2"
[ "$h1" -gt 0 ] || fail "host 1 had no call in progress when it drained"
taken=$(sql "select count(*) from calls where caller like '2007%' and host = 'host1' and started > '$late'")
[ "$taken" -eq 0 ] || fail "host 1 took $taken new calls while it drained"
[ "$k1" -eq "$h1" ] && [ "$k2" -eq "$h2" ] || fail "the balancer's log ($k1, $k2) disagrees with the hosts' rows ($h1, $h2)"
calls drained 2008 20 10 20 || fail "calls after host 1 drained failed: $(outcome drained) (ok failed)"
sleep 3
[ "$(rows_of 2008 2)" -eq 20 ] || fail "20 calls after host 1 drained: host 2 wrote $(rows_of 2008 2) rows"
echo "drain: none of 60 calls failed, host 1's all completed; 20 of 20 afterwards on host 2"

echo "PASS"
