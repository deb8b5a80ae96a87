#include "onboarding/onboarding_commands.h"

#include "onboarding/probe_hardware.h"

namespace tavrin {

std::vector<CommandSpec<CommandContext>> onboarding_commands(std::shared_ptr<const OnboardingServices> services) {
  using Spec = CommandSpec<CommandContext>;
  auto sources = [services] {
    return ModelStatusSources{services->probe.get(), services->model_server_url, services->list_installed};
  };
  return {
      Spec{"probe_hardware", RunOn::Async,
           replying<CommandContext>([services](const CommandContext& c, const CommandArgs&) -> Reply {
             return encode_probe_hardware_reply(probe_hardware(*c.state, *services->probe, services->model_server_url));
           })},
      Spec{"list_model_inventory", RunOn::Async,
           replying<CommandContext>([sources](const CommandContext& c, const CommandArgs&) -> Reply {
             return encode_model_inventory(list_model_inventory(*c.state, sources()));
           })},
      Spec{"required_model_status", RunOn::Async,
           replying<CommandContext>([sources](const CommandContext& c, const CommandArgs&) -> Reply {
             return encode_required_model_status(required_model_status(*c.state, sources()));
           })},
  };
}

}  // namespace tavrin
