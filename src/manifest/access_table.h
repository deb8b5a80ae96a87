#pragma once

#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "manifest/origin.h"

namespace tavrin::manifest {

// What a page of one origin, loaded in one window, may call through the bridge. Every path of the origin is covered.
struct AccessGrant {
  std::string window_label;
  Origin origin;
  std::set<std::string, std::less<>> commands;

  bool operator==(const AccessGrant&) const = default;
};

// Fixed at build time. A command that no grant names is refused, whatever the command table knows.
struct AccessTable {
  std::vector<AccessGrant> grants;

  bool operator==(const AccessTable&) const = default;
};

// The commands the boot page calls besides the engine UI's (26 names).
[[nodiscard]] std::span<const std::string_view> boot_page_commands();
// The only commands the engine's UI at http://127.0.0.1:8901 may call (7 names).
[[nodiscard]] std::span<const std::string_view> engine_ui_commands();

// Window "main": the local app origin gets every application command, the engine's UI its seven.
[[nodiscard]] AccessTable build_access_table();
// The table above, built once.
[[nodiscard]] const AccessTable& access_table();

// Tests a page call. `page_url` is the page's current URL as the web view reports it, never a value the page sent.
// Refused: "Command {command} not allowed by ACL".
[[nodiscard]] Status check_command_access(const AccessTable& table, std::string_view window_label,
                                          std::string_view page_url, std::string_view command);
[[nodiscard]] Status check_command_access(std::string_view window_label, std::string_view page_url,
                                          std::string_view command);

}  // namespace tavrin::manifest
