#include "manifest/access_table.h"

#include <fmt/format.h>

#include <array>

namespace tavrin::manifest {
namespace {

constexpr std::string_view kMainWindow = "main";

constexpr std::array<std::string_view, 26> kBootPageCommands = {
    "auto_join_mesh",
    "begin_social_login",
    "cabrane_ready",
    "cancel_model_download",
    "contribute_feature_enabled",
    "decline_mesh",
    "get_login_state",
    "get_mesh_view",
    "get_model_download_status",
    "get_settings",
    "get_status",
    "grant_consent",
    "leave_mesh_cmd",
    "list_model_inventory",
    "load_persisted",
    "logout",
    "probe_hardware",
    "refresh_session",
    "required_model_status",
    "revoke_consent",
    "save_report_markdown",
    "save_settings",
    "set_autostart",
    "set_instant_off",
    "set_paused",
    "start_model_download",
};

constexpr std::array<std::string_view, 7> kEngineUiCommands = {
    "dismiss_duplicate_notice", "get_ui_zoom",   "list_duplicate_copies", "set_ui_zoom",
    "trash_duplicate_copy",     "ui_zoom_reset", "ui_zoom_step",
};

}  // namespace

std::span<const std::string_view> boot_page_commands() { return kBootPageCommands; }
std::span<const std::string_view> engine_ui_commands() { return kEngineUiCommands; }

AccessTable build_access_table() {
  AccessGrant local{.window_label = std::string(kMainWindow), .origin = local_app_origin(), .commands = {}};
  local.commands.insert(kBootPageCommands.begin(), kBootPageCommands.end());
  local.commands.insert(kEngineUiCommands.begin(), kEngineUiCommands.end());

  AccessGrant engine{.window_label = std::string(kMainWindow), .origin = engine_ui_origin(), .commands = {}};
  engine.commands.insert(kEngineUiCommands.begin(), kEngineUiCommands.end());

  return AccessTable{.grants = {std::move(local), std::move(engine)}};
}

const AccessTable& access_table() {
  static const AccessTable table = build_access_table();
  return table;
}

Status check_command_access(const AccessTable& table, std::string_view window_label, std::string_view page_url,
                            std::string_view command) {
  if (const auto origin = origin_of(page_url)) {
    for (const AccessGrant& grant : table.grants) {
      if (grant.window_label == window_label && grant.origin == *origin && grant.commands.contains(command)) return {};
    }
  }
  return error(fmt::format("Command {} not allowed by ACL", command));
}

Status check_command_access(std::string_view window_label, std::string_view page_url, std::string_view command) {
  return check_command_access(access_table(), window_label, page_url, command);
}

}  // namespace tavrin::manifest
