#!/usr/bin/env bash
# Stack benchmarks of the shell against the stand-ins (which listen at once), in a temporary install folder
# and HOME. Prints each figure beside its reference.
#   stack-up: probe mode, exec to exit, against the floor of one 250 ms readiness poll per side process
#   stop:     SIGTERM to exit of a four-process stack whose members exit on SIGTERM, sent right after
#             ENGINE_READY and once the page has loaded (target 0.2 s each)
#   idle:     CPU seconds and resident memory of a headless shell over IDLE_SECONDS (default 600)
#   exit:     SIGTERM to the moment the windowed shell and every one of its WebKit processes are gone, in each
#             state below, beside the same figure for a bare WebKitGTK window showing the boot page (target
#             0.2 s); also whether anything was left running or locked. The hand-over is also ended by SIGHUP, and
#             by the end of the X server the shell alone draws on. Runs in a private D-Bus session with a keyring
#             (for the signed-in states).
# Usage: bench/stack_bench.sh [stackup|stop|idle|exit|all]   (the build must exist: scripts/build.sh)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export STACK_BENCH_WHAT=${1:-${STACK_BENCH_WHAT:-all}}
what=$STACK_BENCH_WHAT
if [[ $what == exit ]]; then
  source "$root/bench/private_session.sh"
  enter_private_session "$0"
fi
# The stop is the windowed shell's exit, so it needs a display.
if [[ -z "${DISPLAY:-}" ]]; then exec xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" "$0" "$@"; fi
build=${TAVRIN_BUILD_DIR:-$root/build}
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

# ---- exit in every state ------------------------------------------------------------------------------------

# The WebKit processes of a running program: its children whose program is one of WebKit's.
web_children() {
  local c
  for c in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    [[ $(basename "$(readlink "/proc/$c/exe" 2>/dev/null)") == WebKit* ]] && echo "$c"
  done
  return 0
}
# Alive and not a zombie. One read of the state: a zombie that is reaped between two reads is not alive.
running() {
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)
  [[ -n $state && $state != Z ]]
}
# Ends the program $1 (a child of this shell) with the signal $2 (TERM unless given), or with "display" the end
# of its X server, whose pid is $3; sets exit_took to the seconds until it and its WebKit processes are gone. Not
# to be run in a command substitution: a subshell cannot wait for its parent's child, and would time only the
# WebKit processes.
exit_seconds() {
  local pid=$1 how=${2:-TERM} web c t0 t1
  web=$(web_children "$pid")
  t0=$(now)
  if [[ $how == display ]]; then kill -TERM "$3"; else kill -"$how" "$pid"; fi
  wait "$pid" 2>/dev/null || true
  for c in $web; do
    while running "$c"; do sleep 0.001; done
  done
  t1=$(now)
  exit_took=$(echo "$t1 - $t0" | bc -l)
}

data_of() { echo "$1/Library/Application Support/Tavrin"; }
# A returning user in home $1: a session running to 2100 in the engine's mirror file, models ready or not ($2).
plant_user() {
  local data; data=$(data_of "$1")
  mkdir -p "$data" "$1/.local/share/com.pellisk.tavrin.cabrane"
  (
    umask 077
    printf '%s' '{"access_token":"eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0.eyJleHAiOjQxMDI0NDQ4MDAsInN1YiI6InVzZXItMSJ9.sig","org_id":"org-1","refresh_token":"refresh-1","user_id":"user-1"}' \
      >"$data/rirave_session.json"
    printf '{"settings":{"assessment":null,"autostart":false,"consent":{"version":""},"engine_enabled":true,"enroll_token":null,"joined":false,"min_allowed_build":1,"models_ready":%s,"node_id":null,"node_name":null,"policy":{"ac_only":false,"battery_min_percent":40,"idle_threshold_minutes":5,"instant_off":false,"max_concurrent_jobs":1,"schedule_end_hour":null,"schedule_start_hour":null,"user_paused":false},"revoked_update_signers":[],"scheduler_url":"","warm_models":[]}}' \
      "$2" >"$1/.local/share/com.pellisk.tavrin.cabrane/tavrin.settings.json"
  )
}
clear_keyring() { secret-tool clear service com.pellisk.tavrin account rirave-session 2>/dev/null || true; }
count_lines() {
  local n=0
  [[ -f $1 ]] && n=$(grep -c -x -- "$2" "$1" || true)
  echo "${n:-0}"
}
wait_for() {  # a condition, up to 60 s
  local i
  for i in $(seq 6000); do eval "$1" && return 0; sleep 0.01; done
  echo "exit bench: timed out waiting for: $1" >&2
  return 1
}

