#include "manifest/access_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "support/matchers.h"

namespace tavrin::manifest {
namespace {

std::string refusal(std::string_view command) { return "Command " + std::string(command) + " not allowed by ACL"; }

// The 33 names of the command table, typed out here rather than taken from the code under test, so a misspelt
// grant shows up as a command the boot page cannot call.
const std::vector<std::string> kAllCommands = {
    "auto_join_mesh",
    "begin_social_login",
    "cabrane_ready",
    "cancel_model_download",
    "contribute_feature_enabled",
    "decline_mesh",
    "dismiss_duplicate_notice",
    "get_login_state",
    "get_mesh_view",
    "get_model_download_status",
    "get_settings",
    "get_status",
    "get_ui_zoom",
    "grant_consent",
    "leave_mesh_cmd",
    "list_duplicate_copies",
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
    "set_ui_zoom",
    "start_model_download",
    "trash_duplicate_copy",
    "ui_zoom_reset",
    "ui_zoom_step",
};

const std::vector<std::string> kEngineUiCommands = {
    "get_ui_zoom",
    "set_ui_zoom",
    "ui_zoom_step",
    "ui_zoom_reset",
    "list_duplicate_copies",
    "trash_duplicate_copy",
    "dismiss_duplicate_notice",
};

bool is_engine_ui_command(const std::string& command) {
  return std::ranges::find(kEngineUiCommands, command) != kEngineUiCommands.end();
}

// Forms of the two granted origins as a web view may report them.
const std::vector<std::string> kLocalUrls = {
    "tavrin://localhost/index.html",
    "tavrin://localhost/",
    "tavrin://localhost",
    "tavrin://localhost/any/path?query=1#fragment",
    "TAVRIN://LocalHost/index.html",
};

const std::vector<std::string> kEngineUrls = {
    "http://127.0.0.1:8901/",
    "http://127.0.0.1:8901",
    "http://127.0.0.1:8901/deep/page.html?x=1#top",
    "HTTP://127.0.0.1:8901/",
};

// Origins that must get nothing, many of them one edit away from a granted one.
const std::vector<std::string> kRefusedUrls = {
    "http://127.0.0.1:8899/",  // the development origin, left out on purpose
    "http://127.0.0.1:8899/index.html",
    "http://127.0.0.1:89010/",      // longer port with the granted one as a prefix
    "http://127.0.0.1:890/",        // shorter port
    "http://127.0.0.1:8901.evil/",  // granted origin as a prefix of the host
    "http://127.0.0.1:8901.evil.com/x",
    "http://user@127.0.0.1:8901/",      // userinfo
    "http://127.0.0.1:8901@evil.com/",  // the granted origin as userinfo of another host
    "http://:@127.0.0.1:8901/",
    "http://127.0.0.1:8901\\@evil.com/",  // backslash, which browsers read as a path separator
    "http://evil.com/#http://127.0.0.1:8901/",
    "http://evil.com/?http://127.0.0.1:8901/",
    "http://127.0.0.1:08901/",  // non-canonical port
    "http://127.0.0.1:8901:8901/",
    "http://127.0.0.1:/",
    "http://127.0.0.1:65536/",
    "http://127.0.0.1/",        // default port
    "https://127.0.0.1:8901/",  // other scheme, same host and port
    "ws://127.0.0.1:8901/",
    "http://localhost:8901/",  // same machine, other host name
    "http://127.0.0.2:8901/",
    "http://[::1]:8901/",
    "http://127.0.0.1:8902/",            // another loopback port
    "http://%31%32%37.0.0.1:8901/",      // percent-encoded host
    "http://127.0.0.1:8901 /",           // whitespace
    "http:127.0.0.1:8901/",              // no authority
    "tavrin://localhost:80/index.html",  // the local origin with a port
    "tavrin://localhost.evil/index.html",
    "tavrin://evil/index.html",
    "tavrin://user@localhost/index.html",
    "tavrin:localhost/index.html",
    "tavrin:///index.html",
    "http://tavrin://localhost/",
    "file:///index.html",
    "about:blank",
    "data:text/html,<script>1</script>",
    "javascript:alert(1)",
    "",
    std::string("tavrin://localhost\0.evil/", 25),
};

TEST(CommandAccess, LocalOriginMayCallEveryCommand) {
  for (const std::string& url : kLocalUrls) {
    for (const std::string& command : kAllCommands) {
      SCOPED_TRACE(url + " " + command);
      EXPECT_THAT(check_command_access("main", url, command), IsOk());
    }
  }
}

TEST(CommandAccess, EngineUiMayCallOnlyItsSeven) {
  for (const std::string& url : kEngineUrls) {
    for (const std::string& command : kAllCommands) {
      SCOPED_TRACE(url + " " + command);
      if (is_engine_ui_command(command)) {
        EXPECT_THAT(check_command_access("main", url, command), IsOk());
      } else {
        EXPECT_THAT(check_command_access("main", url, command), ErrorIs(refusal(command)));
      }
    }
  }
}

TEST(CommandAccess, OtherOriginsAreRefusedEverything) {
  for (const std::string& url : kRefusedUrls) {
    for (const std::string& command : kAllCommands) {
      SCOPED_TRACE("url \"" + url + "\" " + command);
      EXPECT_THAT(check_command_access("main", url, command), ErrorIs(refusal(command)));
    }
  }
}

TEST(CommandAccess, Cases) {
  struct Case {
    std::string window;
    std::string url;
    std::string command;
    Status expected;
  };
  const Status allowed{};
  const std::vector<Case> cases = {
      {"main", "tavrin://localhost/index.html", "required_model_status", allowed},
      {"main", "http://127.0.0.1:8901/", "get_ui_zoom", allowed},
      {"main", "http://127.0.0.1:8901/", "set_ui_zoom", allowed},
      {"main", "http://127.0.0.1:8901/", "get_status", error(refusal("get_status"))},
      {"main", "http://127.0.0.1:8901/", "start_model_download", error(refusal("start_model_download"))},
      {"main", "http://127.0.0.1:8901/", "get_settings", error("Command get_settings not allowed by ACL")},
      // Names are matched whole and case-sensitively.
      {"main", "tavrin://localhost/", "Get_ui_zoom", error(refusal("Get_ui_zoom"))},
      {"main", "tavrin://localhost/", "get_ui_zoom ", error(refusal("get_ui_zoom "))},
      {"main", "tavrin://localhost/", "get_ui", error(refusal("get_ui"))},
      {"main", "tavrin://localhost/", "", error(refusal(""))},
      {"main", "tavrin://localhost/", "no_such_command", error(refusal("no_such_command"))},
      // Facility and plugin commands of the original shell layer are not granted to any page.
      {"main", "tavrin://localhost/", "plugin:window|set_title", error(refusal("plugin:window|set_title"))},
      {"main", "tavrin://localhost/", "plugin:autostart|enable", error(refusal("plugin:autostart|enable"))},
      {"main", "tavrin://localhost/", "plugin:store|set", error(refusal("plugin:store|set"))},
      // Grants are for window "main" only.
      {"Main", "tavrin://localhost/", "get_status", error(refusal("get_status"))},
      {"other", "tavrin://localhost/", "get_status", error(refusal("get_status"))},
      {"", "http://127.0.0.1:8901/", "get_ui_zoom", error(refusal("get_ui_zoom"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window + " " + c.url + " " + c.command);
    EXPECT_EQ(check_command_access(c.window, c.url, c.command), c.expected);
  }
}

TEST(CommandAccess, TableHoldsExactlyTheTwoGrants) {
  const AccessTable table = build_access_table();
  ASSERT_EQ(table.grants.size(), 2u);

  const std::set<std::string, std::less<>> all(kAllCommands.begin(), kAllCommands.end());
  const std::set<std::string, std::less<>> engine(kEngineUiCommands.begin(), kEngineUiCommands.end());
  EXPECT_EQ(table.grants[0].window_label, "main");
  EXPECT_EQ(to_string(table.grants[0].origin), "tavrin://localhost");
  EXPECT_EQ(table.grants[0].commands, all);
  EXPECT_EQ(table.grants[1].window_label, "main");
  EXPECT_EQ(to_string(table.grants[1].origin), "http://127.0.0.1:8901");
  EXPECT_EQ(table.grants[1].commands, engine);
}

TEST(CommandAccess, AnyTableCanBeChecked) {
  AccessTable table{.grants = {{.window_label = "side",
                                .origin = {.scheme = "https", .host = "example.org", .port = {}},
                                .commands = {"ping"}}}};
  EXPECT_THAT(check_command_access(table, "side", "https://example.org/a", "ping"), IsOk());
  EXPECT_THAT(check_command_access(table, "side", "https://example.org:443/a", "ping"), ErrorIs(refusal("ping")));
  EXPECT_THAT(check_command_access(table, "main", "https://example.org/a", "ping"), ErrorIs(refusal("ping")));
  EXPECT_THAT(check_command_access(table, "main", "tavrin://localhost/", "get_status"), ErrorIs(refusal("get_status")));
}

TEST(OriginOf, ReadsSchemeHostAndPort) {
  struct Case {
    std::string url;
    std::optional<Origin> expected;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8901/x", Origin{.scheme = "http", .host = "127.0.0.1", .port = 8901}},
      {"HTTPS://Example.ORG", Origin{.scheme = "https", .host = "example.org", .port = {}}},
      {"http://h:0/", Origin{.scheme = "http", .host = "h", .port = 0}},
      {"http://h:65535?q", Origin{.scheme = "http", .host = "h", .port = 65535}},
      {"http://[::1]:8901/", Origin{.scheme = "http", .host = "[::1]", .port = 8901}},
      {"http://[::1]/", Origin{.scheme = "http", .host = "[::1]", .port = {}}},
      {"tavrin://localhost#f", Origin{.scheme = "tavrin", .host = "localhost", .port = {}}},
      {"http://h:65536/", std::nullopt},
      {"http://h:123456/", std::nullopt},
      {"http://h:-1/", std::nullopt},
      {"http://h:+80/", std::nullopt},
      {"http://[::1/", std::nullopt},
      {"http://h_1/", std::nullopt},
      {"http://h\xc3\xa9/", std::nullopt},
      {"1http://h/", std::nullopt},
      {"://h/", std::nullopt},
      {"http:///", std::nullopt},
      {"http://", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(origin_of(c.url), c.expected);
  }
}

}  // namespace
}  // namespace tavrin::manifest
