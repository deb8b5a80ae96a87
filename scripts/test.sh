#!/usr/bin/env bash
# The one test command: installs what is missing, builds, and runs every test inside a private D-Bus
# session with an unlocked keyring, under Xvfb, with a throw-away HOME.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TAVRIN_BUILD_DIR:-$root/build}
"$root/scripts/build.sh"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/runtime"
chmod 700 "$scratch/runtime"
export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" XDG_DATA_HOME="$scratch/home/.local/share"
export XDG_RUNTIME_DIR="$scratch/runtime"

dbus-run-session -- bash -c '
  set -euo pipefail
  printf "tavrin-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
  exec xvfb-run -a -s "-screen 0 1920x1080x24" \
    ctest --test-dir "$1" -j"$(nproc)" --output-on-failure --timeout 300 "${@:2}"
' bash "$build" "$@"
