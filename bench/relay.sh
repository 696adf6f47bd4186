#!/usr/bin/env bash
# The HTTP relay of a real rovel-server on a throwaway PostgreSQL: pacing of a streamed
# answer, a whole answer above the burst, and small-request latency against a direct server.
#   bash bench/relay.sh [SECONDS] [REQUESTS]
# SECONDS: how long the paced stream runs at the tunnel's rate; REQUESTS: per small-request run.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/server.sh
seconds=${1:-16}
requests=${2:-5000}

start_bench_server rovel-bench-relay
./build-bench/bench/rovel-bench-relay --port "$port" --seconds "$seconds" --requests "$requests"
