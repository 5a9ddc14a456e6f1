#!/usr/bin/env bash
# A throw-away PostgreSQL server for the database tests and the database benchmark:
#   postgres_server.sh start STATE   initdb into a new temporary folder, start the server on a
#                                    free loopback port, create the database "ivrtest"
#   postgres_server.sh stop STATE    stop the server and remove the temporary folder
#   postgres_server.sh pause STATE   stop the server only (the data stays)
#   postgres_server.sh resume STATE  start it again on the same port
# STATE is a folder of the caller; "start" writes into it:
#   conn  the ODBC connection text of the database (no password: the server trusts loopback)
#   port, dir, bin
# The server refuses to run as root, so under root (CI) it runs as the unprivileged user
# "nobody" and the temporary folder is handed to that user.
set -euo pipefail

action=${1:-}
state=${2:-}
if [ -z "$action" ] || [ -z "$state" ]; then
  echo "usage: $0 start|stop|pause|resume STATE" >&2
  exit 2
fi

as_server_user() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u nobody -- "$@"
  else
    "$@"
  fi
}

find_bin() {
  local dir
  dir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)
  if [ -z "$dir" ] || [ ! -x "$dir/initdb" ] || [ ! -x "$dir/pg_ctl" ]; then
    echo "postgres_server: no PostgreSQL server binaries under /usr/lib/postgresql/*/bin;" \
         "install the packages of scripts/setup.sh (postgresql)" >&2
    exit 1
  fi
  echo "$dir"
}

free_port() {
  # Any loopback port the kernel hands out; a clash with a port taken in between makes the
  # start fail, and the caller tries again.
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null ||
    echo $(( 20000 + RANDOM % 30000 ))
}

start_server() {
  local bin=$1 dir=$2 port=$3
  as_server_user "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-p $port -k $dir/socket -c listen_addresses=127.0.0.1 -c fsync=off" start >/dev/null
}

case "$action" in
  start)
    bin=$(find_bin)
    # A run that was killed may have left its server behind: it goes first.
    [ -f "$state/dir" ] && bash "$0" stop "$state"
    mkdir -p "$state"
    dir=$(mktemp -d "${TMPDIR:-/tmp}/xvc-pg-XXXXXX")
    mkdir -p "$dir/socket"
    chmod 755 "$dir"
    [ "$(id -u)" -eq 0 ] && chown -R nobody:nogroup "$dir"
    echo "$dir" >"$state/dir"
    echo "$bin" >"$state/bin"
    as_server_user "$bin/initdb" -D "$dir/data" -U xvc --auth=trust -E UTF8 --no-locale \
      >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
    started=0
    for _ in 1 2 3 4 5; do
      port=$(free_port)
      if start_server "$bin" "$dir" "$port"; then
        started=1
        break
      fi
    done
    if [ "$started" -ne 1 ]; then
      cat "$dir/server.log" >&2 || true
      exit 1
    fi
    echo "$port" >"$state/port"
    as_server_user "$bin/createdb" -h 127.0.0.1 -p "$port" -U xvc ivrtest
    echo "DRIVER=PostgreSQL ANSI;Server=127.0.0.1;Port=$port;Database=ivrtest;UID=xvc;" >"$state/conn"
    echo "postgres_server: running on 127.0.0.1:$port in $dir"
    ;;
  pause)
    as_server_user "$(cat "$state/bin")/pg_ctl" -D "$(cat "$state/dir")/data" -m fast -w stop >/dev/null
    ;;
  resume)
    start_server "$(cat "$state/bin")" "$(cat "$state/dir")" "$(cat "$state/port")"
    ;;
  stop)
    [ -f "$state/dir" ] || exit 0
    dir=$(cat "$state/dir")
    if [ -f "$dir/data/postmaster.pid" ]; then
      as_server_user "$(cat "$state/bin")/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null || true
    fi
    rm -rf "$dir"
    rm -f "$state/dir" "$state/port" "$state/conn" "$state/bin"
    ;;
  *)
    echo "postgres_server: unknown action $action" >&2
    exit 2
    ;;
esac
