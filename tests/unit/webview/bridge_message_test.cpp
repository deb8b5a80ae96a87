/*
 * Tests the reading of messages from the top frame's script: a text counts only as a JSON object
 * whose "token" is a string equal to the shell's token. A call also needs a string "cmd", and a
 * note needs a string "painted" URL. Every refused call gives the one error "invalid bridge
 * message", and a refused note gives an empty optional. Args may nest 127 arrays deep but not 128,
 * wherever they stand relative to the token.
 */
#include "webview/bridge_message.h"

#include <gtest/gtest.h>

#include "support/matchers.h"

namespace tavrin::webview {
namespace {

using nlohmann::json;

// Rows that must fail use a token differing from this one in its last character, or a prefix of
// it.
constexpr const char* kToken = "3f2b1c9e-7a41-4d2e-9b1f-0c6a5e8d7f10";

TEST(BridgeMessage, ReadsTheCallOfTheTopFramesScript) {
  struct Case {
    const char* name;
    std::string text;
    std::string command;
    json args;
  };
  // dump() yields the token as a quoted JSON string, ready to splice after "token": in the raw
  // texts below.
  const std::string token = json(kToken).dump();
  // json {1} builds the array [1], so the third row expects non-object args unchanged; a call
  // without args expects an empty object.
  const std::vector<Case> cases = {
      {"arguments", R"({"cmd":"set_ui_zoom","args":{"percent":120},"token":)" + token + "}", "set_ui_zoom",
       {{"percent", 120}}},
      {"no arguments", R"({"cmd":"get_ui_zoom","token":)" + token + "}", "get_ui_zoom", json::object()},
      {"arguments not an object are passed on", R"({"cmd":"x","args":[1],"token":)" + token + "}", "x", {1}},
      {"nesting up to the limit", R"({"cmd":"x","token":)" + token + R"(,"args":)" + std::string(127, '[') +
                                      std::string(127, ']') + "}",
       "x", json::parse(std::string(127, '[') + std::string(127, ']'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = read_bridge_message(c.text, kToken);
    // ASSERT stops at the first failing row, so the dereferences below never touch an error.
    ASSERT_THAT(message, IsOk());
    EXPECT_EQ(message->command, c.command);
    EXPECT_EQ(message->args, c.args);
  }
}

TEST(BridgeMessage, RefusesWhatTheTopFramesScriptNeverSends) {
  const std::string token = json(kToken).dump();
  // 100,000 levels, far past the 127 that the first test accepts, with a matching row that puts
  // them before the token.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"nested too deep", R"({"cmd":"get_ui_zoom","token":)" + token + R"(,"args":)" + deep + "}"},
      {"nested too deep before the token", R"({"cmd":"get_ui_zoom","args":)" + deep + R"(,"token":)" + token + "}"},
      {"one level too deep", R"({"cmd":"x","token":)" + token + R"(,"args":)" + std::string(128, '[') +
                                 std::string(128, ']') + "}"},
      {"no token (another frame)", R"({"cmd":"set_ui_zoom","args":{"percent":130}})"},
      {"wrong token", R"({"cmd":"set_ui_zoom","token":"3f2b1c9e-7a41-4d2e-9b1f-0c6a5e8d7f11"})"},
      {"token prefix", R"({"cmd":"set_ui_zoom","token":"3f2b1c9e"})"},
      {"empty token", R"({"cmd":"set_ui_zoom","token":""})"},
      {"token not a string", R"({"cmd":"set_ui_zoom","token":1})"},
      {"no command", R"({"args":{},"token":)" + token + "}"},
      {"command not a string", R"({"cmd":1,"token":)" + token + "}"},
      {"not an object", "[" + token + "]"},
      {"not JSON", "{"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each kind of refusal gives the same text, so a row passes whichever check rejects it.
    EXPECT_THAT(read_bridge_message(c.text, kToken), ErrorIs("invalid bridge message"));
  }
  // A shell without a token trusts no message.
  EXPECT_THAT(read_bridge_message(R"({"cmd":"x","token":""})", ""), ErrorIs("invalid bridge message"));
}

// The note of a first frame counts only from the top frame's script: a frame of the page cannot claim that a page
// held back by a style sheet is on screen.
TEST(PaintedMessage, ReadsOnlyTheTopFramesNote) {
  const std::string token = json(kToken).dump();
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> url;
  };
  const std::vector<Case> cases = {
      {"the note", R"({"painted":"http://127.0.0.1:8901/","token":)" + token + "}", "http://127.0.0.1:8901/"},
      {"no token (another frame)", R"({"painted":"http://127.0.0.1:8901/"})", std::nullopt},
      {"wrong token", R"({"painted":"http://127.0.0.1:8901/","token":"3f2b1c9e"})", std::nullopt},
      {"URL not a string", R"({"painted":1,"token":)" + token + "}", std::nullopt},
      {"a call, not a note", R"({"cmd":"get_ui_zoom","token":)" + token + "}", std::nullopt},
      {"not JSON", "{", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A call carrying the right token is still not a note and reads as empty.
    EXPECT_EQ(read_painted_message(c.text, kToken), c.url);
  }
}

}  // namespace
}  // namespace tavrin::webview
