#!/usr/bin/env bash
# Builds rovel and runs every test suite twice: in the normal build and in an
# AddressSanitizer + UndefinedBehaviorSanitizer build. Starts its own throwaway PostgreSQL
# on a free loopback port and stops it afterwards.
#   scripts/test.sh [--quick]    --quick: the normal build only
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
quick=0
[ "${1:-}" = "--quick" ] && quick=1

bash scripts/deps.sh
export CCACHE_BASEDIR="$root"  # cache hits across checkouts
source scripts/pg.sh

jobs=$(nproc)
build() {  # build DIR [cmake options]
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

pgdir=$(mktemp -d /tmp/rovel-test-pg.XXXXXX)
chmod 755 "$pgdir"
port=$(free_port)
cleanup() { pg_stop "$pgdir/data"; rm -rf "$pgdir"; }
trap cleanup EXIT
pg_init "$pgdir/data" postgres
pg_start "$pgdir/data" "$port" -c fsync=off -c synchronous_commit=off -c full_page_writes=off
export ROVEL_TEST_PG_URL="postgres://postgres@127.0.0.1:$port/postgres?sslmode=disable"

status=0
echo "== normal build"
build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd build && ctest -j "$jobs" --output-on-failure --timeout 300) || status=1

if [ "$quick" = 0 ]; then
  echo "== sanitizer build (ASan + UBSan)"
  build build-asan -DROVEL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  (cd build-asan && ctest -j "$jobs" --output-on-failure --timeout 300) || status=1
fi

# ctest's own summary line stays the last line of the output.
exit "$status"
