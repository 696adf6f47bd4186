#!/usr/bin/env bash
# Builds rovel-server and runs it in the foreground. When DATABASE_URL is unset and nothing
# answers at the default address (127.0.0.1:5432), it creates (once) and starts a PostgreSQL
# cluster local to this checkout (.pgdata/, role and database `rovel`), which keeps running
# after the server stops: `scripts/pg.sh stop` stops it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/deps.sh
export CCACHE_BASEDIR="$root"  # cache hits across checkouts
source scripts/pg.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target rovel-server

if [ -z "${DATABASE_URL:-}" ] && ! pg_ready 127.0.0.1 5432; then
  dir="$root/.pgdata"
  # As root the cluster runs as `postgres`, which must be able to reach the checkout.
  if [ "$(id -u)" -eq 0 ] && ! runuser -u postgres -- test -x "$root"; then
    dir="/var/tmp/rovel-pgdata-$(echo "$root" | md5sum | cut -c1-8)"
    echo "The postgres user cannot reach $root; keeping the local cluster in $dir"
  fi
  echo "$dir" >"$root/.pgdata.location"
  if [ ! -f "$dir/PG_VERSION" ]; then
    echo "Creating a local PostgreSQL cluster in $dir"
    pg_init "$dir" rovel
  fi
  echo "Starting the local PostgreSQL cluster on 127.0.0.1:5432"
  pg_start "$dir" 5432
  if ! "$PG_BIN/psql" -h 127.0.0.1 -p 5432 -U rovel -d postgres -tAc \
    "SELECT 1 FROM pg_database WHERE datname = 'rovel'" | grep -q 1; then
    "$PG_BIN/createdb" -h 127.0.0.1 -p 5432 -U rovel rovel
  fi
fi

exec ./build/rovel-server "$@"
