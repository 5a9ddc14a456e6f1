#!/usr/bin/env bash
# Sets up the machine, builds the system and runs its main job on the embedded defaults.
# Today that is the script checker compiling the example call flow with its include; once
# the runtime host lands, this starts the host on the same example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2
XVC_HOME="$PWD/examples" exec build/bin/xvcc --list "${@:-examples/demo.xvc}"
