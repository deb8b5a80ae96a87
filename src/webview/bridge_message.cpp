#include "webview/bridge_message.h"

#include "common/json_read.h"

namespace tavrin::webview {
namespace {

// Compares every byte whatever the first difference, so the time taken tells a page nothing about the token.
bool same_token(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size() || expected.empty()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < expected.size(); ++i)
    difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
  return difference == 0;
}

}  // namespace

Result<BridgeMessage> read_bridge_message(std::string_view text, std::string_view token) {
  auto parsed = read_json(text);
  if (!parsed || !parsed->is_object()) return error("invalid bridge message");
  nlohmann::json& message = *parsed;
  const auto cmd = message.find("cmd");
  const auto given = message.find("token");
  if (cmd == message.end() || !cmd->is_string() || given == message.end() || !given->is_string() ||
      !same_token(given->get_ref<const std::string&>(), token))
    return error("invalid bridge message");
  BridgeMessage out{cmd->get<std::string>(), nlohmann::json::object()};
  // Moved, not copied: the arguments can be the largest part of the message (a report's text).
  if (auto args = message.find("args"); args != message.end()) out.args = std::move(*args);
  return out;
}

std::optional<std::string> read_painted_message(std::string_view text, std::string_view token) {
  auto parsed = read_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto url = parsed->find("painted");
  const auto given = parsed->find("token");
  if (url == parsed->end() || !url->is_string() || given == parsed->end() || !given->is_string() ||
      !same_token(given->get_ref<const std::string&>(), token))
    return std::nullopt;
  return url->get<std::string>();
}

}  // namespace tavrin::webview