# One run of the shell in state $1, ended as "/TERM", "/HUP" or "/display" after it say (TERM when nothing does);
# prints the exit seconds, and "left" when anything outlived it.
exit_run() {
  local state=${1%%/*} how=TERM h="$scratch/home" shell env=() xvfb=""
  [[ $1 == */* ]] && how=${1#*/}
  fresh_home
  clear_keyring
  rm -f "$scratch"/rec/*
  if [[ $how == display ]]; then
    local n=$((300 + RANDOM % 300))
    Xvfb ":$n" -screen 0 1600x1000x24 -nolisten tcp -noreset 2>/dev/null &
    xvfb=$!
    pids_to_end+=("$xvfb")
    wait_for "[[ -S /tmp/.X11-unix/X$n ]]"
    env+=(DISPLAY=":$n")
  fi
  case $state in
    start-up) env=(STANDIN_MODE_ENGINE=listen_late:5000) ;;
    hand-over) plant_user "$h" true ;;
    download)
      # The start-up model check pulls the warm set; the pull sends its progress and then stalls.
      touch "$scratch/rec/ollama.hold_api_pull" ;;
    model-server-hangs)
      plant_user "$h" false
      touch "$scratch/rec/ollama.hold_api_tags" ;;
  esac
  env HOME="$h" XDG_DATA_HOME="$h/.local/share" XDG_CONFIG_HOME="$h/.config" STANDIN_RECORD_DIR="$scratch/rec" \
    "${env[@]}" "$scratch/install/tavrin" 2>"$scratch/log" &
  shell=$!
  pids_to_end+=("$shell")
  case $state in
    start-up) wait_for 'grep -q "composition-state -> RUNTIME_STARTING" "$scratch/log"'; sleep 0.3 ;;
    after-ENGINE_READY) wait_for 'grep -q "composition-state -> ENGINE_READY" "$scratch/log"' ;;
    boot-page) wait_for '[[ -n $(web_children $shell) ]]'; sleep 1.5 ;;
    hand-over) wait_for '[[ $(count_lines "$scratch/rec/engine.requests" "GET /") -ge 1 ]]'; sleep 1.5 ;;
    download) wait_for '[[ $(count_lines "$scratch/rec/ollama.requests" "POST /api/pull") -ge 1 ]]'; sleep 0.5 ;;
    model-server-hangs)
      wait_for '[[ $(count_lines "$scratch/rec/ollama.requests" "GET /api/tags") -ge 2 ]]'; sleep 1 ;;
  esac
  exit_seconds "$shell" "$how" "$xvfb"
  local took=$exit_took
  [[ -n $xvfb ]] && { wait "$xvfb" 2>/dev/null || true; }
  local left=""
  for f in "$scratch"/rec/*.pids; do
    [[ -f $f ]] || continue
    while read -r p; do running "$p" && left="left"; done <"$f"
  done
  compgen -G "$(data_of "$h")/run/*/runtime.lock" >/dev/null && left="left"
  [[ -e "$(data_of "$h")/instance.lock" ]] && left="left"
  end_standins
  echo "$took $left"
}

bare_run() {
  BENCH_EXIT_READY=1 "$build/bench/minimal_webview" >"$scratch/bare.out" 2>/dev/null &
  local pid=$!
  pids_to_end+=("$pid")
  wait_for 'grep -q ready "$scratch/bare.out"'
  sleep 0.3
  exit_seconds "$pid"
  echo "$exit_took"
}

exit_table() {
  local state i line d total worst left bare_total=0 bare_worst=0
  for i in $(seq "$runs"); do
    d=$(bare_run)
    bare_total=$(echo "$bare_total + $d" | bc -l)
    bare_worst=$(echo "if ($d > $bare_worst) $d else $bare_worst" | bc -l)
  done
  printf 'exit: SIGTERM (or as named) until the program and all its WebKit processes are gone, %d runs each (target <= 0.200 s)\n' "$runs"
  printf '  %-20s %9s %9s   %s\n' state mean worst "left running or locked"
  printf '  %-20s %8.3fs %8.3fs   -\n' "bare window" "$(echo "$bare_total / $runs" | bc -l)" "$bare_worst"
  for state in start-up after-ENGINE_READY boot-page hand-over hand-over/HUP hand-over/display download \
    model-server-hangs; do
    total=0 worst=0 left=0
    for i in $(seq "$runs"); do
      line=$(exit_run "$state")
      d=${line%% *}
      [[ $line == *left ]] && left=$((left + 1))
      total=$(echo "$total + $d" | bc -l)
      worst=$(echo "if ($d > $worst) $d else $worst" | bc -l)
    done
    printf '  %-20s %8.3fs %8.3fs   %d of %d runs\n' "$state" "$(echo "$total / $runs" | bc -l)" "$worst" "$left" "$runs"
  done
  clear_keyring
}

case $what in
  stackup) stackup ;;
  stop) stop ;;
  idle) idle ;;
  exit) exit_table ;;
  all) stackup; stop; idle ;;
esac
