#include "shell/shell_commands.h"

#include <nlohmann/json.hpp>

#include "common/json_write.h"
#include "common/text.h"
#include "platform/files.h"
#include "platform/net.h"
#include "shell/sidecar_start.h"

namespace tavrin {

bool cabrane_ready(bool engine_port_trusted) {
  return engine_port_trusted && platform::tcp_connect("127.0.0.1", 8901, kConnectTimeout);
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
