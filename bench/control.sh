#!/usr/bin/env bash
# Admission rate and memory per tunnel of a real rovel-server on a throwaway PostgreSQL.
#   bash bench/control.sh [TUNNELS] [CONCURRENCY]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/server.sh
tunnels=${1:-1000}
concurrency=${2:-50}

ulimit -n 65536 2>/dev/null || ulimit -n 4096
start_bench_server rovel-bench-control -c max_connections=200
./build-bench/bench/rovel-bench-control --port "$port" --pid "$server" --tunnels "$tunnels" --concurrency "$concurrency"
