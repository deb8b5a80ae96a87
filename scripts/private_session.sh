#!/usr/bin/env bash
# Runs a program with a network namespace, a D-Bus session and an unlocked keyring of its own, in a throw-away HOME
# (removed afterwards): the fixed loopback ports and the session's keyring entry are then its alone. Each end-to-end
# test case runs through it beside the rest of the suite, and each benchmark beside anything else on the machine.
# Inside, PRIVATE_SESSION_DIR names the throw-away folder (HOME is its "home"). TAVRIN_TEST_RUN, the mark by which
# the test command finds what its cases left running, is kept as it comes (and is this session's folder when none
# came), whatever else changes here.
#   private_session.sh PROGRAM [ARGS...]
set -euo pipefail
if [[ -z "${TAVRIN_PRIVATE_NETWORK:-}" ]]; then
  # Root makes the namespace itself; anyone else needs a user namespace to hold it.
  flags=(-n)
  [[ $(id -u) -ne 0 ]] && flags=(-r -n)
  exec env TAVRIN_PRIVATE_NETWORK=1 unshare "${flags[@]}" -- "$0" "$@"
fi
ip link set lo up
scratch=$(mktemp -d)
# The keyring daemon notices the session's end only after it and may still write its keyring then: the removal is
# tried again, and never turns the program's status into a failure of its own.
cleanup() {
  "$(dirname "${BASH_SOURCE[0]}")/end_leftovers.sh" "PRIVATE_SESSION_DIR=$scratch"
  for _ in 1 2 3 4 5; do
    rm -rf "$scratch" 2>/dev/null && return 0
    sleep 0.2
  done
  echo "private_session: $scratch left behind" >&2
}
trap cleanup EXIT
export TAVRIN_TEST_RUN=${TAVRIN_TEST_RUN:-$scratch}
mkdir -p "$scratch/home" "$scratch/runtime"
chmod 700 "$scratch/runtime"
HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" XDG_DATA_HOME="$scratch/home/.local/share" \
XDG_RUNTIME_DIR="$scratch/runtime" PRIVATE_SESSION_DIR="$scratch" dbus-run-session -- bash -c '
  set -euo pipefail
  printf "tavrin-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
  exec "$@"
' bash "$@"
