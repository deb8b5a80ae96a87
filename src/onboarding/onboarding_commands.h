#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_context.h"
#include "onboarding/download_commands.h"
#include "onboarding/host_probe.h"
#include "onboarding/model_status.h"

namespace tavrin {

// What the first-run commands use besides the managed states, made once by the application assembly.
struct OnboardingServices {
  std::shared_ptr<HostProbe> probe;
  std::optional<std::string> model_server_url;  // the model server start-up launched, when it did
  ModelLister list_installed;
  std::shared_ptr<StoreFolder> stores;  // where a finished download saves the settings
  // Starts a model download run; runs can last an hour, so they get their own thread rather than a pool worker.
  TaskRunner spawn_download;
  std::shared_ptr<DownloadEvents> download_events;  // how a run's outcome reaches the page
};

// probe_hardware, list_model_inventory, required_model_status and the three download commands. All but the cancel
// run on the task pool: they wait for tools and the model server, which must never hold up the window.
[[nodiscard]] std::vector<CommandSpec<CommandContext>> onboarding_commands(
    std::shared_ptr<const OnboardingServices> services);

}  // namespace tavrin
