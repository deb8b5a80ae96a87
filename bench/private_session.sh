# Sourced by the window benchmarks. enter_private_session re-runs the calling script once through
# scripts/private_session.sh (a network namespace, a D-Bus session with an unlocked gnome-keyring, a temporary HOME),
# under Xvfb, and exits with its status. Inside, BENCH_SCRATCH names that temporary folder.
#   source "$root/bench/private_session.sh"; enter_private_session "$0"
enter_private_session() {
  if [[ -n "${PRIVATE_SESSION_DIR:-}" ]]; then
    export BENCH_SCRATCH=$PRIVATE_SESSION_DIR
    return 0
  fi
  exec "$(dirname "${BASH_SOURCE[0]}")/../scripts/private_session.sh" xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" "$1"
}

# Starts our engine (ENGINE_BIN) on 8901 with the runtime lock in DATA (the data folder) that makes start-up reuse
# it; its pid goes to $engine. The start time is taken before the launch: the lock's time must lie within seconds
# of the process's creation, however slowly it comes up.
#   start_reused_engine "$engine_bin" "$data"
start_reused_engine() {
  local engine_bin=$1 data=$2 started_at
  mkdir -p "$data/run/engine"
  started_at=$(date -u +%Y-%m-%dT%H:%M:%S.%3NZ)
  "$engine_bin" 8901 2>/dev/null &
  engine=$!
  until (exec 3<>/dev/tcp/127.0.0.1/8901) 2>/dev/null; do sleep 0.02; done
  cat >"$data/run/engine/runtime.lock" <<LOCK
{
  "pid": $engine,
  "port": 8901,
  "binary_path": "$engine_bin",
  "app_version": "0.1.0",
  "started_at": "$started_at",
  "runtime_instance_id": "bench"
}
LOCK
}

# A returning user: a session whose access token runs to 2100 (no refresh is tried) in the engine's mirror file,
# and a settings record with the models ready; in the home HOME and XDG_DATA_HOME name.
plant_returning_user() (
  local data="$HOME/Library/Application Support/Tavrin"
  mkdir -p "$data/run/engine" "$XDG_DATA_HOME/com.pellisk.tavrin.cabrane"
  umask 077
  cat >"$data/rirave_session.json" <<'SESSION'
{
  "access_token": "eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0.eyJleHAiOjQxMDI0NDQ4MDAsInN1YiI6InVzZXItMSJ9.sig",
  "org_id": "org-1",
  "refresh_token": "refresh-1",
  "user_id": "user-1"
}
SESSION
  cat >"$XDG_DATA_HOME/com.pellisk.tavrin.cabrane/tavrin.settings.json" <<'SETTINGS'
{"settings":{"assessment":null,"autostart":false,"consent":{"version":""},"engine_enabled":true,"enroll_token":null,"joined":false,"min_allowed_build":1,"models_ready":true,"node_id":null,"node_name":null,"policy":{"ac_only":false,"battery_min_percent":40,"idle_threshold_minutes":5,"instant_off":false,"max_concurrent_jobs":1,"schedule_end_hour":null,"schedule_start_hour":null,"user_paused":false},"revoked_update_signers":[],"scheduler_url":"","warm_models":[]}}
SETTINGS
)
