#!/usr/bin/env bash
# Window benchmarks, side by side with a minimal WebKitGTK program of ours that shows the same start page:
#   first page: exec to the local page's load "finished" (port 8901 already served by our engine and owned,
#               so no stack start is timed), target <= 1.15 x the minimal program
#   memory:     PSS of the program and its WebKit processes at that moment, target <= 1.2 x
#   IPC:        10,000 get_ui_zoom calls from page script, median target < 1 ms
# The shell's user is a returning one, signed in and with models ready, so the boot page hands the window to the
# engine's page, where the calls are made.
#   with the stack: a start that brings up its own stack (port 8901 free, a fresh home each run holding the returning
#               user's records, the stand-ins beside the shell), exec to the engine's page, with where the time goes
#               (bench/start_stages.sh); alternating with the minimal program's first page
# Runs in a network namespace and a D-Bus session with an unlocked gnome-keyring of its own, under Xvfb, in a
# temporary HOME (bench/private_session.sh).
# Usage: bench/window_bench.sh   (after scripts/build.sh)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TAVRIN_BUILD_DIR:-$root/build}
runs=${RUNS:-5}

source "$root/bench/private_session.sh"
source "$root/bench/start_stages.sh"
enter_private_session "$0"

scratch=$BENCH_SCRATCH
data="$HOME/Library/Application Support/Tavrin"
# The shell takes a lock's engine for its own only when the engine's binary lies inside the shell's install folder
# (the folder of the running program), so the engine runs from a copy beside the benchmark programs.
engine_dir=$(mktemp -d "$build/bench/window-bench-engine.XXXXXX")
engine=""
clear_keyring() { secret-tool clear service com.pellisk.tavrin account rirave-session 2>/dev/null || true; }
cleanup() {
  [[ -n $engine ]] && { kill -9 "$engine"; wait "$engine"; } 2>/dev/null || true
  end_standins
  rm -rf "$engine_dir"
  clear_keyring  # the shell copies the planted session into the keyring
}
trap cleanup EXIT
cp "$build/install/qz-engine/qz-engine" "$engine_dir/qz-engine"
engine_bin=$(realpath "$engine_dir/qz-engine")

# Starts with the stack first, while nothing serves 8901.
install="$scratch/install"
make_install_folder "$install"
export STANDIN_RECORD_DIR="$scratch/rec"
mkdir -p "$STANDIN_RECORD_DIR"
: >"$scratch/minimal_stack" ; : >"$scratch/stack"
for i in $(seq "$runs"); do
  env BENCH_T0_NS="$(date +%s%N)" timeout -k 10 120 "$build/bench/minimal_webview" 2>/dev/null | grep first_page >>"$scratch/minimal_stack" || true
  (
    fresh_home "$scratch/stack-home"
    plant_returning_user
    run_stamped "$scratch/stack-log" env BENCH_STOP_AT_ENGINE_PAGE=1 timeout -k 10 120 "$install/first_page_shell"
  ) | tr '\n' ' ' >>"$scratch/stack" || true
  echo >>"$scratch/stack"
  [[ -n "${WINDOW_BENCH_LOG:-}" ]] && cat "$scratch/stack-log" >>"$WINDOW_BENCH_LOG"
done

plant_returning_user
clear_keyring

# Our engine on 8901, with the runtime lock that makes start-up reuse it.
start_reused_engine "$engine_bin" "$data"

stats() {  # name, then lines "x=..." → mean of a field
  awk -v f="$2" '{for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == f) { s += kv[2]; n++ } } } END { if (n) printf "%.1f", s / n; else printf "nan" }' "$1"
}
: >"$scratch/minimal" ; : >"$scratch/shell"
failed=""
for i in $(seq "$runs"); do
  env BENCH_T0_NS="$(date +%s%N)" timeout -k 10 120 "$build/bench/minimal_webview" 2>/dev/null | grep first_page >>"$scratch/minimal"
  # SIGTERM is the shell's exit event, so a shell that no longer answers it gets SIGKILL 10 s later.
  status=0
  env BENCH_T0_NS="$(date +%s%N)" timeout -k 10 120 "$build/bench/first_page_shell" 2>>"${WINDOW_BENCH_LOG:-/dev/null}" >>"$scratch/shell" || status=$?
  [[ $status == 0 ]] || failed+=" $status"
done
grep first_page "$scratch/shell" >"$scratch/shell_pages"
m_ms=$(stats "$scratch/minimal" first_page_ms); s_ms=$(stats "$scratch/shell_pages" first_page_ms)
m_kb=$(stats "$scratch/minimal" pss_kb); s_kb=$(stats "$scratch/shell_pages" pss_kb)
printf 'first page  shell %s ms, minimal %s ms, ratio %.3f (target <= 1.15), %d runs each\n' "$s_ms" "$m_ms" "$(echo "$s_ms / $m_ms" | bc -l)" "$runs"
printf 'memory PSS  shell %.1f MB, minimal %.1f MB, ratio %.3f (target <= 1.2)\n' "$(echo "$s_kb / 1024" | bc -l)" "$(echo "$m_kb / 1024" | bc -l)" "$(echo "$s_kb / $m_kb" | bc -l)"
grep ipc "$scratch/shell" | tail -1
printf '(shell runs: %d of %d reported the first page, %d timed the calls on the engine page; exit statuses other than 0:%s)\n' \
  "$(grep -c first_page "$scratch/shell" || true)" "$runs" "$(grep -c ipc "$scratch/shell" || true)" "${failed:- none}"

m_ms=$(stats "$scratch/minimal_stack" first_page_ms)
k_ms=$(stats "$scratch/stack" first_page_ms)
k_engine=$(stats "$scratch/stack" engine_page_loaded_ms)
printf '\nwith the stack (fresh home each run, stand-ins beside the shell, %d runs)\n' "$runs"
printf 'first page  shell %s ms, minimal %s ms, ratio %.3f; engine page loaded at %s ms\n' "$k_ms" "$m_ms" \
  "$(echo "$k_ms / $m_ms" | bc -l)" "$k_engine"
printf 'where the time goes (shell with the stack):\n'
stage_table "$scratch/stack" window
printf '(runs that reached the engine page: %d of %d; stacks that came up degraded: %d)\n' \
  "$(grep -c engine_page_loaded_ms "$scratch/stack" || true)" "$runs" "$(grep -c degraded=1 "$scratch/stack" || true)"
[[ -n "${WINDOW_BENCH_RAW:-}" ]] && cat "$scratch/minimal_stack" "$scratch/stack"
exit 0
