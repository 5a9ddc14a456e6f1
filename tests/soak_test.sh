#!/usr/bin/env bash
# A long run of one full host: Brannock with the SIP driver and 360 channels running the site
# example flow (prompt, keys, a recording, a row per call written by the end-of-call flow into
# a PostgreSQL server of the test's own), and sipp keeping 360 calls up back to back.
#
#   soak_test.sh SOURCE_DIR BUILD_DIR [faults]
#
# XVC_SOAK_SECONDS sets how long calls are placed (default 1800, at least 180). With "faults" the run also
# goes through: PostgreSQL stopped and started again, the agent queue (agentq) killed and
# started again, and misbehaving callers beside the good ones — one flooding keys, one that
# never sends ACK, and RTP sent to the host's media ports from a wrong address.
#
# It prints calls_ok, calls_failed, rss_start_mb (after the warm-up), rss_end_mb, fds_start,
# fds_end, stuck_trunks_at_end and the median and worst pass_us, and fails when a good call
# failed, the memory grew by more than 5 % after the warm-up, descriptors leaked, or a trunk
# is still busy once the calls are over.
set -euo pipefail

src=${1:?source folder}
build=${2:?build folder}
mode=${3:-plain}
seconds=${XVC_SOAK_SECONDS:-1800}
trunks=${XVC_SOAK_TRUNKS:-360}
source "$src/tests/support/site_tests.sh"
site_test_begin soak

for tool in sipp psql curl; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup.sh installs it)"
done
[[ "$seconds" =~ ^[0-9]+$ ]] && [ "$seconds" -ge 180 ] || fail "XVC_SOAK_SECONDS must be a number of seconds, at least 180"

start_database "$work/pg" || fail "PostgreSQL did not start"

# One block of free ports: the host's (10), sipp's, the host's RTP range.
block=$(free_base 1040) || fail "no free ports"
base=$block
sippbase=$((block + 10))
rtp=$((block + 40))
bash "$src/deploy/site.sh" start "$site" --db "$conn" --hosts 1 --no-balancer --first-port "$base" \
  --first-rtp-port "$rtp" --trunks "$trunks" --metrics --bin "$build/bin" --prompts "$build/examples/voc" \
  >"$work/site-start.log" 2>&1 || { cat "$work/site-start.log"; fail "the host did not start"; }
host=$(cat "$site/host1/pid")

metrics() { curl -sf "http://127.0.0.1:$((base + 5))/metrics"; }
metric() { metric_at $((base + 5)) "$1"; }  # metric line prefix
rss_mb() { awk '/^VmRSS:/ { printf "%.1f\n", $2 / 1024 }' "/proc/$host/status"; }
# Under full load the host's RSS swings by a few MB from one second to the next (the calls in
# flight come and go), so each end of the run is measured as the highest of $1 samples, one a
# second: the two figures compare the same thing, the top of the load.
rss_peak() {
  local top=0 now
  for _ in $(seq 1 "$1"); do
    now=$(rss_mb)
    awk -v a="$now" -v b="$top" 'BEGIN { exit !(a > b) }' && top=$now
    sleep 1
  done
  echo "$top"
}
peak_samples=20
fds() { wc -l <"$1"; }
# What the host's descriptors are (files, sockets by inode), into a file.
fd_list() { find "/proc/$host/fd" -mindepth 1 -maxdepth 1 -printf '%l\n' 2>/dev/null | sed 's/[0-9]\+]$/]/' | sort >"$1"; }
# The pass-time histogram's cumulative bucket counts, "le count" per line.
buckets() { metrics | sed -n 's/^xvc_pass_seconds_bucket{le="\([^"]*\)"} \(.*\)$/\1 \2/p'; }
# Median of the passes between two bucket snapshots, in microseconds (linear within a bucket).
median_us() {
  awk 'NR == FNR { before[$1] = $2; next }
       { le[++n] = $1; c[n] = $2 - before[$1] }
       END {
         total = c[n]; half = total / 2; lo = 0; prev = 0
         for (i = 1; i <= n; i++) {
           if (c[i] >= half) {
             hi = (le[i] == "+Inf") ? lo : le[i]
             frac = (c[i] == prev) ? 0 : (half - prev) / (c[i] - prev)
             printf "%.0f\n", (lo + (hi - lo) * frac) * 1e6; exit
           }
           lo = le[i]; prev = c[i]
         }
       }' "$1" "$2"
}


