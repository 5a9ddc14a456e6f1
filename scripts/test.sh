#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the test suite (benchmarks excluded).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j2
cd build
# A test selection that matches nothing fails instead of passing empty.
ctest --output-on-failure --no-tests=error -LE "bench|soak" -j2 --timeout 600
