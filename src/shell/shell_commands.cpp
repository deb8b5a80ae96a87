#include "shell/shell_commands.h"

#include <nlohmann/json.hpp>

#include "common/json_write.h"
#include "common/text.h"
#include "locations/locations.h"
#include "platform/files.h"
#include "platform/net.h"
#include "stack/sidecar_start.h"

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

bool engine_owned(EngineSource source) { return engine_owns_port(source, kEnginePort, install_folder()); }

bool cabrane_ready(EngineSource source, uint16_t port, const std::optional<std::string>& install_dir) {
  // Answering is not enough: the listener must be our engine, or the page would hand the window (and the
  // engine origin's grants) to whatever squats on the port.
  return source != EngineSource::None && platform::tcp_connect("127.0.0.1", port, kConnectTimeout) &&
         engine_owns_port(source, port, install_dir);
}

bool cabrane_ready(EngineSource source) { return cabrane_ready(source, kEnginePort, install_folder()); }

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
