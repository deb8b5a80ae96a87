#!/usr/bin/env bash
# Window benchmarks, side by side with a minimal WebKitGTK program of ours that shows the same start page:
#   first page: exec to the local page's load "finished" (port 8901 already served by our engine and owned,
#               so no stack start is timed), target <= 1.15 x the minimal program
#   memory:     PSS of the program and its WebKit processes at that moment, target <= 1.2 x
#   IPC:        10,000 get_ui_zoom calls from page script, median target < 1 ms
# Usage: bench/window_bench.sh   (after scripts/build.sh; runs under xvfb-run when there is no display)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TAVRIN_BUILD_DIR:-$root/build}
runs=${RUNS:-5}
if [[ -z "${DISPLAY:-}" ]]; then exec xvfb-run -a -s "-screen 0 1920x1080x24" "$0" "$@"; fi

scratch=$(mktemp -d)
engine=""
cleanup() { [[ -n $engine ]] && { kill -9 "$engine"; wait "$engine"; } 2>/dev/null; rm -rf "$scratch"; }
trap cleanup EXIT
export HOME="$scratch/home" XDG_DATA_HOME="$scratch/home/.local/share" XDG_CONFIG_HOME="$scratch/home/.config"
data="$HOME/Library/Application Support/Tavrin"
mkdir -p "$data/run/engine"

# Our engine on 8901, with the runtime lock that makes start-up reuse it.
"$build/install/qz-engine/qz-engine" 8901 2>/dev/null &
engine=$!
until (exec 3<>/dev/tcp/127.0.0.1/8901) 2>/dev/null; do sleep 0.02; done
cat >"$data/run/engine/runtime.lock" <<LOCK
{
  "pid": $engine,
  "port": 8901,
  "binary_path": "$build/install/qz-engine/qz-engine",
  "app_version": "0.1.0",
  "started_at": "$(date -u +%Y-%m-%dT%H:%M:%S.000Z)",
  "runtime_instance_id": "bench"
}
LOCK

stats() {  # name, then lines "x=..." → mean of a field
  awk -v f="$2" '{for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == f) { s += kv[2]; n++ } } } END { printf "%.1f", s / n }' "$1"
}
: >"$scratch/minimal" ; : >"$scratch/shell"
for i in $(seq "$runs"); do
  env BENCH_T0_NS="$(date +%s%N)" "$build/bench/minimal_webview" 2>/dev/null | grep first_page >>"$scratch/minimal"
  env BENCH_T0_NS="$(date +%s%N)" "$build/bench/first_page_shell" 2>/dev/null >>"$scratch/shell"
done
grep first_page "$scratch/shell" >"$scratch/shell_pages"
m_ms=$(stats "$scratch/minimal" first_page_ms); s_ms=$(stats "$scratch/shell_pages" first_page_ms)
m_kb=$(stats "$scratch/minimal" pss_kb); s_kb=$(stats "$scratch/shell_pages" pss_kb)
printf 'first page  shell %s ms, minimal %s ms, ratio %.3f (target <= 1.15), %d runs each\n' "$s_ms" "$m_ms" "$(echo "$s_ms / $m_ms" | bc -l)" "$runs"
printf 'memory PSS  shell %.1f MB, minimal %.1f MB, ratio %.3f (target <= 1.2)\n' "$(echo "$s_kb / 1024" | bc -l)" "$(echo "$m_kb / 1024" | bc -l)" "$(echo "$s_kb / $m_kb" | bc -l)"
grep ipc "$scratch/shell" | tail -1
