# Shell functions shared by the site tests (cluster_test.sh, soak_test.sh); source it with
# src set to the source folder, then call site_test_begin.

# Makes the test's working folder ($work, the site in $site) and stops everything the test
# started when it exits: the processes in $pids, the site, the database. The folder is kept
# when the test failed. $1 names the test.
site_test_begin() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/xvc-$1-XXXXXX")
  site="$work/site"
  failed=0
  pids=()
  trap site_test_cleanup EXIT
}

site_test_cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  bash "$src/deploy/site.sh" stop "$site" >/dev/null 2>&1 || true
  bash "$src/tests/support/postgres_server.sh" stop "$work/pg" >/dev/null 2>&1 || true
  if [ "$failed" -eq 0 ]; then rm -rf "$work"; else echo "(files kept in $work)"; fi
}

# Says why the test failed with the last lines of every log of the site, and ends it.
fail() {
  local log
  failed=1
  echo "FAIL: $*"
  for log in "$site/kamailio.log" "$site"/host*/host.log "$work"/sipp-*/errors.log "$work"/agentq*.log; do
    [ -f "$log" ] || continue
    echo "---- last lines of $log"
    grep -v "^行[0-9]* " "$log" | tail -n 25 || true
  done
  exit 1
}

# The value of the first metric line of the host whose metrics port is $1 that starts with $2,
# as an integer; -1 when there is none.
metric_at() {
  curl -sf "http://127.0.0.1:$1/metrics" |
    awk -v m="$2" 'index($0, m) == 1 { printf "%d\n", $NF; found = 1 } END { if (!found) print -1 }'
}

# True when no UDP or TCP socket holds port $1 (/proc lists the bound ones in hex).
port_free() {
  local hex
  hex=$(printf ':%04X ' "$1")
  ! grep -q "$hex" /proc/net/udp /proc/net/tcp /proc/net/udp6 /proc/net/tcp6 2>/dev/null
}

# Prints a base B with B..B+$1-1 all free inside 10000..19999; fails after 200 tries. Other
# tests take ports from 20000 up (the SIP driver's tests their RTP ranges, the rest the
# kernel's ephemeral ports), so a range found free here stays free while the site runs.
free_base() {
  local span=$1 base p ok
  for _ in $(seq 1 200); do
    base=$((10000 + (RANDOM % ((10000 - span) / 10 + 1)) * 10))
    ok=1
    for ((p = base; p < base + span; p++)); do
      port_free "$p" || { ok=0; break; }
    done
    [ "$ok" -eq 1 ] && { echo "$base"; return 0; }
  done
  echo "no $span free ports in a row" >&2
  return 1
}

# Successful and failed calls of a sipp run, from its statistics file (-trace_stat -stf FILE):
# the cumulative columns of the last line.
sipp_outcome() {
  awk -F';' 'NR == 1 { for (i = 1; i <= NF; i++) { if ($i == "SuccessfulCall(C)") s = i; if ($i == "FailedCall(C)") f = i } }
             END { print $s + 0, $f + 0 }' "$1"
}

# Starts a PostgreSQL server of the test's own (tests/support/postgres_server.sh) with its state
# in $1; sets conn (its ODBC connection text) and pgport, for sql below.
start_database() {
  bash "$(dirname "${BASH_SOURCE[0]}")/postgres_server.sh" start "$1" >/dev/null || return 1
  conn=$(cat "$1/conn")
  pgport=$(cat "$1/port")
}

# Runs one statement in the test database; prints the rows unaligned, without headers.
sql() { psql -At -q -h 127.0.0.1 -p "$pgport" -U xvc -d ivrtest -c "$1"; }
