# Sourced by the window benchmarks: re-runs the calling script once inside a private D-Bus session with an unlocked
# gnome-keyring, under Xvfb, in a temporary HOME (removed afterwards), and exits with its status. Inside,
# BENCH_SCRATCH names that temporary folder.
#   source "$root/bench/private_session.sh"; enter_private_session "$0"
enter_private_session() {
  [[ -n "${BENCH_SCRATCH:-}" ]] && return 0
  local scratch status=0
  scratch=$(mktemp -d)
  mkdir -p "$scratch/home" "$scratch/runtime"
  chmod 700 "$scratch/runtime"
  HOME="$scratch/home" XDG_DATA_HOME="$scratch/home/.local/share" XDG_CONFIG_HOME="$scratch/home/.config" \
  XDG_RUNTIME_DIR="$scratch/runtime" BENCH_SCRATCH="$scratch" dbus-run-session -- bash -c '
    set -euo pipefail
    printf "bench" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
    exec xvfb-run -a -s "-screen 0 1920x1080x24" "$1"
  ' bash "$1" || status=$?
  rm -rf "$scratch"
  exit "$status"
}
