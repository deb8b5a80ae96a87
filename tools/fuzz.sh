#!/usr/bin/env bash
# Longer fuzzing runs, by hand (the test command only replays the corpora). Builds the AFL++ targets into
# build-fuzz/ (g++ with AddressSanitizer and UndefinedBehaviorSanitizer), fuzzes each named target (all when none
# is named) for FUZZ_SECONDS (600) from its seeds and regressions, FUZZ_JOBS (2) targets at a time, one core each,
# and prints executions, executions per second, corpus size, edge coverage and crashes per target.
# Crashing inputs stay in build-fuzz/fuzz-out/<target>/default/crashes/: minimise one with afl-tmin, fix the
# fault, and add the input to tests/fuzz/<target>/regressions/ so the test command replays it from then on.
#   tools/fuzz.sh [target...]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TAVRIN_FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-600}
jobs=${FUZZ_JOBS:-2}

if ! command -v afl-fuzz >/dev/null; then
  echo "fuzz: installing afl++" >&2
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends afl++ >/dev/null
fi
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$root")}
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for dir in "$root"/tests/fuzz/*/seeds; do targets+=("$(basename "$(dirname "$dir")")"); done
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_FUZZ=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]/%/_fuzz}"

# AFL++ reads a crash from the signal: both sanitizers abort on their first report. Leaks are the replay's job,
# since a persistent loop cannot tell one input's leak from the next.
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0:halt_on_error=1
export UBSAN_OPTIONS=abort_on_error=1:symbolize=0:halt_on_error=1
export AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_NO_AFFINITY=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1

fuzz_one() {
  local target=$1 out=$build/fuzz-out/$1 inputs=$build/fuzz-in/$1
  rm -rf "$out" "$inputs"
  mkdir -p "$out" "$inputs"
  cp "$root/tests/fuzz/$target"/seeds/* "$inputs/"
  if [[ -d $root/tests/fuzz/$target/regressions ]]; then cp "$root/tests/fuzz/$target"/regressions/* "$inputs/"; fi
  afl-fuzz -i "$inputs" -o "$out" -m none -t 1000 -V "$seconds" -- "$build/fuzz/${target}_fuzz" \
    >"$out/afl.log" 2>&1 || echo "fuzz: afl-fuzz for $target ended with $? (see $out/afl.log)" >&2
}

stat_of() { sed -n "s/^$2 *: //p" "$1" | head -n1; }

running=0
for target in "${targets[@]}"; do
  [[ -x $build/fuzz/${target}_fuzz ]] || { echo "fuzz: no target $target" >&2; exit 1; }
  fuzz_one "$target" &
  running=$((running + 1))
  if [[ $running -ge $jobs ]]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

printf '%-18s %8s %12s %9s %7s %7s %9s %7s\n' target seconds execs exec/s corpus edges coverage crashes
for target in "${targets[@]}"; do
  stats=$build/fuzz-out/$target/default/fuzzer_stats
  if [[ ! -f $stats ]]; then
    printf '%-18s no statistics (see %s)\n' "$target" "$build/fuzz-out/$target/afl.log"
    continue
  fi
  printf '%-18s %8s %12s %9s %7s %7s %9s %7s\n' "$target" "$(stat_of "$stats" run_time)" \
    "$(stat_of "$stats" execs_done)" "$(stat_of "$stats" execs_per_sec)" "$(stat_of "$stats" corpus_count)" \
    "$(stat_of "$stats" edges_found)" "$(stat_of "$stats" bitmap_cvg)" "$(stat_of "$stats" saved_crashes)"
done
