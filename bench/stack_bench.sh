#!/usr/bin/env bash
# Stack benchmarks of the shell against the stand-ins (which listen at once), in a temporary install folder
# and HOME. Prints each figure beside its reference.
#   stack-up: probe mode, exec to exit, against the floor of one 250 ms readiness poll per side process
#   stop:     SIGTERM to exit of a four-process stack whose members exit on SIGTERM, sent right after
#             ENGINE_READY and once the page has loaded (target 0.2 s each)
#   idle:     CPU seconds and resident memory of a headless shell over IDLE_SECONDS (default 600)
# Usage: bench/stack_bench.sh [stackup|stop|idle|all]   (the build must exist: scripts/build.sh)
set -euo pipefail
# The stop is the windowed shell's exit, so it needs a display.
if [[ -z "${DISPLAY:-}" ]]; then exec xvfb-run -a -s "-screen 0 1920x1080x24" "$0" "$@"; fi
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TAVRIN_BUILD_DIR:-$root/build}
what=${1:-all}
runs=${RUNS:-10}
idle_seconds=${IDLE_SECONDS:-600}

scratch=$(mktemp -d)
pids_to_end=()
cleanup() {
  for p in "${pids_to_end[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  for f in "$scratch"/rec/*.pids; do [[ -f $f ]] && while read -r p; do kill -9 "$p" 2>/dev/null || true; done <"$f"; done
  rm -rf "$scratch"
}
trap cleanup EXIT
mkdir -p "$scratch/install/ollama-runtime" "$scratch/install/qz-engine" "$scratch/rec"
cp "$build/install/tavrin" "$build/install/libtavrin-window.so" "$scratch/install/"
cp "$build/install/ollama-runtime/ollama" "$scratch/install/ollama-runtime/ollama"
cp "$build/install/qz-engine/qz-engine" "$scratch/install/qz-engine/qz-engine"

fresh_home() { rm -rf "$scratch/home"; mkdir -p "$scratch/home"; }
end_standins() {
  for f in "$scratch"/rec/*.pids; do
    [[ -f $f ]] || continue
    while read -r p; do kill -9 "$p" 2>/dev/null || true; done <"$f"
    rm -f "$f"
  done
  # The fixed ports must be free again before the next run.
  for _ in $(seq 100); do
    (exec 3<>/dev/tcp/127.0.0.1/8901) 2>/dev/null || break
    sleep 0.02
  done
}
now() { date +%s.%N; }

stackup() {
  local total=0 t0 t1 best=999
  for i in $(seq "$runs"); do
    fresh_home
    t0=$(now)
    HOME="$scratch/home" STANDIN_RECORD_DIR="$scratch/rec" QZ_COLLISION_PROBE=1 "$scratch/install/tavrin" 2>/dev/null
    t1=$(now)
    end_standins
    local d; d=$(echo "$t1 - $t0" | bc -l)
    total=$(echo "$total + $d" | bc -l)
    best=$(echo "if ($d < $best) $d else $best" | bc -l)
  done
  local mean; mean=$(echo "$total / $runs" | bc -l)
  printf 'stack-up  mean %.3f s  best %.3f s  floor 1.000 s (4 x 250 ms)  ratio %.3f  (target <= 1.05)\n' \
    "$mean" "$best" "$(echo "$mean / 1.0" | bc -l)"
}

# One SIGTERM per run at the point given: "ready" right after ENGINE_READY (the window is still being built),
# "page" once the engine's page has been served to the window.
stop_at() {
  local point=$1 total=0 total_exit=0 worst=0
  for i in $(seq "$runs"); do
    fresh_home
    rm -f "$scratch"/rec/*.served
    HOME="$scratch/home" STANDIN_RECORD_DIR="$scratch/rec" "$scratch/install/tavrin" 2>"$scratch/log" &
    local shell=$!
    pids_to_end+=("$shell")
    until grep -q "composition-state -> ENGINE_READY" "$scratch/log" 2>/dev/null; do sleep 0.002; done
    if [[ $point == page ]]; then
      until [[ -s "$scratch/rec/engine.served" ]]; do sleep 0.002; done
      sleep 0.2  # let the page settle
    fi
    local t0 t1 t2; t0=$(now)
    kill -TERM "$shell"
    # The stop ends with the instance lock's removal.
    while [[ -e "$scratch/home/Library/Application Support/Tavrin/instance.lock" ]]; do sleep 0.002; done
    t1=$(now)
    wait "$shell" || true
    t2=$(now)
    # Every lock must be gone.
    if compgen -G "$scratch/home/Library/Application Support/Tavrin/run/*/runtime.lock" >/dev/null; then
      echo "stop ($point): a runtime lock was left behind" >&2
    fi
    end_standins
    local d; d=$(echo "$t2 - $t0" | bc -l)
    total=$(echo "$total + $t1 - $t0" | bc -l)
    total_exit=$(echo "$total_exit + $d" | bc -l)
    worst=$(echo "if ($d > $worst) $d else $worst" | bc -l)
  done
  printf 'stop/%-5s mean %.3f s to the stack stopped and every lock released, %.3f s to process exit (worst %.3f), %d runs  (target < 0.200 s)\n' \
    "$point" "$(echo "$total / $runs" | bc -l)" "$(echo "$total_exit / $runs" | bc -l)" "$worst" "$runs"
}

stop() { stop_at ready; stop_at page; }

idle() {
  fresh_home
  HOME="$scratch/home" STANDIN_RECORD_DIR="$scratch/rec" QZ_STACK_ONLY=1 "$scratch/install/tavrin" 2>"$scratch/log" &
  local shell=$!
  pids_to_end+=("$shell")
  until grep -q "supervising stack headless" "$scratch/log" 2>/dev/null; do sleep 0.05; done
  # The reference: the least a supervisor of this design can do (wake every 5 s, ask about four children).
  g++ -O2 -std=c++23 -pthread "$root/bench/idle_reference.cpp" -o "$scratch/idle_reference"
  "$scratch/idle_reference" &
  local reference=$!
  pids_to_end+=("$reference")
  # On-CPU time of every thread in nanoseconds (schedstat): the tick counts of /proc/PID/stat are 10 ms
  # coarse, as coarse as the whole target.
  cpu_ns() { cat /proc/"$1"/task/*/schedstat | awk '{s += $1} END {printf "%d", s}'; }
  local c0 r0 c1 r1; c0=$(cpu_ns "$shell"); r0=$(cpu_ns "$reference")
  sleep "$idle_seconds"
  c1=$(cpu_ns "$shell"); r1=$(cpu_ns "$reference")
  local rss; rss=$(awk '/VmRSS/ {print $2}' "/proc/$shell/status")
  local rss_ref; rss_ref=$(awk '/VmRSS/ {print $2}' "/proc/$reference/status")
  printf 'idle      %d s headless: CPU %.4f s, reference %.4f s (target < 0.010)  RSS %.1f MB, reference %.1f MB (target < 10)\n' \
    "$idle_seconds" "$(echo "($c1 - $c0) / 1000000000" | bc -l)" "$(echo "($r1 - $r0) / 1000000000" | bc -l)" \
    "$(echo "$rss / 1024" | bc -l)" "$(echo "$rss_ref / 1024" | bc -l)"
  pkill -KILL -P "$reference" || true
  kill -9 "$shell"; wait "$shell" 2>/dev/null || true
  end_standins
}

case $what in
  stackup) stackup ;;
  stop) stop ;;
  idle) idle ;;
  all) stackup; stop; idle ;;
esac
