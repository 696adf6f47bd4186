#!/usr/bin/env bash
# Admission rate and memory per tunnel of a real rovel-server on a throwaway PostgreSQL.
#   bash bench/control.sh [TUNNELS] [CONCURRENCY]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/pg.sh
tunnels=${1:-1000}
concurrency=${2:-50}

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROVEL_BENCH=ON -DROVEL_TESTS=OFF >/dev/null
ninja -C build-bench rovel-server rovel-bench-control >/dev/null

work=$(mktemp -d /tmp/rovel-bench.XXXXXX)
chmod 755 "$work"
pg_init "$work/data" postgres >/dev/null
pgport=$(free_port)
pg_start "$work/data" "$pgport" -c fsync=off -c max_connections=200 >/dev/null
port=$(free_port)
sub=$(free_port)
ulimit -n 65536 2>/dev/null || ulimit -n 4096
DATABASE_URL="postgres://postgres@127.0.0.1:$pgport/postgres?sslmode=disable" SERVER_PORT=$port \
  SUBDOMAIN_PORT=$sub ./build-bench/rovel-server >"$work/server.log" 2>&1 &
server=$!
cleanup() { kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; pg_stop "$work/data" >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT
for _ in $(seq 100); do (echo >/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.1; done
./build-bench/bench/rovel-bench-control --port "$port" --pid "$server" --tunnels "$tunnels" --concurrency "$concurrency"
