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
// descendants; for a reused engine, the process its lock describes (inside `install_dir`). A look at the
// process table: never on the window's thread.
bool engine_owns_port(EngineSource source, uint16_t port, const std::optional<std::string>& install_dir);
// Proves that engine the owner of `port` (port_ownership) when engine_owns_port says so and every listener on
// the port is the engine's; true when it is proven, by this call or an earlier one. Same cost as
// engine_owns_port.
bool prove_engine_owned(EngineSource source, uint16_t port, const std::optional<std::string>& install_dir);

// Whether the engine on 127.0.0.1:8901 is ours, from what is known (see PortOwnership::holds): asked at
// every navigation to the engine's UI and every bridge call from it, so the window and the grants never go to
// a stranger on the port, at a cost that does not grow with the machine's processes.
bool engine_owned(EngineSource source);

// Whether the engine's UI listens on 127.0.0.1:8901 and is ours, from what is known; when that is not (yet)
// proven, the engine watch is asked to look at once, so a later call can say yes.
bool cabrane_ready(EngineSource source);
// The same on `port`, without asking for a look.
bool cabrane_ready(EngineSource source, uint16_t port);

inline constexpr bool contribute_feature_enabled() { return DORMIQ_CONTRIBUTE_ENABLED; }

// Asks for a file with the save dialog and writes `content` there. `done` gets the saved path, nothing when
// the dialog was cancelled, or the write's error text.
void save_report_markdown(webview::SaveDialog& dialog, const std::string& content, const std::string& default_name,
                          std::function<void(Result<std::optional<std::string>>)> done);

// null, or the path as one JSON string.
std::string encode_saved_report_reply(const std::optional<std::string>& path);

}  // namespace tavrin
