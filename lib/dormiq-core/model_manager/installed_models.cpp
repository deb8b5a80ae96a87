/*
 * Fetches the installed model names from a model server and checks whether an id is among them.
 * list_installed_models sends one GET of "/api/tags", then hands the body to
 * model_names_from_tags. is_model_installed is then run against the resulting list. Each failure
 * comes back as text starting "http error: ".
 */
#include "dormiq-core/model_manager/installed_models.h"

#include <nlohmann/json.hpp>

namespace dormiq {
namespace {
// A model list of thousands of entries stays far below this; the cap also keeps its parsing well inside the
// call's 10 seconds.
constexpr size_t kTagsReplyLimit = 8 * 1024 * 1024;
}  // namespace

bool is_model_installed(const std::vector<std::string>& installed, std::string_view id) {
  for (const auto& name : installed) {
    if (name == id) return true;
    // The size test keeps name[id.size()] in range. Id "llama3.2" matches "llama3.2:3b" because
    // the next byte is ':'. Id "llama3" does not, because the next byte is '.'.
    if (name.size() > id.size() && name.starts_with(id) && name[id.size()] == ':') return true;
  }
  return false;
}

tavrin::Result<std::vector<std::string>> model_names_from_tags(std::string_view body) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return tavrin::error(e.what());
  }
  std::vector<std::string> names;
  // A body that is valid JSON but not an object, such as a bare array, gives an empty list rather
  // than an error.
  if (!value.is_object()) return names;
  auto models = value.find("models");
  if (models == value.end() || !models->is_array()) return names;
  for (const auto& model : *models) {
    if (!model.is_object()) continue;
    auto name = model.find("name");
    if (name != model.end() && name->is_string()) names.push_back(name->get<std::string>());
  }
  return names;
}

tavrin::Result<std::vector<std::string>> list_installed_models(std::string_view base_url,
                                                               const tavrin::http::HttpClient& client) {
  namespace http = tavrin::http;
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  auto request = http::get(std::string(base_url) + "/api/tags", std::chrono::seconds(10));
  request.body_limit = kTagsReplyLimit;
  auto answer = client.send(request);
  if (!answer) return tavrin::error("http error: " + answer.error());
  if (!http::is_success(answer->status)) return tavrin::error("http error: tags status " + http::status_text(answer->status));
  auto names = model_names_from_tags(answer->body);
  // The parser's own message is dropped here, so the caller sees only the fixed decode text.
  if (!names) return tavrin::error("http error: " + std::string(http::kDecodeErrorText));
  return names;
}

}  // namespace dormiq
