#!/usr/bin/env bash
# What a bridge call costs by the page that makes it: get_ui_zoom timed from the engine's page, the same call from
# the boot page, and a bare script-message round trip (a minimal WebKitGTK program whose handler answers at once),
# first as the machine is, then with 1,000 idle processes started beside the shell (ended by pid afterwards).
# Targets: the engine page's call within 1.15 x the boot page's, and no slower with the 1,000 processes.
# The engine on 8901 is ours (reused through its runtime lock), as in bench/window_bench.sh.
# Runs in a network namespace and a D-Bus session with an unlocked gnome-keyring of its own, under Xvfb, in a
# temporary HOME (bench/private_session.sh).
# Usage: bench/bridge_call_bench.sh   (after scripts/build.sh; RUNS=5 runs per figure, CALLS=2000 calls per run)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TAVRIN_BUILD_DIR:-$root/build}
runs=${RUNS:-5}
batches=$(((${CALLS:-2000} + 99) / 100))
idle_count=${IDLE_PROCESSES:-1000}

source "$root/bench/private_session.sh"
enter_private_session "$0"

scratch=$BENCH_SCRATCH
data="$HOME/Library/Application Support/Tavrin"
engine_dir=$(mktemp -d "$build/bench/bridge-bench-engine.XXXXXX")
engine=""
idle=()
end_idle() {
  ((${#idle[@]})) || return 0
  kill "${idle[@]}" 2>/dev/null || true
  wait "${idle[@]}" 2>/dev/null || true
  idle=()
}
clear_keyring() { secret-tool clear service com.pellisk.tavrin account rirave-session 2>/dev/null || true; }
cleanup() {
  end_idle
  [[ -n $engine ]] && { kill -9 "$engine"; wait "$engine"; } 2>/dev/null || true
  rm -rf "$engine_dir"
  clear_keyring
}
trap cleanup EXIT
# The shell takes a lock's engine for its own only when the engine lies inside the shell's install folder.
cp "$build/install/qz-engine/qz-engine" "$engine_dir/qz-engine"
engine_bin=$(realpath "$engine_dir/qz-engine")

# Signed out: the boot page stays on its sign-in screen, where its calls are timed.
sign_out() {
  rm -f "$data/rirave_session.json"
  clear_keyring
}

start_reused_engine "$engine_bin" "$data"

median() {  # file, field → the median of the field's values
  tr ' ' '\n' <"$1" | sed -n "s/^$2=//p" | sort -g | awk '{ v[NR] = $1 } END { if (NR) printf "%.4f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; else printf "nan" }'
}

# One series: RUNS times each of the three, alternating, into $scratch/<label>-{engine,boot,bare}.
series() {
  local label=$1 i
  : >"$scratch/$label-engine"; : >"$scratch/$label-boot"; : >"$scratch/$label-bare"
  for i in $(seq "$runs"); do
    plant_returning_user
    env BENCH_CALL_BATCHES="$batches" timeout -k 10 300 "$build/bench/first_page_shell" 2>/dev/null |
      grep '^ipc' >>"$scratch/$label-engine" || true
    sign_out
    env BENCH_CALLS_ON_BOOT=1 BENCH_CALL_BATCHES="$batches" timeout -k 10 300 "$build/bench/first_page_shell" \
      2>/dev/null | grep '^ipc' >>"$scratch/$label-boot" || true
    env BENCH_BARE_IPC=1 BENCH_CALL_BATCHES="$batches" timeout -k 10 300 "$build/bench/minimal_webview" \
      2>/dev/null | grep '^ipc' >>"$scratch/$label-bare" || true
  done
}

# The median over runs of engine/boot within each run (the two run back to back, so a busy spell of the machine
# weighs on both).
paired_ratio() {
  paste -d' ' <(sed -n 's/.*median_ms=//p' "$1") <(sed -n 's/.*median_ms=//p' "$2") |
    awk 'NF == 2 && $2 > 0 { print "r=" $1 / $2 }' >"$scratch/ratios"
  median "$scratch/ratios" r
}

report() {
  local label=$1 e b r
  e=$(median "$scratch/$label-engine" median_ms)
  b=$(median "$scratch/$label-boot" median_ms)
  r=$(median "$scratch/$label-bare" median_ms)
  printf '%-26s engine page %s ms, boot page %s ms, bare %s ms; engine/boot %.3f, run by run %s (target <= 1.15) [%d/%d/%d runs]\n' \
    "$label" "$e" "$b" "$r" "$(echo "$e / $b" | bc -l)" "$(paired_ratio "$scratch/$label-engine" "$scratch/$label-boot")" \
    "$(wc -l <"$scratch/$label-engine")" "$(wc -l <"$scratch/$label-boot")" "$(wc -l <"$scratch/$label-bare")"
}

series as-is
for _ in $(seq "$idle_count"); do
  sleep 100000 &
  idle+=($!)
done
series "with $idle_count idle processes"
end_idle

printf 'get_ui_zoom per call, median over runs of the median batch of 100 (%d calls a run, %d processes on the machine at the end)\n' \
  "$((batches * 100))" "$(ls -d /proc/[0-9]* | wc -l)"
report as-is
report "with $idle_count idle processes"
e0=$(median "$scratch/as-is-engine" median_ms)
e1=$(median "$scratch/with $idle_count idle processes-engine" median_ms)
printf 'engine page with/without the idle processes: %.3f\n' "$(echo "$e1 / $e0" | bc -l)"
[[ -n "${BRIDGE_BENCH_RAW:-}" ]] && cat "$scratch"/*-engine "$scratch"/*-boot "$scratch"/*-bare
exit 0
