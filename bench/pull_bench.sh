#!/usr/bin/env bash
# Following a model pull of 100,000 progress lines streamed as fast as the model-server stand-in can: CPU time
# (user + system) per line of the shell's downloader beside curl piping the same stream into a line counter
# (target at most 2 x). Five runs each, alternating; the medians are printed.
# Usage: bench/pull_bench.sh   (after scripts/build.sh)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TAVRIN_BUILD_DIR:-$root/build}
lines=100000
scratch=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$scratch/pulls.json" <<JSON
{"bench:1": {"pieces": ["{\"status\":\"pulling manifest\"}\n"], "progress_lines": $lines,
             "closing": ["{\"status\":\"success\"}\n"], "install": false}}
JSON
STANDIN_PULL_SCRIPT="$scratch/pulls.json" "$build/install/ollama-runtime/ollama" "$port" &
server=$!
trap 'kill $server; wait $server 2>/dev/null || true; rm -rf "$scratch"' EXIT
for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.1; done
url=http://127.0.0.1:$port

cpu_seconds() {  # runs "$@" and prints its user + system seconds (children included)
  local TIMEFORMAT='%3U %3S' out
  out=$({ time "$@" >/dev/null 2>&1; } 2>&1 | tail -1)
  awk '{printf "%.3f\n", $1 + $2}' <<<"$out"
}
shell_run() { "$build/bench/pull_follow" "$url" bench:1; }
curl_run() { curl -sN -X POST -H 'Content-Type: application/json' -d '{"name":"bench:1","stream":true}' \
  "$url/api/pull" | wc -l; }

shell_run >/dev/null  # a failing pull stops the script here rather than being timed
shell=() curl=()
for _ in 1 2 3 4 5; do
  shell+=("$(cpu_seconds shell_run)")
  curl+=("$(cpu_seconds curl_run)")
done
median() { printf '%s\n' "$@" | sort -g | sed -n 3p; }
s=$(median "${shell[@]}") c=$(median "${curl[@]}")
echo "lines per pull: $lines"
echo "shell downloader: ${s} s CPU  ($(awk -v t="$s" -v n=$lines 'BEGIN{printf "%.2f", t*1e6/n}') us/line)  runs: ${shell[*]}"
echo "curl | wc -l:     ${c} s CPU  ($(awk -v t="$c" -v n=$lines 'BEGIN{printf "%.2f", t*1e6/n}') us/line)  runs: ${curl[*]}"
echo "ratio: $(awk -v a="$s" -v b="$c" 'BEGIN{printf "%.2f", a/b}')"
