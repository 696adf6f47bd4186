#!/usr/bin/env bash
# The HTTP relay of a real rovel-server on a throwaway PostgreSQL: pacing of a streamed
# answer, a whole answer above the burst, and small-request latency against a direct server.
#   bash bench/relay.sh [SECONDS] [REQUESTS]
# SECONDS: how long the paced stream runs at the tunnel's rate; REQUESTS: per small-request run.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/pg.sh
seconds=${1:-16}
requests=${2:-5000}

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROVEL_BENCH=ON -DROVEL_TESTS=OFF >/dev/null
ninja -C build-bench rovel-server rovel-bench-relay >/dev/null

work=$(mktemp -d /tmp/rovel-bench.XXXXXX)
chmod 755 "$work"
pg_init "$work/data" postgres >/dev/null
pgport=$(free_port)
pg_start "$work/data" "$pgport" -c fsync=off >/dev/null
port=$(free_port)
sub=$(free_port)
DATABASE_URL="postgres://postgres@127.0.0.1:$pgport/postgres?sslmode=disable" SERVER_PORT=$port \
  SUBDOMAIN_PORT=$sub ./build-bench/rovel-server >"$work/server.log" 2>&1 &
server=$!
cleanup() { kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; pg_stop "$work/data" >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT
for _ in $(seq 100); do (echo >/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.1; done
./build-bench/bench/rovel-bench-relay --port "$port" --seconds "$seconds" --requests "$requests"
