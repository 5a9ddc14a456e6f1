# Shared by the screenshot scripts (sourced, not run): the build folder, the checks for the
# program and the virtual display, a temporary home and runtime folder removed on exit, and
# free_port for ports of the run's own, so a host or test running beside it is not disturbed.
#   screenshot_setup NAME PROGRAM_NAME BUILD_DIR_ARGUMENT HINT
# sets root, build, program, home and runtime.
screenshot_setup() {
  local name="$1" program_name="$2" build_argument="$3" hint="$4"
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  build="${build_argument:-$root/build}"
  build="$(cd "$build" && pwd)"
  program="$build/bin/$program_name"
  if [[ ! -x "$program" ]]; then
    echo "$name: $program is not built$hint" >&2
    exit 1
  fi
  if ! command -v xvfb-run >/dev/null; then
    echo "$name: xvfb-run is missing (apt-get install xvfb xauth)" >&2
    exit 1
  fi
  home="$(mktemp -d)"
  runtime="$(mktemp -d)"
  chmod 700 "$runtime"
  trap 'rm -rf "$home" "$runtime"' EXIT
}

free_port() {
  python3 -c 'import socket,sys; s=socket.socket(socket.AF_INET, getattr(socket, sys.argv[1])); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' "$1" 2>/dev/null
}
