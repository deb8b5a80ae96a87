#pragma once

#include <functional>
#include <memory>

#include "commands/command_table.h"
#include "commands/engine_source.h"
#include "commands/runtime_slots.h"
#include "common/result.h"

// The services are named, not included: the subsystems that implement them stand on this module, so including
// them here would make the floor depend on what it carries.
namespace tavrin::webview {
class App;
class SaveDialog;
}  // namespace tavrin::webview
namespace tavrin::auth {
struct SessionServices;
}  // namespace tavrin::auth

namespace tavrin {

struct AppState;
class CachedNodeKeys;
class Clock;
class KeystoreStatusSource;
class StartAtLogin;
class StoreFolder;
struct NetworkDeps;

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

}  // namespace tavrin
