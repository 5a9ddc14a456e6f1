#!/usr/bin/env bash
# Runs every benchmark (the CTest label "bench") of a built tree in its short form
# (XVC_BENCH_SHORT=1), one after the other, after the tests: a few minutes in all. A benchmark
# fails here when it exits non-zero (its own run failed: calls refused, a query failed, no
# calls taken) or prints no figure ("name: number ..."). Its figures are printed but no
# target is judged: the machine is shared, and speed is told only by the full runs.
#   scripts/bench-short.sh [BUILD_DIR]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
export XVC_BENCH_SHORT=1

mapfile -t names < <(ctest --test-dir "$build" -L bench -N | sed -n 's/^ *Test *#[0-9]*: *//p')
if [ ${#names[@]} -eq 0 ]; then
  echo "bench-short: no benchmark in $build" >&2
  exit 1
fi

failed=()
for name in "${names[@]}"; do
  log="$build/bench-short-$name.log"
  started=$SECONDS
  status=0
  ctest --test-dir "$build" -R "^${name}\$" -V --timeout 600 >"$log" 2>&1 || status=$?
  # ctest -V puts the test's number before each line of its output.
  figures=$(grep -Ec '^[0-9]+: [A-Za-z0-9_]+: -?[0-9]' "$log" || true)
  took=$((SECONDS - started))
  if [ "$status" -eq 0 ] && [ "$figures" -gt 0 ]; then
    echo "bench-short: $name passed in ${took} s, $figures figures"
    sed -n 's/^[0-9]*: \([A-Za-z0-9_]*: .*\)$/    \1/p' "$log" | grep -E '^    [A-Za-z0-9_]+: ' || true
  else
    echo "bench-short: $name FAILED in ${took} s (ctest status $status, $figures figures); its output:" >&2
    cat "$log" >&2
    failed+=("$name")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "bench-short: failed: ${failed[*]}" >&2
  exit 1
fi
echo "bench-short: all ${#names[@]} benchmarks ran and measured"
