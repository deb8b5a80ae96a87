/*
 * Finds, checks and stops runtime processes. identity_proven requires a live pid, a process
 * record, a matching program, an optional install folder and a creation time within tolerance
 * before kill_if_proven force-kills the pid. A SidecarChild owns a spawned child: its destructor
 * stops it unless it was moved from, and terminate_children signals all the trees at once, waits
 * out a grace period, kills whatever is left, reaps every child and then removes each runtime lock
 * still naming that child's pid. The remaining helpers build the model server's environment,
 * arguments and working folder.
 */
#include "zelt-runtime-manager/process_control.h"

#include <thread>

#include "common/text.h"
#include "platform/net.h"
#include "platform/process.h"
#include "zelt-runtime-manager/path_rules.h"
#include "zelt-runtime-manager/runtime_lock.h"

namespace zelt::runtime {
namespace platform = tavrin::platform;

std::optional<ProcessRecord> process_by_pid(uint32_t pid) { return platform::process_by_pid(pid); }

bool pid_is_alive(uint32_t pid) { return platform::pid_is_alive(pid); }

void taskkill_tree(uint32_t pid, TreeSignal signal) {
  platform::signal_tree(pid, signal == TreeSignal::Kill ? platform::TreeSignal::Kill : platform::TreeSignal::Terminate);
}

void taskkill_force(uint32_t pid) { taskkill_tree(pid, TreeSignal::Kill); }

std::optional<std::string> program_run_by(const ProcessRecord& record, const std::string& program) {
  std::error_code ec;
  // On error the program text is compared as given; the comparison with the executable is exact,
  // case and all.
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(program, ec);
  if (record.exe == (ec ? program : canonical.string())) return record.exe;
  // A script (or a launcher that execs its runtime) shows its interpreter as the executable; the program is
  // then the interpreter's first argument, compared whole: a path that merely contains it is another program.
  const std::vector<std::string> args = platform::process_arguments(record.pid);
  if (args.size() >= 2 && args[1] == program) return args[1];
  return std::nullopt;
}

bool identity_proven(const ExpectedProcess& expected) {
  // Any missing fact means not proven, so doubt never leads to a kill.
  if (platform::is_protected_pid(expected.pid) || expected.exe.empty() || !expected.created_ms) return false;
  if (!pid_is_alive(expected.pid)) return false;
  const auto record = process_by_pid(expected.pid);
  if (!record || !record->created || record->exe.empty()) return false;
  const std::optional<std::string> program = program_run_by(*record, expected.exe);
  if (!program) return false;
  if (expected.install_dir && !path_is_within(*program, *expected.install_dir)) return false;
  // The smaller time is subtracted from the larger, so the difference is never negative: a record
  // of 1000 against an expected 1800 gives 800, proven when the tolerance is at least 800.
  const int64_t diff = *record->created > *expected.created_ms ? *record->created - *expected.created_ms
                                                               : *expected.created_ms - *record->created;
  return diff <= expected.tolerance_ms;
}

bool kill_if_proven(const ExpectedProcess& expected) {
  if (!identity_proven(expected)) return false;
  taskkill_force(expected.pid);
  return true;
}

SidecarChild::SidecarChild(platform::ChildProcess child, std::string url, std::string health,
                           std::filesystem::path lock, uint16_t listen_port)
    : process(std::move(child)),
      base_url(std::move(url)),
      health_path(std::move(health)),
      lock_path(std::move(lock)),
      pid(static_cast<uint32_t>(process->pid())),
      port(listen_port) {}

SidecarChild::SidecarChild(SidecarChild&& other) noexcept
    : process(std::move(other.process)),
      base_url(std::move(other.base_url)),
      health_path(std::move(other.health_path)),
      lock_path(std::move(other.lock_path)),
      pid(other.pid),
      port(other.port),
      exited(other.exited) {
  // The moved-from object is left without a process and not owned, so its destructor skips
  // stop_child.
  other.process.reset();
  other.owned_ = false;
}

SidecarChild::~SidecarChild() {
  if (owned_) stop_child(*this);
}

void terminate_children(const std::vector<SidecarChild*>& children, std::chrono::nanoseconds grace) {
  struct Stopping {
    SidecarChild* child;
    platform::ChildProcess process;
    bool ended = false;
  };
  std::vector<Stopping> stopping;
  for (SidecarChild* child : children)
    if (auto proc = std::exchange(child->process, std::nullopt)) stopping.push_back({child, std::move(*proc)});
  // One listing of the machine's processes for all the trees, not one per child.
  std::vector<uint32_t> roots;
  for (auto& s : stopping) roots.push_back(static_cast<uint32_t>(s.process.pid()));
  platform::signal_trees(roots, platform::TreeSignal::Terminate);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    bool all_ended = true;
    for (auto& s : stopping) {
      if (s.ended) continue;
      auto state = s.process.try_wait();
      // An empty result from try_wait counts as ended, as a reported exit does; only an engaged
      // but empty state means the process is still running.
      s.ended = !state || state->has_value();
      all_ended = all_ended && s.ended;
    }
    if (all_ended) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      std::vector<uint32_t> left;
      for (auto& s : stopping)
        if (!s.ended) left.push_back(static_cast<uint32_t>(s.process.pid()));
      // After the deadline, the remaining trees are killed and each handle is killed directly as
      // well.
      platform::signal_trees(left, platform::TreeSignal::Kill);
      for (auto& s : stopping)
        if (!s.ended) s.process.kill();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  // Every process is reaped, ended ones included, before its child is marked as exited.
  for (auto& s : stopping) {
    (void)s.process.wait();
    s.child->exited = true;
  }
  // A later start may already have replaced a lock with its own: leave that one alone.
  for (SidecarChild* child : children)
    if (auto lock = read_runtime_lock(child->lock_path); lock && lock->pid == child->pid)
      remove_file_quietly(child->lock_path);
}

// A single child goes through the same path as a batch.
void terminate_child(SidecarChild& child, std::chrono::nanoseconds grace) { terminate_children({&child}, grace); }

void stop_child(SidecarChild& child) { terminate_child(child, kStopGrace); }

bool child_is_alive(SidecarChild& child) {
  // Once the handle is gone, a recorded exit answers false; otherwise the pid is checked directly.
  if (!child.process) return child.exited ? false : pid_is_alive(child.pid);
  auto state = child.process->try_wait();
  // When try_wait gives no answer, liveness falls back to the pid.
  if (!state) return pid_is_alive(child.pid);
  if (state->has_value()) {
    // An observed exit drops the handle and records it, so later calls answer false without
    // polling.
    child.process.reset();
    child.exited = true;
    return false;
  }
  return true;
}

Result<uint16_t> free_loopback_port() { return platform::free_loopback_port(); }

std::vector<std::pair<std::string, std::string>> model_server_env(uint16_t port,
                                                                  const std::filesystem::path& models_dir) {
  return {{"OLLAMA_HOST", "127.0.0.1:" + std::to_string(port)},
          {"OLLAMA_MODELS", tavrin::utf8_lossy(models_dir.string())}};
}

namespace {
bool is_fake_model_server(std::string_view exe_path) { return exe_path.find("fake_ollama") != std::string_view::npos; }
}  // namespace

std::vector<std::string> model_server_args(std::string_view exe_path, uint16_t port) {
  // An executable whose path contains that text gets the port as its only argument and no working
  // folder; any other gets "serve" and runs in its own folder.
  if (is_fake_model_server(exe_path)) return {std::to_string(port)};
  return {"serve"};
}

std::optional<std::filesystem::path> model_server_workdir(std::string_view exe_path) {
  if (is_fake_model_server(exe_path)) return std::nullopt;
  std::filesystem::path p(exe_path);
  // A bare file name has no parent, so no working folder is set.
  if (!p.has_parent_path()) return std::nullopt;
  return p.parent_path();
}

}  // namespace zelt::runtime
