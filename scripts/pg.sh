#!/usr/bin/env bash
# PostgreSQL helpers shared by run.sh and test.sh. Source it, or run it:
#   scripts/pg.sh stop        stops the project-local cluster started by run.sh
# PostgreSQL refuses to run as root, so as root the cluster runs as the `postgres` user.
set -euo pipefail

PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}

# as_pg CMD...: runs a command as the user that owns the cluster.
as_pg() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

# pg_own DIR: hands a directory to the cluster's user.
pg_own() {
  if [ "$(id -u)" -eq 0 ]; then chown -R postgres:postgres "$1"; fi
}

# free_port: prints a free TCP port on 127.0.0.1.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null && return
  local p
  for p in $(seq 20000 20999 | shuf); do
    if ! (exec 3<>/dev/tcp/127.0.0.1/"$p") 2>/dev/null; then echo "$p"; return; fi
  done
  return 1
}

# pg_init DIR SUPERUSER: creates a cluster in DIR (trust on loopback only).
pg_init() {
  local dir=$1 user=$2
  mkdir -p "$dir"
  pg_own "$dir"
  chmod 700 "$dir"
  as_pg "$PG_BIN/initdb" -D "$dir" -U "$user" -A trust -E UTF8 --locale=C --no-sync >"$dir.initdb.log" 2>&1 ||
    { cat "$dir.initdb.log" >&2; return 1; }
}

# pg_start DIR PORT [extra postgres options]: starts the cluster on 127.0.0.1:PORT.
pg_start() {
  local dir=$1 port=$2
  shift 2
  as_pg "$PG_BIN/pg_ctl" -D "$dir" -w -t 60 -l "$dir/server.log" \
    -o "-p $port -c listen_addresses=127.0.0.1 -k $dir -c max_connections=200 $*" start >/dev/null ||
    { cat "$dir/server.log" >&2; return 1; }
}

# pg_stop DIR: fast shutdown.
pg_stop() {
  as_pg "$PG_BIN/pg_ctl" -D "$1" -m fast -w stop >/dev/null 2>&1 || true
}

# pg_ready HOST PORT: true when a server answers there.
pg_ready() {
  "$PG_BIN/pg_isready" -q -h "$1" -p "$2" -t 2
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  case "${1:-}" in
    stop)
      root=$(cd "$(dirname "$0")/.." && pwd)
      dir=$(cat "$root/.pgdata.location" 2>/dev/null || echo "$root/.pgdata")
      pg_stop "$dir"
      ;;
    *)
      echo "usage: scripts/pg.sh stop" >&2
      exit 2
      ;;
  esac
fi
