#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"
#include "shell/contribute_switch.h"
#include "webview/save_dialog.h"

namespace tavrin {

// Whether the engine's UI answers on 127.0.0.1:8901. Never true when start-up found that port held by a
// program that is not ours: the window must never be handed to a foreign UI.
bool cabrane_ready(bool engine_port_trusted);
// The same on `port`, with the engine's lock required to lie in `install_dir`.
bool cabrane_ready(bool engine_port_trusted, uint16_t port, const std::optional<std::string>& install_dir);

inline constexpr bool contribute_feature_enabled() { return DORMIQ_CONTRIBUTE_ENABLED; }

// Asks for a file with the save dialog and writes `content` there. `done` gets the saved path, nothing when
// the dialog was cancelled, or the write's error text.
void save_report_markdown(webview::SaveDialog& dialog, const std::string& content, const std::string& default_name,
                          std::function<void(Result<std::optional<std::string>>)> done);

// null, or the path as one JSON string.
std::string encode_saved_report_reply(const std::optional<std::string>& path);

}  // namespace tavrin
