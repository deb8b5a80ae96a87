/*
 * Reads, writes and retires the runtime.lock file that records which side process the shell last
 * started in a run folder, and starts a new side process under a fresh lock.
 * spawn_with_runtime_lock first reads any old lock. retire_lock stops that lock's process only
 * after the recycling, command-text and identity checks pass, then always removes the file. The
 * child is then spawned with a new instance id in its environment, and the new lock is written
 * through a temporary file; if that write fails, the child is killed and reaped. The remaining
 * functions let callers test whether a lock still describes a live process or owns a port.
 */
#include "zelt-runtime-manager/runtime_lock.h"

#include <nlohmann/json.hpp>

#include <set>

#include "common/json_read.h"
#include "common/text.h"
#include "common/time.h"
#include "common/uuid.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system_clock.h"
#include "zelt-runtime-manager/path_rules.h"

namespace zelt::runtime {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Pid 0 .. 2^32-1 and port 0 .. 65535; a fraction, exponent or sign makes the value no integer of ours.
template <class T>
std::optional<T> unsigned_field(const json& v) {
  // is_number_unsigned turns away negative and floating JSON numbers, so -1 or 5.0 fail instead of
  // wrapping or truncating.
  if (!v.is_number_unsigned()) return std::nullopt;
  const auto n = v.get<uint64_t>();
  // For example, a port of 70000 exceeds 65535 and is refused instead of being cut to 4464.
  if (n > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(n);
}

std::optional<std::string> string_field(const json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<RuntimeLockfile> from_fields(const json& pid, const json& port, const json& binary,
                                           const json& version, const json& started, const json& id) {
  auto p = unsigned_field<uint32_t>(pid);
  auto po = unsigned_field<uint16_t>(port);
  auto b = string_field(binary), v = string_field(version), s = string_field(started), i = string_field(id);
  // One field of the wrong type makes the whole lock unreadable.
  if (!p || !po || !b || !v || !s || !i) return std::nullopt;
  return RuntimeLockfile{*p, *po, std::move(*b), std::move(*v), std::move(*s), std::move(*i)};
}

}  // namespace

std::string runtime_lock_text(const RuntimeLockfile& lock) {
  // dump() applies JSON escaping to each string value alone; the layout is fixed by hand.
  return "{\n"
         "  \"pid\": " + std::to_string(lock.pid) + ",\n"
         "  \"port\": " + std::to_string(lock.port) + ",\n"
         "  \"binary_path\": " + json(lock.binary_path).dump() + ",\n"
         "  \"app_version\": " + json(lock.app_version).dump() + ",\n"
         "  \"started_at\": " + json(lock.started_at).dump() + ",\n"
         "  \"runtime_instance_id\": " + json(lock.runtime_instance_id).dump() + "\n"
         "}";
}

std::optional<RuntimeLockfile> parse_runtime_lock(std::string_view text) {
  // Invalid UTF-8 is refused before any JSON parsing.
  if (!tavrin::is_valid_utf8(text)) return std::nullopt;
  auto parsed = tavrin::read_json_document(text);  // depth-limited
  // A top-level key given twice makes the document ambiguous, so the lock is refused.
  if (!parsed || !parsed->repeated_top_level_keys.empty()) return std::nullopt;
  json& doc = parsed->value;
  // Array form is positional: pid, port, binary path, version, start time, instance id.
  if (doc.is_array()) {
    if (doc.size() != 6) return std::nullopt;
    return from_fields(doc[0], doc[1], doc[2], doc[3], doc[4], doc[5]);
  }
  if (!doc.is_object()) return std::nullopt;
  // Checked first, because non-const operator[] would otherwise insert a null for a missing key.
  for (const char* key : {"pid", "port", "binary_path", "app_version", "started_at", "runtime_instance_id"})
    if (!doc.contains(key)) return std::nullopt;
  return from_fields(doc["pid"], doc["port"], doc["binary_path"], doc["app_version"], doc["started_at"],
                     doc["runtime_instance_id"]);
}

std::optional<RuntimeLockfile> read_runtime_lock(const fs::path& path) {
  // A file that cannot be read comes back as no lock at all.
  auto text = tavrin::platform::read_state_file(path, tavrin::platform::FinalLink::Refuse);
  if (!text) return std::nullopt;
  return parse_runtime_lock(*text);
}

tavrin::Status write_runtime_lock(const RuntimeLockfile& lock, const fs::path& path) {
  fs::path temp = path;
  // For example, run/runtime.lock becomes run/runtime.lock.tmp, because the ".lock" extension is
  // replaced.
  temp.replace_extension("lock.tmp");
  return tavrin::platform::write_file_via(path, temp, runtime_lock_text(lock));
}

bool lock_matches_process(std::string_view command, const RuntimeLockfile& lock) {
  // Substring search over the normalised forms, so a command line that carries arguments after the
  // binary still matches; an empty binary path skips straight to the id test.
  if (!lock.binary_path.empty() &&
      normalize_path(command).find(normalize_path(lock.binary_path)) != std::string::npos)
    return true;
  // With both fields empty, no command matches.
  if (!lock.runtime_instance_id.empty()) return command.find(lock.runtime_instance_id) != std::string_view::npos;
  return false;
}

bool lock_pid_recycled(const RuntimeLockfile& lock) {
  const auto started = tavrin::parse_rfc3339_millis(lock.started_at);
  const auto record = process_by_pid(lock.pid);
  // For example, with a lock started at T, a process created at T+6000 ms counts as recycled and
  // one created at T+4000 ms does not; a missing record or time gives false.
  return started && record && record->created && *record->created > *started + 5000;
}

void remove_file_quietly(const fs::path& path) { tavrin::platform::remove_file_quietly(path); }

ExpectedProcess lock_identity(const RuntimeLockfile& lock, std::optional<std::string> install_dir) {
  return {lock.pid, lock.binary_path, tavrin::parse_rfc3339_millis(lock.started_at), kLockStartTolerance,
          std::move(install_dir)};
}

bool lock_owns_port(const RuntimeLockfile& lock, uint16_t port, const std::optional<std::string>& install_dir) {
  // Ordered cheapest first: the port compare, then the identity checks, then the socket lookup.
  return lock.port == port && identity_proven(lock_identity(lock, install_dir)) &&
         tavrin::platform::tree_listens_on(lock.pid, port);
}

namespace {

// Stops the process an old lock names only when it provably still is that process: the program about to be
// started here (the lock's own binary), created within 5000 ms of the lock. A lock file is outside input:
// naming pid 1, an ancestor or a stranger must never get anything signalled. The lock goes in every case.
void retire_lock(const fs::path& lock_path, const RuntimeLockfile& old, const SidecarLaunch& launch) {
  // Only a lock for the same binary as the one about to start is considered for stopping.
  if (old.binary_path == launch.binary_path && pid_is_alive(old.pid) && !lock_pid_recycled(old)) {
    if (auto again = process_by_pid(old.pid)) {
      // The full command line is preferred, since it may carry the binary path or instance id as
      // an argument; the executable is used when it is empty.
      const std::string& command = !again->cmd.empty() ? again->cmd : again->exe;
      // No install folder is given here, so only the exact binary, pid and time tolerance apply.
      if (!command.empty() && lock_matches_process(command, old)) kill_if_proven(lock_identity(old, std::nullopt));
    }
  }
  remove_file_quietly(lock_path);
}

}  // namespace

Result<SidecarChild> spawn_with_runtime_lock(const fs::path& run_dir, const SidecarLaunch& launch) {
  std::error_code ec;
  // The error_code overload turns a failure into a returned error instead of an exception.
  fs::create_directories(run_dir, ec);
  if (ec) return tavrin::error("create_directories " + run_dir.string() + ": " + ec.message());

  const fs::path lock_path = run_dir / "runtime.lock";
  // An unreadable or malformed lock is left in place, and the new write later replaces it.
  if (auto old = read_runtime_lock(lock_path)) retire_lock(lock_path, *old, launch);

  // Each start gets its own id, which reaches the child through its environment and is also
  // recorded in the lock.
  const std::string instance_id = tavrin::new_uuid_v4();
  tavrin::platform::SpawnOptions options;
  options.program = launch.program;
  options.args = launch.args;
  options.env = launch.env;
  options.env.emplace_back(kRuntimeInstanceIdVar, instance_id);
  options.working_dir = launch.working_dir;
  auto child = TRY(tavrin::platform::ChildProcess::spawn(options));

  // started_at is taken after the spawn, so the child's creation time lies a little before it,
  // well inside the tolerance.
  const RuntimeLockfile lock{static_cast<uint32_t>(child.pid()), launch.port, launch.binary_path,
                             launch.app_version,
                             tavrin::format_rfc3339_millis(tavrin::platform::SystemClock().unix_ms()),
                             instance_id};
  if (auto written = write_runtime_lock(lock, lock_path); !written) {
    // A child no lock describes could never be found again: stop it rather than leave an orphan.
    tavrin::platform::signal_own_group(lock.pid, tavrin::platform::TreeSignal::Kill);
    child.kill();
    (void)child.wait();
    return std::unexpected(written.error());
  }
  return SidecarChild(std::move(child), "http://127.0.0.1:" + std::to_string(launch.port), launch.health_path,
                      lock_path, launch.port);
}

}  // namespace zelt::runtime
