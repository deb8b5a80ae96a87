#!/usr/bin/env bash
# Builds the shell and starts it from the build folder, with the side-process stand-ins laid out beside it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TAVRIN_BUILD_DIR:-$root/build}
"$root/scripts/build.sh"
exec "$build/install/tavrin" "$@"
