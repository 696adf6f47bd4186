# Sourced by the bench scripts: builds the server and the named bench program in build-bench,
# starts a throwaway PostgreSQL and a real rovel-server on free loopback ports, and stops both
# (by PID) when the script exits. Sets $port (public HTTP port) and $server (its PID).
#   start_bench_server BENCH_TARGET [extra postgres -c settings...]
source scripts/pg.sh

start_bench_server() {
  local target=$1
  shift
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROVEL_BENCH=ON \
    -DROVEL_TESTS=OFF >/dev/null
  ninja -C build-bench rovel-server "$target" >/dev/null

  work=$(mktemp -d /tmp/rovel-bench.XXXXXX)
  chmod 755 "$work"
  pg_init "$work/data" postgres >/dev/null
  local pgport
  pgport=$(free_port)
  pg_start "$work/data" "$pgport" -c fsync=off "$@" >/dev/null
  port=$(free_port)
  local sub
  sub=$(free_port)
  DATABASE_URL="postgres://postgres@127.0.0.1:$pgport/postgres?sslmode=disable" SERVER_PORT=$port \
    SUBDOMAIN_PORT=$sub ./build-bench/rovel-server >"$work/server.log" 2>&1 &
  server=$!
  trap stop_bench_server EXIT
  for _ in $(seq 100); do (echo >/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.1; done
}

stop_bench_server() {
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  pg_stop "$work/data" >/dev/null 2>&1 || true
  rm -rf "$work"
}
