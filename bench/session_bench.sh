#!/usr/bin/env bash
# get_login_state with a stored session on a real keyring: median reply time from page script, against the sum of
# a bare libsecret lookup of the same entry and a bare bridge round trip (get_ui_zoom), both measured between its
# rounds (target under 1.3 x); bare lookups before the shell started are shown for reference. Runs in a private
# D-Bus session with a fresh unlocked gnome-keyring, under Xvfb, in a temporary HOME; no engine runs, so the window
# stays on the local page.
# Usage: bench/session_bench.sh   (after scripts/build.sh)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TAVRIN_BUILD_DIR:-$root/build}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/runtime"
chmod 700 "$scratch/runtime"
export HOME="$scratch/home" XDG_DATA_HOME="$scratch/home/.local/share" XDG_CONFIG_HOME="$scratch/home/.config"
export XDG_RUNTIME_DIR="$scratch/runtime" QZ_SKIP_INSTALL_CHECKS=1 QZ_IDENTITY_URL=http://127.0.0.1:9
cp "$build/bench/login_state_shell" "$build/install/libtavrin-window.so" "$scratch/"

dbus-run-session -- bash -c '
  set -euo pipefail
  printf "bench" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
  printf "%s" "{\"user_id\":\"u\",\"org_id\":\"o\",\"access_token\":\"h.eyJleHAiOjk5OTk5OTk5OTk5fQ.s\",\"refresh_token\":\"r\"}" |
    secret-tool store --label=bench service com.pellisk.tavrin account rirave-session
  exec xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" "$1/login_state_shell" 2>/dev/null
' bash "$scratch"