queue_pid=""
start_queue() {
  "$build/bin/agentq" --port $((base + 4)) --extensions 0=8001 >>"$work/agentq.log" 2>&1 &
  queue_pid=$!
  pids+=("$queue_pid")
}
if [ "$mode" = faults ]; then
  start_queue
  for _ in $(seq 1 50); do [ "$(metric xvc_agent_queue_connected)" = 1 ] && break; sleep 0.2; done
  [ "$(metric xvc_agent_queue_connected)" = 1 ] || fail "agentq did not connect to the host"
fi

# The pool opens its connections in the background once the flow is loaded: the count
# before the calls is taken with all of them open, or one opened later looks like a leak.
for _ in $(seq 1 100); do [ "$(metric xvc_pool_connections_open)" = 4 ] && break; sleep 0.1; done
[ "$(metric xvc_pool_connections_open)" = 4 ] || fail "the host's four pool connections did not open"
fd_list "$work/fds-start"
fds_start=$(fds "$work/fds-start")

# The good callers: a call on every trunk, a new one as soon as one ends; with faults, ten
# trunks are left to the misbehaving callers, whose calls would otherwise turn good ones away.
concurrent=$trunks
[ "$mode" = faults ] && concurrent=$((trunks - 10))
# A call presses its key three seconds into the prompt and # after it; then the flow records
# for two seconds and hangs up.
mkdir -p "$work/sipp-good"
head -c 16000 /dev/zero | tr '\0' '\325' >"$work/sipp-good/audio.alaw"  # A-law silence
(cd "$work/sipp-good" && exec sipp "127.0.0.1:$base" -sf "$src/deploy/site_caller.xml" -i 127.0.0.1 \
   -p "$sippbase" -mp $((sippbase + 10)) -nostdin -r 100 -l "$concurrent" \
   -key prefix 3 -key key 5 -key key_after_ms 3000 -timeout_error -recv_timeout 60000 \
   -trace_err -error_file errors.log -trace_stat -stf stats.csv -fd 5 >sipp.out 2>&1) &
sipp_good=$!
pids+=("$sipp_good")


# The misbehaving callers' scenarios, written into FOLDER: key_flood.xml presses 1 in 100 SIP
# INFO requests as fast as they are answered and then # (sipp reads at most 64 kB of a
# scenario); no_ack.xml is answered and never acknowledges, so the host must give it up.
misbehaving_scenarios() {
  local dir=$1 n
  local invite='
      INVITE sip:95500@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: "caller" <sip:[prefix][call_number]@[local_ip]:[local_port]>;tag=[pid]BadTag[call_number]
      To: <sip:95500@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 INVITE
      Contact: <sip:[prefix][call_number]@[local_ip]:[local_port]>
      Max-Forwards: 70
      Content-Type: application/sdp
      Content-Length: [len]

      v=0
      o=- 1 1 IN IP[local_ip_type] [local_ip]
      s=-
      c=IN IP[media_ip_type] [media_ip]
      t=0 0
      m=audio [media_port] RTP/AVP 8 101
      a=rtpmap:8 PCMA/8000
      a=rtpmap:101 telephone-event/8000
'
  local dialog='      From: "caller" <sip:[prefix][call_number]@[local_ip]:[local_port]>;tag=[pid]BadTag[call_number]
      To: <sip:95500@[remote_ip]:[remote_port]>[peer_tag_param]
      Call-ID: [call_id]'
  {
    echo '<?xml version="1.0" encoding="ISO-8859-1" ?>'
    echo '<scenario name="key flood">'
    echo "  <send retrans=\"500\"><![CDATA[$invite]]></send>"
    echo '  <recv response="100" optional="true"/><recv response="180" optional="true"/>'
    echo '  <recv response="200" rrs="true"/>'
    echo "  <send><![CDATA[
      ACK [next_url] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
$dialog
      CSeq: 1 ACK
      Content-Length: 0
]]></send>"
    echo '  <nop hide="true"><action><exec rtp_stream="audio.alaw,-1,8"/></action></nop>'
    echo '  <pause milliseconds="500"/>'
    for ((n = 2; n <= 102; n++)); do
      local key=1
      [ "$n" -eq 102 ] && key='#'
      echo "  <send retrans=\"500\"><![CDATA[
      INFO [next_url] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
