/*
 * Builds sets of SHA-256 hex digests of model names and checks a model name against such a set. It
 * also picks which model a job asks for, from its input or from the request's caps object.
 */
#include "dormiq-core/agent/model_allowlist.h"

#include <array>

#include "common/sha256.h"

namespace dormiq {

// The built-in names are hashed on every call, so each caller gets a fresh set it may extend.
ModelAllowlist default_model_allowlist() {
  static constexpr std::array<std::string_view, 10> kBuiltIn = {
      "llama3.2",      "mistral",    "llama3.2:1b", "llama3.2:3b", "phi3:mini",
      "granite4.1:8b", "gemma4:e4b", "qwen2.5:7b",  "qwen2.5:32b", "granite4.1:30b",
  };
  ModelAllowlist allowlist;
  // The names are hashed exactly as written, so "llama3.2" and "llama3.2:latest" are two different
  // entries.
  for (auto name : kBuiltIn) allowlist.insert(tavrin::sha256_hex(name));
  return allowlist;
}

ModelAllowlist build_model_allowlist(const std::vector<std::string>& names) {
  ModelAllowlist allowlist = default_model_allowlist();
  // The given names can only add entries: none of them can remove a built-in one.
  for (const auto& name : names) allowlist.insert(tavrin::sha256_hex(name));
  return allowlist;
}

std::expected<void, std::string> is_model_allowlisted(const ModelAllowlist& allowlist, std::string_view model) {
  if (!allowlist.contains(tavrin::sha256_hex(model))) return std::unexpected(std::string(model));
  return {};
}

std::optional<std::string_view> resolve_job_model(std::optional<std::string_view> input_model,
                                                  const RunRequest& request) {
  if (input_model) return input_model;
  if (request.caps.is_object()) {
    auto it = request.caps.find("model");
    // The view points into the request's caps, so it is only valid while `request` is alive and
    // unchanged.
    if (it != request.caps.end() && it->is_string()) return std::string_view(it->get_ref<const std::string&>());
  }
  return std::nullopt;
}

}  // namespace dormiq
