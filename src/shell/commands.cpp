/*
 * Builds the shell's command list and then its command table. Each spec pairs a command name,
 * where it runs and a body that answers with JSON text or an error. Each body reads its arguments
 * from CommandArgs and answers the first missing or mistyped one with its error, before calling
 * the operation behind it. Groups of specs from the session, sign-in and network modules are added
 * after the shell's own. assemble_command_table then wraps the model server's commands, builds the
 * table on the general lane and moves those commands to their own lane.
 */
#include "shell/commands.h"

#include "auth/sign_in_commands.h"
#include "common/json_write.h"
#include "install_guard/duplicate_commands.h"
#include "onboarding/network_commands.h"
#include "settings/consent_commands.h"
#include "settings/ui_zoom.h"
#include "settings/zoom.h"
#include "shell/shell_commands.h"
#include "state/app_status.h"

namespace tavrin {
namespace {

using Spec = CommandSpec<CommandContext>;

// Answers the JSON literal null when the operation worked and passes its error on unchanged; used
// by commands whose only result is success.
Reply null_or(Status status) {
  if (!status) return std::unexpected(status.error());
  return std::string("null");
}

// The same pass-through for zoom results, encoding a successful status with reply_zoom_status.
Reply zoom_reply(Result<ZoomStatus> status) {
  if (!status) return std::unexpected(status.error());
  return reply_zoom_status(*status);
}

// The same pass-through for settings, encoding them as the page's settings object.
Reply settings_reply(Result<AppSettings> settings) {
  if (!settings) return std::unexpected(settings.error());
  return reply_page_settings(*settings);
}

// An inline body computed at once.
Spec now(std::string name, std::function<Reply(const CommandContext&, const CommandArgs&)> body) {
  // replying adapts a body that returns its Reply into the callback form that specs take, so the
  // returned value becomes the answer straight away.
  return {std::move(name), RunOn::Inline, replying<CommandContext>(std::move(body))};
}

}  // namespace

std::vector<Spec> shell_commands(std::shared_ptr<const CommandServices> services) {
  // Each lambda captures s by value, which copies the shared_ptr, so the services stay alive as
  // long as any command body does.
  const auto& s = services;
  std::vector<Spec> specs = {
      now("cabrane_ready",
          [s](const CommandContext&, const CommandArgs&) -> Reply {
            // The reply is raw JSON text, so true and false are written as the JSON literals.
            return cabrane_ready(s->engine) ? "true" : "false";
          }),
      now("contribute_feature_enabled",
          [](const CommandContext&, const CommandArgs&) -> Reply {
            return contribute_feature_enabled() ? "true" : "false";
          }),
      {"save_report_markdown", RunOn::Inline,
       [s](const CommandContext&, const CommandArgs& args, ReplyFn reply) {
         // Arguments are checked in order, and any failure replies before the dialog opens, so a
         // bad call never shows a dialog.
         auto content = args.text("content");
         if (!content) return reply(std::unexpected(content.error()));
         auto name = args.text("defaultName");
         if (!name) return reply(std::unexpected(name.error()));
         // The dialog answers later, on the main thread; the reply waits for it.
         save_report_markdown(*s->save_dialog, *content, *name, [reply](Result<std::optional<std::string>> saved) {
           if (!saved) return reply(std::unexpected(saved.error()));
           // A cancelled dialog yields an empty optional, which is encoded as null; a saved path
           // is encoded as one JSON string.
           reply(encode_saved_report_reply(*saved));
         });
       }},
      now("dismiss_duplicate_notice",
          [](const CommandContext&, const CommandArgs&) -> Reply {
            dismiss_duplicate_notice();
            return std::string("null");
          }),
      now("list_duplicate_copies",
          [](const CommandContext&, const CommandArgs&) -> Reply { return list_duplicate_copies(); }),
      now("trash_duplicate_copy",
          [](const CommandContext&, const CommandArgs& args) -> Reply {
            auto path = args.text("path");
            if (!path) return std::unexpected(path.error());
            auto done = trash_duplicate_copy(*path);
            if (!done) return std::unexpected(done.error());
            // Whatever trash_duplicate_copy returns on success is serialized through
            // nlohmann::json into the reply text.
            return write_json(nlohmann::json(*done));
          }),
      now("get_status",
          [s](const CommandContext& c, const CommandArgs&) -> Reply {
            return reply_app_status(build_app_status(*c.state, *s->keystore));
          }),
      now("set_paused",
          [s](const CommandContext& c, const CommandArgs& args) -> Reply {
            auto paused = args.flag("paused");
            if (!paused) return std::unexpected(paused.error());
            // Replies with the whole app status after the change, so the page can refresh from
            // this one call.
            return reply_app_status(set_paused(*c.state, *paused, *s->keystore));
          }),
      now("set_instant_off",
          [s](const CommandContext& c, const CommandArgs& args) -> Reply {
            auto off = args.flag("off");
            if (!off) return std::unexpected(off.error());
            return reply_app_status(set_instant_off(*c.state, *off, *s->keystore));
          }),
      now("get_settings",
          [](const CommandContext& c, const CommandArgs&) -> Reply { return reply_page_settings(get_settings(*c.state)); }),
      now("load_persisted",
          [s](const CommandContext& c, const CommandArgs&) -> Reply {
            return settings_reply(load_persisted(*s->stores, *c.state, *s->cached_keys));
          }),
      now("save_settings",
          [s](const CommandContext& c, const CommandArgs& args) -> Reply {
            auto settings = args.settings("settings");
            if (!settings) return std::unexpected(settings.error());
            return null_or(save_settings(*s->stores, *c.state, std::move(*settings)));
          }),
      now("set_autostart",
          [s](const CommandContext& c, const CommandArgs& args) -> Reply {
            auto enabled = args.flag("enabled");
            if (!enabled) return std::unexpected(enabled.error());
            // The login setting is fetched only after the flag has parsed, and its own failure is
            // answered before any setting changes; login holds a pointer-like value, hence the
            // double dereference.
            auto login = s->start_at_login();
            if (!login) return std::unexpected(login.error());
            return null_or(set_autostart(*s->stores, *c.state, **login, *enabled));
          }),
      now("get_ui_zoom", [](const CommandContext&, const CommandArgs&) -> Reply { return reply_zoom_status(get_ui_zoom()); }),
      now("set_ui_zoom",
          [](const CommandContext& c, const CommandArgs& args) -> Reply {
            auto percent = args.u32("percent");
            if (!percent) return std::unexpected(percent.error());
            return zoom_reply(set_ui_zoom(*c.app, *percent));
          }),
      now("ui_zoom_step",
          [](const CommandContext& c, const CommandArgs& args) -> Reply {
            // A signed delta, so one command steps the zoom both in and out.
            auto delta = args.i32("delta");
            if (!delta) return std::unexpected(delta.error());
            return zoom_reply(ui_zoom_step(*c.app, *delta));
          }),
      now("ui_zoom_reset",
          [](const CommandContext& c, const CommandArgs&) -> Reply { return zoom_reply(ui_zoom_reset(*c.app)); }),
      now("revoke_consent",
          [s](const CommandContext& c, const CommandArgs&) -> Reply {
            // Revoking consent needs the running agent's slot and the clock as well as the stores
            // and state.
            return settings_reply(revoke_consent(*s->stores, c.slots->agent, *c.state, *s->clock));
          }),
      now("grant_consent", [](const CommandContext&, const CommandArgs&) -> Reply { return null_or(grant_consent()); }),
      now("decline_mesh", [](const CommandContext&, const CommandArgs&) -> Reply { return null_or(decline_mesh()); }),
  };
  // These groups are appended after the shell's own specs, each built from the service its module
  // depends on.
  for (auto& spec : auth::session_commands<CommandContext>(s->session)) specs.push_back(std::move(spec));
  for (auto& spec : auth::sign_in_commands<CommandContext>(s->session)) specs.push_back(std::move(spec));
  for (auto& spec : network_commands<CommandContext>(s->network)) specs.push_back(std::move(spec));
  return specs;
}

Result<ShellCommandTable> assemble_command_table(std::vector<Spec> specs, const TaskLanes& lanes) {
  // A linear search over the short fixed list of model-server command names.
  auto talks_to_model_server = [](const std::string& name) {
    for (std::string_view command : kModelServerCommands)
      if (name == command) return true;
    return false;
  };
  for (auto& spec : specs)
    if (talks_to_model_server(spec.name)) spec = sharing_one_answer(std::move(spec));
  // TRY returns create's error early; every command starts out on the general lane.
  auto table = TRY(ShellCommandTable::create(std::move(specs), lanes.general));
  // Moves each model-server command onto its own lane; route's result is discarded.
  for (std::string_view command : kModelServerCommands) (void)table.route(std::string(command), lanes.model_server);
  return table;
}

}  // namespace tavrin
