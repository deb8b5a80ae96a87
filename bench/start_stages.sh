# Sourced by the start benchmarks: a start of the shell together with its stack, timed stage by stage.
#   make_install_folder DIR: the benchmark shell and the window module with the stand-ins beside them, in the layout
#       the shell searches, so that it starts them as its side processes
#   run_stamped LOG CMD...: runs CMD with BENCH_T0_NS set to its launch and its stderr in LOG, each line stamped
#       (epoch ms) by a reader that was waiting before the launch; after the end, the stand-ins recorded in
#       $STANDIN_RECORD_DIR are ended, and the stack's times are printed as tokens after CMD's stdout:
#       stack_from_ms (the composition state goes to RUNTIME_STARTING), up_<side process>_ms (each one started and
#       ready), stack_ready_ms (ENGINE_READY or DEGRADED written)
#   stage_table FILE boot|window: the medians, over the lines of FILE (one run each), of the time each stage took
#   fresh_home DIR: an empty home for one run; HOME and the XDG folders point into it
# Times are milliseconds since BENCH_T0_NS.

make_install_folder() {
  local dir=$1
  mkdir -p "$dir/ollama-runtime" "$dir/qz-engine"
  cp "$build/bench/first_page_shell" "$build/bench/libtavrin-window.so" "$dir/"
  cp "$build/install/ollama-runtime/ollama" "$dir/ollama-runtime/ollama"
  cp "$build/install/qz-engine/qz-engine" "$dir/qz-engine/qz-engine"
}

fresh_home() {
  rm -rf "$1"
  mkdir -p "$1/.local/share" "$1/.config"
  export HOME=$1 XDG_DATA_HOME=$1/.local/share XDG_CONFIG_HOME=$1/.config
}

# Kills what the stand-ins recorded as started, then waits (up to 2 s) until the fixed ports are free again.
end_standins() {
  local rec=${STANDIN_RECORD_DIR:-} f p port
  [[ -n $rec ]] || return 0
  for f in "$rec"/*.pids; do
    [[ -f $f ]] || continue
    while read -r p; do kill -9 "$p" 2>/dev/null || true; done <"$f"
    rm -f "$f"
  done
  for port in 8901 9000 9100; do
    for _ in $(seq 100); do
      (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null || break
      sleep 0.02
    done
  done
}

run_stamped() {
  local log=$1 fifo stamper t0 status=0
  shift
  fifo=$(mktemp -u "${BENCH_SCRATCH:-/tmp}/stderr.XXXXXX")
  mkfifo "$fifo"
  # The reader signals once it is about to open the pipe, so no line waits for an interpreter to start.
  perl -MTime::HiRes=time -e '
    open(my $ready, ">", $ARGV[1]) or die; close($ready);
    open(my $in, "<", $ARGV[0]) or die;
    $| = 1;
    while (my $line = <$in>) { printf "%.3f %s", time() * 1000, $line }
  ' "$fifo" "$fifo.ready" >"$log" &
  stamper=$!
  until [[ -e $fifo.ready ]]; do sleep 0.002; done
  t0=$(date +%s%N)
  env BENCH_T0_NS="$t0" "$@" 2>"$fifo" || status=$?
  end_standins
  # Side processes that outlive the shell hold the pipe open: the reader gets 5 s to see its end.
  for _ in $(seq 250); do kill -0 "$stamper" 2>/dev/null || break; sleep 0.02; done
  kill "$stamper" 2>/dev/null || true
  wait "$stamper" 2>/dev/null || true
  rm -f "$fifo" "$fifo.ready"
  awk -v t0="$t0" '
    { ms = $1 - t0 / 1e6 }
    /composition-state -> RUNTIME_STARTING/ { printf "stack_from_ms=%.1f ", ms }
    $3 == "started" && $5 ~ /^\(pid=/ { printf "up_%s_ms=%.1f ", $4, ms }
    /composition-state -> (ENGINE_READY|DEGRADED)/ { printf "stack_ready_ms=%.1f ", ms }
    /composition-state -> DEGRADED/ { printf "degraded=1 " }
  ' "$log"
  echo
  return "$status"
}

stage_table() {
  awk -v mode="$2" '
    function field(name) { return (name in v) ? v[name] : "" }
    function put(stage, from, to) {
      if (field(from) == "" || field(to) == "") return
      if (!(stage in seen)) { seen[stage] = 1; order[++stages] = stage }
      n[stage]++
      x[stage, n[stage]] = field(to) - field(from)
    }
    {
      delete v
      v["exec_ms"] = 0
      for (i = 1; i <= NF; i++) if (split($i, kv, "=") == 2) v[kv[1]] = kv[2]
      if (field("sign_in_ms") == "" && field("engine_page_loaded_ms") == "") { skipped++; next }
      runs++
      put("before the stack (instance lock, window module, reaper, port checks)", "exec_ms", "stack_from_ms")
      put("model server (ollama) started and ready", "stack_from_ms", "up_ollama_ms")
      put("scheduler started and ready", "up_ollama_ms", "up_scheduler_ms")
      put("node started and ready", "up_scheduler_ms", "up_node_ms")
      put("engine started and ready", "up_node_ms", "up_engine_ms")
      put("readiness check, composition state", "up_engine_ms", "stack_ready_ms")
      put("window built, boot page requested", "stack_ready_ms", "boot_page_requested_ms")
      put("boot page loaded", "boot_page_requested_ms", "first_page_ms")
      if (mode == "boot") {
        put("boot page: spinner painted (from its load)", "first_page_ms", "spinner_ms")
        put("boot page: sign-in screen painted", "first_page_ms", "sign_in_ms")
        put("total: exec to sign-in screen painted", "exec_ms", "sign_in_ms")
      } else {
        put("boot page: its calls up to the hand-over", "first_page_ms", "boot_last_call_ms")
        put("hand-over tick (first cabrane_ready call)", "boot_last_call_ms", "handover_asked_ms")
        put("engine page loaded", "handover_asked_ms", "engine_page_loaded_ms")
        put("total: exec to engine page loaded", "exec_ms", "engine_page_loaded_ms")
      }
    }
    END {
      for (s = 1; s <= stages; s++) {
        name = order[s]
        m = n[name]
        for (i = 1; i <= m; i++) y[i] = x[name, i]
        for (i = 2; i <= m; i++) { t = y[i]; for (j = i - 1; j >= 1 && y[j] > t; j--) y[j + 1] = y[j]; y[j + 1] = t }
        med = (m % 2) ? y[(m + 1) / 2] : (y[m / 2] + y[m / 2 + 1]) / 2
        printf "  %-68s %8.1f ms  (%d runs)\n", name, med, m
      }
      printf "  (medians of each stage over the runs; runs that did not reach the end: %d)\n", skipped + 0
    }
  ' "$1"
}