$dialog
      CSeq: $n INFO
      Content-Type: application/dtmf-relay
      Content-Length: [len]

      Signal=$key
      Duration=100
]]></send>"
      echo '  <recv response="200"/>'
    done
    echo '  <recv request="BYE" timeout="60000"/>'
    echo '  <send><![CDATA[
      SIP/2.0 200 OK
      [last_Via:]
      [last_From:]
      [last_To:]
      [last_Call-ID:]
      [last_CSeq:]
      Content-Length: 0
]]></send>'
    echo '</scenario>'
  } >"$dir/key_flood.xml"
  {
    echo '<?xml version="1.0" encoding="ISO-8859-1" ?>'
    echo '<scenario name="no ack">'
    echo "  <send retrans=\"500\"><![CDATA[$invite]]></send>"
    echo '  <recv response="100" optional="true"/><recv response="180" optional="true"/>'
    echo '  <recv response="200"/>'
    echo '  <pause milliseconds="40000"/>'
    echo '</scenario>'
  } >"$dir/no_ack.xml"
}

# The warm-up: a quarter of the run, between one and two minutes (the host's memory settles
# within about two minutes of full load; what it grows after that counts).
warmup=$((seconds / 4 < 60 ? 60 : seconds / 4 > 120 ? 120 : seconds / 4))
sleep "$warmup"
kill -0 "$sipp_good" 2>/dev/null || fail "sipp ended during the warm-up: $(tail -n 5 "$work/sipp-good/sipp.out")"
rss_start=$(rss_peak "$peak_samples")
buckets >"$work/buckets-start"
echo "warm-up over after ${warmup}s: rss ${rss_start} MB, $(metric 'xvc_trunks{state="busy"}') trunks busy"

# Memory and load as the run goes, every minute.
(
  t=$((warmup + peak_samples))
  while sleep 60; do
    t=$((t + 60))
    echo "after ${t}s: rss $(rss_mb) MB, $(metric 'xvc_trunks{state="busy"}') trunks busy, $(metric 'xvc_calls_total{event="ended"}') calls ended"
  done
) &
sampler=$!
pids+=("$sampler")

# The fault schedule, spread over the rest of the run (less the samples at either end).
rest=$((seconds - warmup - 2 * peak_samples))
if [ "$mode" = faults ]; then
  step=$((rest / 5))
  sleep "$step"
  echo "fault: PostgreSQL stops for 5 s"
  bash "$src/tests/support/postgres_server.sh" pause "$work/pg" || fail "could not stop PostgreSQL"
  sleep 5
  bash "$src/tests/support/postgres_server.sh" resume "$work/pg" || fail "could not start PostgreSQL again"

  sleep "$step"
  echo "fault: the agent queue is killed and comes back after 3 s"
  kill -9 "$queue_pid"
  sleep 3
  [ "$(metric xvc_agent_queue_connected)" = 0 ] || fail "the host still counts the killed agent queue as connected"
  start_queue
  for _ in $(seq 1 50); do [ "$(metric xvc_agent_queue_connected)" = 1 ] && break; sleep 0.2; done
  [ "$(metric xvc_agent_queue_connected)" = 1 ] || fail "agentq did not connect again"

  sleep "$step"
  echo "fault: misbehaving callers (a key flood, a caller without ACK, RTP from a wrong address)"
  mkdir -p "$work/sipp-bad"
  cp "$work/sipp-good/audio.alaw" "$work/sipp-bad/"
  misbehaving_scenarios "$work/sipp-bad"
  (cd "$work/sipp-bad" && sipp "127.0.0.1:$base" -sf key_flood.xml -i 127.0.0.1 \
     -p $((sippbase + 2)) -mp $((sippbase + 14)) -nostdin -m 3 -r 1 -key prefix 8 \
     -trace_err -error_file flood-errors.log >flood.out 2>&1) &
  pids+=($!)
  (cd "$work/sipp-bad" && sipp "127.0.0.1:$base" -sf no_ack.xml -i 127.0.0.1 -nd \
     -p $((sippbase + 4)) -mp $((sippbase + 16)) -nostdin -m 3 -r 1 -key prefix 9 \
     -trace_err -error_file noack-errors.log >noack.out 2>&1) &
  pids+=($!)
  # Packets to every media port of the host from a port no call negotiated.
  python3 - "$rtp" <<'PY' &
