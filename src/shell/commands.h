#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "auth/session_commands.h"
#include "commands/command_context.h"
#include "common/clock.h"
#include "onboarding/network_deps.h"
#include "settings/settings_commands.h"
#include "settings/start_at_login.h"
#include "settings/store.h"
#include "shell/shell_commands.h"
#include "state/app_state.h"
#include "state/keystore_status.h"
#include "webview/save_dialog.h"
#include "webview/webview.h"

namespace tavrin {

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
