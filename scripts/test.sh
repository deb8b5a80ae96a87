#!/usr/bin/env bash
# The one test command (.ci/run calls it): installs what is missing, builds, and runs every test inside a private
# D-Bus session with an unlocked keyring, under Xvfb, with a throw-away HOME. Then the same suite again from a
# second build with AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/), where any report fails the test
# that met it. The fuzz corpora are replayed in both passes. Extra arguments go to ctest in both passes.
# TAVRIN_SKIP_SANITIZERS=1 skips the sanitizer pass, for quick local runs only: CI always runs both passes.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TAVRIN_BUILD_DIR:-$root/build}
asan_build=${TAVRIN_ASAN_BUILD_DIR:-$root/build-asan}
"$root/scripts/build.sh"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# run_suite NAME BUILD_DIR [ctest args...]: one ctest run with a fresh HOME and runtime folder of its own, $test_jobs
# tests at a time. Everything it starts carries TAVRIN_TEST_RUN (each case's private session keeps it beside a HOME
# of its own), so what a case left running is found afterwards even when CTest killed the case and its own
# clean-up never ran.
run_suite() {
  local name=$1 dir=$2
  shift 2
  mkdir -p "$scratch/$name/home" "$scratch/$name/runtime"
  chmod 700 "$scratch/$name/runtime"
  local status=0
  TAVRIN_TEST_RUN="$scratch/$name" HOME="$scratch/$name/home" XDG_CONFIG_HOME="$scratch/$name/home/.config" \
  XDG_DATA_HOME="$scratch/$name/home/.local/share" XDG_RUNTIME_DIR="$scratch/$name/runtime" \
  dbus-run-session -- bash -c '
    set -euo pipefail
    printf "tavrin-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
    # -noreset: by default the server resets whenever its last client leaves, and a test that connects during the
    # reset is refused ("cannot open display"); with tests starting and ending side by side that happens.
    exec xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" \
      ctest --test-dir "$1" -j"$2" --output-on-failure --timeout 300 "${@:3}"
  ' bash "$dir" "$test_jobs" "$@" || status=$?
  "$root/scripts/end_leftovers.sh" "TAVRIN_TEST_RUN=$scratch/$name"
  return "$status"
}

test_jobs=$(nproc) run_suite plain "$build" "$@"

if [[ "${TAVRIN_SKIP_SANITIZERS:-0}" == 1 ]]; then
  echo "test: sanitizer pass skipped (TAVRIN_SKIP_SANITIZERS=1); CI runs it" >&2
  exit 0
fi

export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$root")}
# -O1 with line tables only: the usual sanitizer build, and about what the CI time limit allows for a second full
# build from cold; the benchmarks are not built, since nothing here runs them.
cmake -S "$root" -B "$asan_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DTAVRIN_SANITIZE=ON -DTAVRIN_BENCH=OFF >/dev/null
asan_build_start=$SECONDS
cmake --build "$asan_build" -j"$(nproc)"
echo "test: sanitized build took $((SECONDS - asan_build_start)) s" >&2
# Leak reports of the GTK/WebKit/GLib libraries are suppressed by the file's own rules; nothing of ours is.
# intercept_tls_get_addr=0: the sanitizer runtime of g++ 12 takes a dynamic TLS block that happens to start 16 bytes
# into a page for one with the header only glibc 2.19 to 2.24 wrote, and reads a bogus range from before it; the
# leak check's tracer then crashes at exit ("Tracer caught signal 11") in a process that loads many libraries with
# TLS of their own (the windowed shell of the stack tests). Newer runtimes no longer guess.
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:intercept_tls_get_addr=0
export LSAN_OPTIONS=suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
echo "test: sanitizer pass (AddressSanitizer + UndefinedBehaviorSanitizer, $asan_build)" >&2
# Three quarters as many tests at a time: sanitized processes start and run several times slower, and eight at a
# time on eight cores made each test 1.6 times slower than four at a time did.
test_jobs=$(( ($(nproc) * 3 + 3) / 4 )) run_suite sanitized "$asan_build" "$@"
