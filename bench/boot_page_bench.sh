#!/usr/bin/env bash
# The boot page's first screens, side by side with the minimal WebKitGTK program of the window benchmarks, in one
# run (the two alternate):
#   minimal:  exec to its first page load "finished" (the reference)
#   shell:    exec to the boot page's first painted screen (the spinner: the page's first contentful paint), and
#             to the painted sign-in screen of a user with no session; target <= 1.1 x the minimal program's load
# As in bench/window_bench.sh, our engine already serves port 8901 under a runtime lock, so no stack start is timed.
# Runs in a private D-Bus session with an unlocked gnome-keyring that holds no session, under Xvfb, in a temporary
# HOME. Prints the median of RUNS runs (default 15) of each figure.
# Usage: bench/boot_page_bench.sh   (after scripts/build.sh)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TAVRIN_BUILD_DIR:-$root/build}
runs=${RUNS:-15}

if [[ -z "${BOOT_BENCH_INSIDE:-}" ]]; then
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  mkdir -p "$scratch/home" "$scratch/runtime"
  chmod 700 "$scratch/runtime"
  export HOME="$scratch/home" XDG_DATA_HOME="$scratch/home/.local/share" XDG_CONFIG_HOME="$scratch/home/.config"
  export XDG_RUNTIME_DIR="$scratch/runtime" BOOT_BENCH_INSIDE=1 BOOT_BENCH_SCRATCH="$scratch"
  exec 3>&1
  dbus-run-session -- bash -c '
    set -euo pipefail
    printf "bench" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
    exec xvfb-run -a -s "-screen 0 1920x1080x24" "$1"
  ' bash "$0"
  exit
fi

scratch=$BOOT_BENCH_SCRATCH
engine=""
cleanup() { [[ -n $engine ]] && { kill -9 "$engine"; wait "$engine"; } 2>/dev/null || true; }
trap cleanup EXIT
data="$HOME/Library/Application Support/Tavrin"
mkdir -p "$data/run/engine"
secret-tool clear service com.pellisk.tavrin account rirave-session 2>/dev/null || true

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

median() {  # file, field → median of the field's values
  awk -v f="$2" '{for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == f) print kv[2] } }' "$1" |
    sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) printf "%.1f", v[(NR + 1) / 2]; else printf "%.1f", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
: >"$scratch/minimal"
: >"$scratch/shell"
for i in $(seq "$runs"); do
  env BENCH_T0_NS="$(date +%s%N)" "$build/bench/minimal_webview" 2>/dev/null | grep first_page >>"$scratch/minimal"
  env BENCH_BOOT_SCREENS=1 BENCH_T0_NS="$(date +%s%N)" timeout 60 "$build/bench/first_page_shell" 2>/dev/null |
    tr '\n' ' ' >>"$scratch/shell"
  echo >>"$scratch/shell"
done
m_ms=$(median "$scratch/minimal" first_page_ms)
load_ms=$(median "$scratch/shell" first_page_ms)
spin_ms=$(median "$scratch/shell" spinner_ms)
sign_ms=$(median "$scratch/shell" sign_in_ms)
bounds=$(awk '/sign_in_upper_bound=1/ { n++ } END { print n + 0 }' "$scratch/shell")
complete=$(grep -c sign_in_ms "$scratch/shell" || true)
printf 'minimal window, first load      %7s ms\n' "$m_ms"
printf 'shell, boot page loaded         %7s ms  ratio %.3f\n' "$load_ms" "$(echo "$load_ms / $m_ms" | bc -l)"
printf 'shell, spinner painted          %7s ms  ratio %.3f (target <= 1.1)\n' "$spin_ms" "$(echo "$spin_ms / $m_ms" | bc -l)"
printf 'shell, sign-in screen painted   %7s ms  ratio %.3f (target <= 1.1)\n' "$sign_ms" "$(echo "$sign_ms / $m_ms" | bc -l)"
printf 'medians of %d runs each (%d shell runs reached the sign-in screen; %d of them only as an upper bound)\n' \
  "$runs" "$complete" "$bounds"
