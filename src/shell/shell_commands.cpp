#include "shell/shell_commands.h"

#include <nlohmann/json.hpp>

#include "common/json_write.h"
#include "common/text.h"
#include "locations/locations.h"
#include "platform/files.h"
#include "platform/process.h"
#include "shell/engine_watch.h"
#include "stack/port_ownership.h"
#include "stack/sidecar_start.h"
#include "zelt-runtime-manager/runtime_lock.h"

namespace tavrin {

bool engine_owns_port(EngineSource source, uint16_t port, const std::optional<std::string>& install_dir) {
  switch (source) {
    case EngineSource::Started:
      // Our own child, by pid and start time: a script's executable is its interpreter, so the lock's
      // binary path could never prove it.
      return held_child_listens(port);
    case EngineSource::Reused:
      return run_lock_owns_port(port, "engine", install_dir);
    case EngineSource::None:
      break;
  }
  return false;
}

namespace {

// The pid engine_owns_port would judge for `source`.
std::optional<uint32_t> engine_pid(EngineSource source, uint16_t port) {
  switch (source) {
    case EngineSource::Started:
      if (auto held = held_child_on(port)) return held->pid;
      break;
    case EngineSource::Reused:
      if (auto lock = zelt::runtime::read_runtime_lock(app_data_dir() / "run" / "engine" / "runtime.lock"))
        return lock->pid;
      break;
    case EngineSource::None:
      break;
  }
  return std::nullopt;
}

}  // namespace

bool prove_engine_owned(EngineSource source, uint16_t port, const std::optional<std::string>& install_dir) {
  if (source == EngineSource::None) return false;
  PortOwnership& ownership = port_ownership(port);
  if (ownership.holds()) return true;
  const auto pid = engine_pid(source, port);
  if (!pid) return false;
  // The handle first, then the judgement of that pid: a process judged while the handle was open is the one
  // the handle names, not a later process given the same pid.
  auto handle = platform::ProcessHandle::open(*pid);
  if (!handle || !engine_owns_port(source, port, install_dir) || engine_pid(source, port) != pid) return false;
  return ownership.prove(std::move(*handle));
}

bool engine_owned(EngineSource source) {
  static PortOwnership& ownership = port_ownership(kEnginePort);
  return source != EngineSource::None && ownership.holds();
}

bool cabrane_ready(EngineSource source, uint16_t port) {
  // Listening is not enough: the listener must be our engine, or the page would hand the window (and the
  // engine origin's grants) to whatever squats on the port.
  return source != EngineSource::None && port_ownership(port).holds();
}

bool cabrane_ready(EngineSource source) {
  const bool ready = engine_owned(source);
  if (!ready && source != EngineSource::None) nudge_engine_watch();
  return ready;
}

void save_report_markdown(webview::SaveDialog& dialog, const std::string& content, const std::string& default_name,
                          std::function<void(Result<std::optional<std::string>>)> done) {
  dialog.choose(default_name, "Markdown", "md",
                [content, done = std::move(done)](std::optional<std::string> chosen) {
                  if (!chosen) return done(std::optional<std::string>());
                  if (auto written = platform::replace_file_contents(*chosen, content); !written)
                    return done(std::unexpected(written.error()));
                  done(std::optional<std::string>(utf8_lossy(*chosen)));
                });
}

std::string encode_saved_report_reply(const std::optional<std::string>& path) {
  return path ? write_json(nlohmann::json(*path)) : "null";
}

}  // namespace tavrin
