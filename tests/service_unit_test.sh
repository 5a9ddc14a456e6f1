#!/usr/bin/env bash
# The service unit as the installed system has it: the build is installed into a temporary
# prefix, and systemd's own tools judge the unit that lands there. systemd-analyze verify must
# accept every line (an unknown or misspelt setting is only a warning to systemd, which would
# then quietly run the host without it), the offline security rating must be 2.5 or lower,
# and the unit must still give the host what it needs to take calls.
#
# Usage: service_unit_test.sh CMAKE BUILD_DIR
# Exits 77 (skipped) only where systemd-analyze is missing.
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }

cmake=$1
build=$2
readonly limit=2.5

if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze is not installed (Debian package systemd); the unit was not rated"
  exit 77
fi

work=$(mktemp -d /tmp/xvc-unit-XXXXXX)
trap 'rm -rf "$work"' EXIT
"$cmake" --install "$build" --prefix "$work/prefix" > "$work/install.log" || { cat "$work/install.log"; fail "install"; }
unit=$work/prefix/lib/systemd/system/brannock.service
[[ -f $unit ]] || fail "the install wrote no $unit"

# verify also checks that ExecStart names an executable, which the installed host is.
verify=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify: $verify"
[[ -z $verify ]] || fail "systemd-analyze verify complains:"$'\n'"$verify"

rating=$(systemd-analyze security --offline=true --no-pager "$unit" 2>&1) || true
echo "$rating"
exposure=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9][0-9]*\.[0-9]\).*/\1/p' <<<"$rating")
[[ -n $exposure ]] || fail "no overall exposure figure in the rating"
awk -v e="$exposure" -v l="$limit" 'BEGIN { exit !(e <= l) }' ||
  fail "exposure $exposure is above $limit"

# What the host cannot do without, whatever the hardening: one row per need, the setting and
# a pattern its value must match (a missing setting matches nothing).
value() { sed -n "s/^$1=//p" "$unit" | tr '\n' ' '; }
needs=(
  "calls, PostgreSQL over TCP|RestrictAddressFamilies|(^| )AF_INET( |$)"
  "IPv6 peers|RestrictAddressFamilies|(^| )AF_INET6( |$)"
  "PostgreSQL's socket, the journal|RestrictAddressFamilies|(^| )AF_UNIX( |$)"
  "the sound card|DeviceAllow|^char-alsa rw"
  "the application directory|StateDirectory|^xvc $"
  "the one-host lock|RuntimeDirectory|^xvc $"
  "files made private|UMask|^0027 $"
  "systemctl reload loads the flow again|ExecReload|^/bin/kill -HUP \\\$MAINPID $"
  "a stop that waits for the calls in progress|TimeoutStopSec|^[0-9]+ $"
)
for row in "${needs[@]}"; do
  IFS='|' read -r need key pattern <<<"$row"
  [[ $(value "$key") =~ $pattern ]] || fail "$need: $key=$(value "$key") does not match $pattern"
done
# A stop lasts the host's wait for its calls (停止等待秒, 30 by default) and the 5 s after it.
(( $(value TimeoutStopSec) > 35 )) || fail "TimeoutStopSec=$(value TimeoutStopSec) ends a drain before its calls"
# And what would cut it off: any caller may reach it, and it must see the sound devices.
for key in IPAddressDeny PrivateNetwork PrivateDevices; do
  [[ -z $(value "$key") || $(value "$key") =~ ^(no|false|0)\ $ ]] || fail "$key=$(value "$key") would cut the host off"
done
echo "PASS: the installed unit is accepted by systemd-analyze verify and rated $exposure (at most $limit)"
