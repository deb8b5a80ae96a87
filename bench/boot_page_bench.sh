#!/usr/bin/env bash
# The boot page's first screens, side by side with the minimal WebKitGTK program of the window benchmarks, in one
# run (the two alternate):
#   minimal:  exec to its first page load "finished" (the reference), and, for a like-for-like view, to its first
#             paint and its painted sign-in screen (the same page without a bridge takes the user for signed out)
#   shell:    exec to the boot page's load, its first painted screen (the spinner: the page's first contentful
#             paint), and its painted sign-in screen for a user with no session; target <= 1.1 x the minimal
#             program's first load
# No stack start is timed in those runs (see below). A second series times the real first start: the shell with
# its stack (port 8901 free, a fresh home each run, the stand-ins beside the shell, which listen at once), again
# alternating with the minimal program, and says where the time goes (bench/start_stages.sh).
# Runs in a network namespace and a D-Bus session with an unlocked gnome-keyring (holding no session) of its own,
# under Xvfb, in a temporary HOME (bench/private_session.sh). Prints the median of RUNS runs (default 15) of each
# figure.
# Usage: bench/boot_page_bench.sh   (after scripts/build.sh)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TAVRIN_BUILD_DIR:-$root/build}
runs=${RUNS:-15}

source "$root/bench/private_session.sh"
source "$root/bench/start_stages.sh"
enter_private_session "$0"

scratch=$BENCH_SCRATCH
engine=""
stop_engine() {
  [[ -n $engine ]] && { kill -9 "$engine"; wait "$engine"; } 2>/dev/null || true
  engine=""
}
cleanup() { stop_engine; end_standins; }
trap cleanup EXIT
secret-tool clear service com.pellisk.tavrin account rirave-session 2>/dev/null || true

# Port 8901 is held by an engine stand-in the shell does not own, so it starts no stack (it logs the collision):
# no stack start is timed, and the boot page's screens up to sign-in do not depend on the engine.
"$build/install/qz-engine/qz-engine" 8901 2>/dev/null &
engine=$!
until (exec 3<>/dev/tcp/127.0.0.1/8901) 2>/dev/null; do sleep 0.02; done

median() {  # file, field → median of the field's values
  awk -v f="$2" '{for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == f) print kv[2] } }' "$1" |
    sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) printf "%.1f", v[(NR + 1) / 2]; else printf "%.1f", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# One run of the minimal program, its figures as one line of FILE.
minimal_run() {
  env BENCH_BOOT_SCREENS=1 BENCH_T0_NS="$(date +%s%N)" timeout 60 "$build/bench/minimal_webview" 2>/dev/null |
    tr '\n' ' ' >>"$1" || true
  echo >>"$1"
}
ratio() { echo "$1 / $2" | bc -l; }
# The three screen rows of MINIMAL_FILE beside SHELL_FILE; TARGET follows the first-load ratios.
screen_rows() {
  local m_load m_spin m_sign s_load s_spin s_sign
  m_load=$(median "$1" first_page_ms) m_spin=$(median "$1" spinner_ms) m_sign=$(median "$1" sign_in_ms)
  s_load=$(median "$2" first_page_ms) s_spin=$(median "$2" spinner_ms) s_sign=$(median "$2" sign_in_ms)
  printf '                          minimal   shell   shell / minimal first load   shell / minimal same screen\n'
  printf 'page loaded              %8s %8s   %.3f\n' "$m_load" "$s_load" "$(ratio "$s_load" "$m_load")"
  printf 'spinner painted          %8s %8s   %.3f %-24s %.3f\n' "$m_spin" "$s_spin" \
    "$(ratio "$s_spin" "$m_load")" "$3" "$(ratio "$s_spin" "$m_spin")"
  printf 'sign-in screen painted   %8s %8s   %.3f %-24s %.3f\n' "$m_sign" "$s_sign" \
    "$(ratio "$s_sign" "$m_load")" "$3" "$(ratio "$s_sign" "$m_sign")"
}
: >"$scratch/minimal"
: >"$scratch/shell"
for i in $(seq "$runs"); do
  minimal_run "$scratch/minimal"
  env BENCH_BOOT_SCREENS=1 BENCH_T0_NS="$(date +%s%N)" timeout 60 "$build/bench/first_page_shell" 2>>"${BOOT_BENCH_LOG:-/dev/null}" |
    tr '\n' ' ' >>"$scratch/shell"
  echo >>"$scratch/shell"
done
complete=$(grep -c sign_in_ms "$scratch/shell" || true)
m_complete=$(grep -c sign_in_ms "$scratch/minimal" || true)
bounds=$(awk '/sign_in_upper_bound=1/ { n++ } END { print n + 0 }' "$scratch/shell")
screen_rows "$scratch/minimal" "$scratch/shell" "(target <= 1.1)"
printf '(ms since exec; the shell'"'"'s calls arrive: refresh_session at %s ms, get_login_state at %s ms; its sign-in\n' \
  "$(median "$scratch/shell" refresh_session_ms)" "$(median "$scratch/shell" get_login_state_ms)"
printf ' screen is in the document at %s ms, the minimal program'"'"'s at %s ms)\n' \
  "$(median "$scratch/shell" sign_in_dom_ms)" "$(median "$scratch/minimal" sign_in_dom_ms)"
[[ -n "${BOOT_BENCH_RAW:-}" ]] && cat "$scratch/minimal" "$scratch/shell"
printf 'medians of %d runs each, alternating (sign-in reached: shell %d, minimal %d; shell figures that are only upper\n' \
  "$runs" "$complete" "$m_complete"
printf ' bounds: %d; the minimal program'"'"'s page has no bridge, so its sign-in screen is in the document at load)\n' \
  "$bounds"

# The first start with the stack: nothing on 8901, so the shell starts its four side processes before the window.
stop_engine
install="$scratch/install"
make_install_folder "$install"
export STANDIN_RECORD_DIR="$scratch/rec"
mkdir -p "$STANDIN_RECORD_DIR"
: >"$scratch/minimal_stack"
: >"$scratch/stack"
for i in $(seq "$runs"); do
  minimal_run "$scratch/minimal_stack"
  (
    fresh_home "$scratch/stack-home"
    run_stamped "$scratch/stack-log" env BENCH_BOOT_SCREENS=1 timeout -k 10 60 "$install/first_page_shell"
  ) | tr '\n' ' ' >>"$scratch/stack" || true
  echo >>"$scratch/stack"
  [[ -n "${BOOT_BENCH_LOG:-}" ]] && cat "$scratch/stack-log" >>"$BOOT_BENCH_LOG"
done
printf '\nwith the stack (fresh home each run, stand-ins beside the shell)\n'
screen_rows "$scratch/minimal_stack" "$scratch/stack" ""
printf 'where the time goes (shell with the stack):\n'
stage_table "$scratch/stack" boot
printf 'medians of %d runs each, alternating (sign-in reached: shell %d, minimal %d; stacks that came up degraded: %d)\n' \
  "$runs" "$(grep -c sign_in_ms "$scratch/stack" || true)" "$(grep -c sign_in_ms "$scratch/minimal_stack" || true)" \
  "$(grep -c degraded=1 "$scratch/stack" || true)"
[[ -n "${BOOT_BENCH_RAW:-}" ]] && cat "$scratch/minimal_stack" "$scratch/stack"
exit 0
