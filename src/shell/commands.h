#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "auth/session_commands.h"
#include "common/clock.h"
#include "onboarding/network_deps.h"
#include "settings/settings_commands.h"
#include "settings/start_at_login.h"
#include "settings/store.h"
#include "shell/command_table.h"
#include "shell/runtime_slots.h"
#include "shell/shell_commands.h"
#include "state/app_state.h"
#include "state/keystore_status.h"
#include "webview/save_dialog.h"
#include "webview/webview.h"

namespace tavrin {

// What a body reaches besides its arguments: the application and the two managed states.
struct CommandContext {
  webview::App* app = nullptr;
  std::shared_ptr<AppState> state;
  std::shared_ptr<RuntimeSlots> slots;
};

// Process-wide facilities the bodies use, made once by the application assembly.
struct CommandServices {
  EngineSource engine = EngineSource::None;  // the engine start-up started or reused on 8901
  std::shared_ptr<StoreFolder> stores;
  std::function<Result<std::shared_ptr<StartAtLogin>>()> start_at_login;
  std::shared_ptr<webview::SaveDialog> save_dialog;
  std::shared_ptr<const KeystoreStatusSource> keystore;
  std::shared_ptr<const CachedNodeKeys> cached_keys;
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<const auth::SessionServices> session;
  std::shared_ptr<const NetworkDeps> network;
};

using ShellCommandTable = CommandTable<CommandContext>;

std::vector<CommandSpec<CommandContext>> shell_commands(std::shared_ptr<const CommandServices> services);

// The commands whose calls wait on the local model server, each up to its 10 s limit.
inline constexpr std::string_view kModelServerCommands[] = {"list_model_inventory", "required_model_status"};

// Where asynchronous calls run: the model server's calls on a lane of their own, so a server that accepts and
// never answers can hold up nothing else; everything else on the general lane.
struct TaskLanes {
  TaskRunner general;
  TaskRunner model_server;
};

// The table of every command: the model server's commands share one answer at a time (a page that polls
// faster than the server answers adds no calls) and run on their own lane.
[[nodiscard]] Result<ShellCommandTable> assemble_command_table(std::vector<CommandSpec<CommandContext>> specs,
                                                               const TaskLanes& lanes);

}  // namespace tavrin