import socket, sys, time
first = int(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
packet = bytes([0x80, 8]) + bytes(10) + b"\xd5" * 160
end = time.time() + 5
while time.time() < end:
    for port in range(first, first + 1000, 2):
        s.sendto(packet, ("127.0.0.1", port))
    time.sleep(0.02)
PY
  pids+=($!)
  sleep "$step"
  [ "$(metric 'xvc_rtp_dropped_total{reason="wrong_source"}')" -gt 0 ] ||
    fail "the host counts no RTP from a wrong address: $(metrics | grep rtp_dropped)"
  sleep $((rest - 4 * step - 5))
else
  sleep "$rest"
fi
kill "$sampler" 2>/dev/null || true

rss_end=$(rss_peak "$peak_samples")
buckets >"$work/buckets-end"
worst_us=$(metrics | awk '/^xvc_pass_seconds_max / { printf "%.0f\n", $2 * 1e6 }')
kill -USR1 "$sipp_good"  # sipp stops placing calls and waits for those in progress
for _ in $(seq 1 120); do kill -0 "$sipp_good" 2>/dev/null || break; sleep 1; done
kill -0 "$sipp_good" 2>/dev/null && fail "sipp's calls did not end within two minutes of the last one placed"
read -r calls_ok calls_failed <<<"$(sipp_outcome "$work/sipp-good/stats.csv")"

# Calls end, their end-of-call flows write their rows, a caller that never sent ACK is given up.
stuck=-1
for _ in $(seq 1 60); do
  stuck=$(metric 'xvc_trunks{state="busy"}')
  [ "$stuck" = 0 ] && break
  sleep 1
done
sleep 2
fd_list "$work/fds-end"
fds_end=$(fds "$work/fds-end")
rows=$(sql "select count(*) from calls where caller like '3%'")

echo "calls_ok $calls_ok"
echo "calls_failed $calls_failed"
echo "rows $rows"
echo "rss_start_mb $rss_start"
echo "rss_end_mb $rss_end"
echo "fds_start $fds_start"
echo "fds_end $fds_end"
echo "stuck_trunks_at_end $stuck"
echo "pass_us_median $(median_us "$work/buckets-start" "$work/buckets-end")"
echo "pass_us_worst $worst_us"
echo "sql_failures $(metric xvc_sql_failures_total)"
echo "flow_faults $(metric xvc_flow_faults_total)"

[ "$calls_ok" -gt 0 ] || fail "no call succeeded"
[ "$calls_failed" -eq 0 ] || fail "$calls_failed calls failed"
[ "$stuck" -eq 0 ] || fail "$stuck trunks still busy after the calls"
awk -v a="$rss_start" -v b="$rss_end" 'BEGIN { exit !(b <= a * 1.05) }' ||
  fail "memory grew from $rss_start MB to $rss_end MB after the warm-up"
[ "$fds_end" -le "$fds_start" ] ||
  fail "descriptors: $fds_start before the calls, $fds_end after them: $(diff "$work/fds-start" "$work/fds-end" | grep '^[<>]' | sort | uniq -c | tr '\n' ' ')"
if [ "$mode" != faults ]; then
  [ "$rows" -eq "$calls_ok" ] || fail "$calls_ok calls made $rows rows"
fi
echo "PASS"
