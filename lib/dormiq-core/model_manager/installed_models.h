#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/http_client.h"
#include "common/result.h"

namespace dormiq {

// True when an installed name is the id itself or the id followed by ":" and a tag. Case-sensitive; a name that
// merely starts with the id ("llama3.2:3b-instruct" for "llama3.2:3b") does not count.
[[nodiscard]] bool is_model_installed(const std::vector<std::string>& installed, std::string_view id);

// The "name" of every element of the body's "models" array that has a string name, in order and as listed;
// an empty list when there is no such array. Fails only on a body that is not JSON.
[[nodiscard]] tavrin::Result<std::vector<std::string>> model_names_from_tags(std::string_view body);

// The model list asked of the model server at `base_url` (trailing "/" ignored): one GET of "/api/tags" with a
// 10-second limit on the whole exchange. Errors are the texts a page is shown, "http error: …".
[[nodiscard]] tavrin::Result<std::vector<std::string>> list_installed_models(
    std::string_view base_url, const tavrin::http::HttpClient& client = tavrin::http::default_client());

}  // namespace dormiq
