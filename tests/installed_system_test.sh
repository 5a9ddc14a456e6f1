#!/usr/bin/env bash
# The installed system on its own. Installs the build into a temporary prefix and runs the
# demo call from there: the installed headless host on the installed example flow, with the
# sound-card driver on its timed null device, and the installed virtual telephone as the
# caller. Where the machine allows a private mount namespace (root, or user namespaces), the
# source and build folders are covered with empty ones while the programs run; either way they
# run with a working directory and an environment that do not name those folders, and no file
# the running host maps, and no library the installed files need, may lie in them. Then the
# host is started once more as the installed service unit says, and must load its flow.
#
# Usage: installed_system_test.sh CMAKE BUILD_DIR SOURCE_DIR
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }

# The call itself, once the tree is installed; in its own mount namespace when there is one.
run_call() {
  local prefix=$1 work=$2 build=$3 source=$4 hide=$5
  if [[ $hide == 1 ]]; then
    mount -t tmpfs -o ro,size=1m xvc-hidden "$build"
    [[ -d $source ]] && mount -t tmpfs -o ro,size=1m xvc-hidden "$source"
    [[ -z $(ls -A "$build") ]] || fail "the build folder is still visible"
    echo "the source and build folders are hidden"
  fi

  local home=$work/home runtime=$work/run
  mkdir -p "$home" "$runtime"
  chmod 700 "$runtime"
  cd "$home"

  # A UDP or TCP port that nothing on the machine holds now.
  free_port() {
    local port
    while :; do
      port=$((20000 + RANDOM % 20000))
      grep -qi ":$(printf '%04X' "$port") " /proc/net/udp /proc/net/udp6 /proc/net/tcp /proc/net/tcp6 \
        2>/dev/null || { echo "$port"; return; }
    done
  }
  local phone_port; phone_port=$(free_port)
  # The installed programs' own application directory (no XVC_HOME): it holds only this
  # CTI.ini, so syllables, the flow's include and its prompts must come from share/xvc.
  local appdir=$home/.local/share/xvc
  mkdir -p "$appdir"
  cat > "$appdir/CTI.ini" <<INI
[板卡配置]
驱动程序=Gavotte
[声卡驱动]
虚拟电话UDP端口=$phone_port
使用空设备=1
显示动作=1
[CTI网络配置]
服务器端口=$(free_port)
调试服务UDP端口=$(free_port)
调试客户端UDP端口=$(free_port)
[启动文件]
文件=$prefix/share/xvc/demo.xvc
INI
  local -a clean_env=(env -i PATH=/usr/bin:/bin HOME="$home" XDG_RUNTIME_DIR="$runtime" LANG=C.UTF-8)

  "${clean_env[@]}" "$prefix/bin/Brannock" --headless 1 > host.log 2>&1 < /dev/null &
  host=$!  # global: the trap below outlives this function
  trap 'kill $host 2>/dev/null || true' EXIT
  log=$home/host.log
  wait_for() {  # TEXT SECONDS, in the output of the running host
    local tries=$(($2 * 10))
    while ! grep -qF -- "$1" "$log"; do
      ((tries-- > 0)) || { cat "$log" >&2; fail "no \"$1\" from the host"; }
      kill -0 $host 2>/dev/null || { cat "$log" >&2; fail "the host ended"; }
      sleep 0.1
    done
  }
  wait_for "初始化完成" 15
  sleep 1  # the start-up script loads half a second after the card is ready

  printf 'call 95500 8101\nwait 2\nkeys 1#\nwait 25\nhangup\n' > call.txt
  "${clean_env[@]}" "$prefix/bin/Wicket" --port "$phone_port" --script call.txt > phone.log 2>&1 &
  local phone=$!
  # The flow reads out the balance and hangs up by itself.
  wait_for "声卡: 挂机" 30
  kill $phone 2>/dev/null || true
  wait $phone 2>/dev/null || true

  cat host.log
  local shared=$prefix/share/xvc
  for line in "声卡: 来电" "声卡: 放音 $shared/voc/menu.vox" "声卡: 按键 1" "声卡: 放音 $shared/SysVox/"; do
    grep -qF -- "$line" host.log || fail "no \"$line\" in the host's output"
  done

  # What the running host has mapped: its modules from the installed tree, nothing from the
  # source or build folders.
  local maps; maps=$(cat /proc/$host/maps)
  for module in libHalyard.so libTessel.so libDovetail.so libGavotte.so; do
    grep -qF "$prefix/lib/xvc/$module" <<<"$maps" || fail "$module not mapped from $prefix/lib/xvc"
  done
  if grep -F -e "$build/" -e "$source/" <<<"$maps"; then fail "the host maps files of the build or source folder"; fi

  # Every installed program and library resolves its libraries without those folders.
  local file deps
  for file in "$prefix"/bin/* "$prefix"/lib/xvc/*.so; do
    deps=$(ldd "$file")
    if grep -F -e "not found" -e "$build/" -e "$source/" <<<"$deps"; then fail "$file: libraries"; fi
  done
  [[ -d $appdir/TempWav ]] || fail "the host did not work in its own application directory"

  # The service: the host started as the installed unit starts it, with the unit's command,
  # environment and working directory, %S and %t standing for folders of this test. Its
  # application directory is the state directory, and it loads the flow named there.
  kill $host
  wait $host 2>/dev/null || true
  local unit=$prefix/lib/systemd/system/brannock.service
  local state=$work/state/xvc
  mkdir -p "$state" "$work/service-run/xvc"
  chmod 700 "$work/service-run/xvc"
  cp "$appdir/CTI.ini" "$state/CTI.ini"
  unit_value() { sed -n "s/^$1=//p" "$unit" | sed -e "s|%S|$work/state|g" -e "s|%t|$work/service-run|g"; }
  local -a unit_env unit_command
  read -r -a unit_env <<<"$(unit_value Environment)"
  read -r -a unit_command <<<"$(unit_value ExecStart)"
  cd "$(unit_value WorkingDirectory)"
  log=$work/service.log
  env -i PATH=/usr/bin:/bin "${unit_env[@]}" "${unit_command[@]}" > "$log" 2>&1 < /dev/null &
  host=$!
  wait_for "主机状态: 服务中" 15
  [[ -d $state/TempWav ]] || fail "the service does not use its state directory"

  # systemctl reload: the unit's reload command, with the host as its main process, loads the
  # start-up script again while the host goes on.
  local -a reload_command
  read -r -a reload_command <<<"$(unit_value ExecReload | sed "s/\$MAINPID/$host/")"
  [[ ${#reload_command[@]} -gt 0 ]] || fail "the unit has no ExecReload"
  "${reload_command[@]}" || fail "the unit's reload command failed"
  wait_for "收到重新载入信号, 载入启动脚本 $prefix/share/xvc/demo.xvc" 15
  local tries=150
  while [[ $(grep -c "编译完毕 Error:0个" "$log") -lt 2 ]]; do
    ((tries-- > 0)) || { cat "$log" >&2; fail "the reload did not compile the flow"; }
    sleep 0.1
  done

  # systemctl stop: SIGTERM during a call. The host takes no new calls, the call goes on to
  # the flow's own hang-up, and then the host ends by itself, successfully.
  "${clean_env[@]}" "$prefix/bin/Wicket" --port "$phone_port" --script "$home/call.txt" > "$work/service-phone.log" 2>&1 &
  phone=$!
  wait_for "声卡: 按键 1" 20
  kill -TERM $host
  wait_for "主机状态: 排空中, 不接新呼叫" 10
  wait_for "声卡: 挂机" 40
  local status=0
  wait $host || status=$?
  kill $phone 2>/dev/null || true
  wait $phone 2>/dev/null || true
  [[ $status -eq 0 ]] || { cat "$log" >&2; fail "the drained host ended with $status"; }
  grep -qF "通话已全部结束, 主机退出" "$log" || { cat "$log" >&2; fail "the host did not wait for its call"; }
  echo "PASS: the demo call ran from $prefix alone, and the host starts, reloads and stops as its unit says"
}

if [[ ${1:-} == --run-call ]]; then
  shift
  run_call "$@"
  exit
fi

cmake=$1
build=$(realpath "$2")
source=$(realpath "$3")
work=$(realpath "$(mktemp -d /tmp/xvc-installed-XXXXXX)")
trap 'rm -rf "$work"' EXIT
case "$work/" in "$build/"* | "$source/"*) fail "the temporary folder lies inside the source or build folder" ;; esac

"$cmake" --install "$build" --prefix "$work/prefix" > "$work/install.log" || { cat "$work/install.log"; fail "install"; }
unit=$work/prefix/lib/systemd/system/brannock.service
grep -qxF "ExecStart=$work/prefix/bin/Brannock --headless 1" "$unit" || fail "the unit does not start the installed host"

hide=0
if unshare --mount --propagation private true 2>/dev/null; then
  hide=1
  launcher=(unshare --mount --propagation private)
elif unshare --user --map-root-user --mount true 2>/dev/null; then
  hide=1
  launcher=(unshare --user --map-root-user --mount --propagation private)
else
  echo "note: no mount namespace here; the folders stay visible, the checks of maps and ldd remain"
  launcher=()
fi
"${launcher[@]}" bash "$0" --run-call "$work/prefix" "$work" "$build" "$source" "$hide"
