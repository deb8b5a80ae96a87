/*
 * Builds the onboarding page's commands: hardware probe, model inventory, required-model status,
 * and download start, status and cancel. All of them run as async tasks except cancel, which runs
 * inline and only asks the downloader to stop. The downloader is shared through the context's
 * slots, so status and cancel act on whatever download start_model_download launched.
 */
#include "onboarding/onboarding_commands.h"

#include "common/json_write.h"
#include "onboarding/download_commands.h"
#include "onboarding/probe_hardware.h"

namespace tavrin {

std::vector<CommandSpec<CommandContext>> onboarding_commands(std::shared_ptr<const OnboardingServices> services) {
  using Spec = CommandSpec<CommandContext>;
  // Builds fresh sources on each call. The raw probe pointer stays valid because the lambda holds
  // the services pointer that owns the probe.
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
      Spec{"start_model_download", RunOn::Async,
           replying<CommandContext>([services](const CommandContext& c, const CommandArgs& args) -> Reply {
             // An unreadable "modelIds" or "includeOptional" argument becomes the command's error
             // reply through TRY.
             auto ids = TRY(args.optional_text_list("modelIds"));
             const bool include_optional = TRY(args.flag("includeOptional"));
             DownloadTaskInputs inputs{services->download_events, c.state, c.slots, c.slots->downloader,
                                       services->stores,
                                       services->model_server_url.value_or(std::string(kDefaultModelServerUrl)),
                                       {}, {}, 0};
             auto started = TRY(start_model_download(std::move(inputs), ids, include_optional, services->spawn_download));
             return write_json(nlohmann::json(started));
           })},
      Spec{"get_model_download_status", RunOn::Async,
           replying<CommandContext>([](const CommandContext& c, const CommandArgs&) -> Reply {
             return dormiq::download_status_json(c.slots->downloader->status());
           })},
      Spec{"cancel_model_download", RunOn::Inline,
           replying<CommandContext>([](const CommandContext& c, const CommandArgs&) -> Reply {
             dormiq::request_download_cancel(*c.slots->downloader);
             return std::string("null");
           })},
  };
}

}  // namespace tavrin
