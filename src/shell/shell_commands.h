#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "commands/contribute_switch.h"
#include "commands/engine_source.h"
#include "common/result.h"
#include "webview/save_dialog.h"

namespace tavrin {

inline constexpr uint16_t kEnginePort = 8901;

// Whether the listener on `port` is that engine: the held child (same pid, same start time) or one of its
// descendants; for a reused engine, the process its lock describes (inside `install_dir`).
bool engine_owns_port(EngineSource source, uint16_t port, const std::optional<std::string>& install_dir);
// The same for 127.0.0.1:8901 and this installation. Asked at every navigation to the engine's UI and at
// every bridge call from it, so the window and the grants never go to a stranger on the port.
bool engine_owned(EngineSource source);

// Whether the engine's UI answers on 127.0.0.1:8901 and is ours (engine_owned).
bool cabrane_ready(EngineSource source);
// The same on `port`, with a reused engine's lock required to lie in `install_dir`.
bool cabrane_ready(EngineSource source, uint16_t port, const std::optional<std::string>& install_dir);

inline constexpr bool contribute_feature_enabled() { return DORMIQ_CONTRIBUTE_ENABLED; }

// Asks for a file with the save dialog and writes `content` there. `done` gets the saved path, nothing when
// the dialog was cancelled, or the write's error text.
void save_report_markdown(webview::SaveDialog& dialog, const std::string& content, const std::string& default_name,
                          std::function<void(Result<std::optional<std::string>>)> done);

// null, or the path as one JSON string.
std::string encode_saved_report_reply(const std::optional<std::string>& path);

}  // namespace tavrin
