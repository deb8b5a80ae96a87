#!/usr/bin/env bash
# /v1/run overhead against a model-server stand-in that answers at once, beside the stand-in called directly.
# Usage: bench/run_endpoint_bench.sh [requests]   (builds the program first)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TAVRIN_BUILD_DIR:-$root/build}
cmake --build "$build" --target run_endpoint_bench >/dev/null
"$build/bench/run_endpoint_bench" "${1:-2000}"
