// A page's bridge message, read the way the window's message handler reads it: JSON text, an object with a string
// `cmd` and optional `args`; then the access check for the pages that can call, and every argument reader the
// commands use, on every key the message carries and on the keys the commands ask for.

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands/command_table.h"
#include "common/json_read.h"
#include "fuzz_support.h"
#include "manifest/access_table.h"
#include "settings_checks.h"
#include "webview/bridge_message.h"

namespace {

using Json = nlohmann::json;
using tavrin::fuzz::excerpt;

// The argument names the registered commands read.
const std::vector<std::string> kCommandKeys = {"percent", "delta",   "settings",    "enabled", "off",
                                               "paused",  "content", "defaultName", "path",    "modelIds"};

void check_access(const std::string& command) {
  const auto local = tavrin::manifest::check_command_access("main", "tavrin://localhost/index.html", command);
  const auto engine = tavrin::manifest::check_command_access("main", "http://127.0.0.1:8901/", command);
  const auto stranger = tavrin::manifest::check_command_access("main", "https://example.com/", command);
  FUZZ_CHECK(!stranger, "a foreign origin was granted " + excerpt(command));
  if (engine) {
    const auto names = tavrin::manifest::engine_ui_commands();
    FUZZ_CHECK(std::find(names.begin(), names.end(), command) != names.end(),
               "the engine UI was granted " + excerpt(command));
  }
  if (!local) FUZZ_CHECK(local.error() == "Command " + command + " not allowed by ACL", local.error());
}

void read_arguments(const std::string& command, const Json& args) {
  std::vector<std::string> keys = kCommandKeys;
  if (args.is_object())
    for (auto it = args.begin(); it != args.end(); ++it) keys.push_back(it.key());

  const tavrin::Payload payload = args;
  const tavrin::CommandArgs reader(command, payload);
  for (const auto& key : keys) {
    const Json* value = args.is_object() && args.contains(key) ? &args[key] : nullptr;
    const bool present = value != nullptr;
    // Every refusal names the argument and the command, in the text the page sees.
    const std::string prefix = "invalid args `" + key + "` for command `" + command + "`: ";
    const auto refused = [&](const auto& result) { FUZZ_CHECK(result.error().starts_with(prefix), result.error()); };

    if (auto flag = reader.flag(key)) {
      FUZZ_CHECK(present && value->is_boolean() && value->get<bool>() == *flag, key);
    } else {
      refused(flag);
    }
    if (auto text = reader.text(key)) {
      FUZZ_CHECK(present && value->is_string() && value->get_ref<const std::string&>() == *text, key);
    } else {
      refused(text);
    }
    if (auto u32 = reader.u32(key)) {
      FUZZ_CHECK(present && value->is_number_unsigned() && value->get<uint64_t>() == *u32, key);
    } else {
      refused(u32);
    }
    if (auto i32 = reader.i32(key)) {
      FUZZ_CHECK(present && value->is_number_integer() && value->get<int64_t>() == *i32, key);
    } else {
      refused(i32);
    }
    if (auto text = reader.optional_text(key)) {
      FUZZ_CHECK(text->has_value() == (present && !value->is_null()), key);
    } else {
      refused(text);
    }
    if (auto list = reader.optional_text_list(key)) {
      if (*list) FUZZ_CHECK(present && value->is_array() && value->size() == (*list)->size(), key);
    } else {
      refused(list);
    }
    if (auto settings = reader.settings(key)) {
      FUZZ_CHECK(present, key);
      tavrin::fuzz::check_settings_round_trips(*settings);
    } else {
      refused(settings);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The window's handler refuses a message without the run's bridge token before anything else; the harness hands
  // every input that parses the token, so the readers behind that check are reached too.
  auto parsed = tavrin::read_json(tavrin::fuzz::as_text(data, size));
  if (!parsed || !parsed->is_object()) return 0;
  (*parsed)["token"] = "fuzz-token";
  auto message = tavrin::webview::read_bridge_message(parsed->dump(), "fuzz-token");
  if (!message) return 0;
  check_access(message->command);
  read_arguments(message->command, message->args);
  return 0;
}
