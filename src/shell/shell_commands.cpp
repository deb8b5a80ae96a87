#include "shell/shell_commands.h"

#include <nlohmann/json.hpp>

#include "common/json_write.h"
#include "common/text.h"
#include "locations/locations.h"
#include "platform/files.h"
#include "platform/net.h"
#include "stack/sidecar_start.h"

namespace tavrin {

bool cabrane_ready(bool engine_port_trusted, uint16_t port, const std::optional<std::string>& install_dir) {
  // Answering is not enough: the listener must be the engine our lock describes, or the page would hand the
  // window (and the engine origin's grants) to whatever squats on the port.
  return engine_port_trusted && platform::tcp_connect("127.0.0.1", port, kConnectTimeout) &&
         run_lock_owns_port(port, "engine", install_dir);
}

bool cabrane_ready(bool engine_port_trusted) {
  return engine_port_trusted && cabrane_ready(true, 8901, install_folder());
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
