#pragma once

#include <array>
#include <chrono>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dormiq-core/agent/generation_options.h"
#include "dormiq-core/agent/job_identity.h"

namespace dormiq {

// The pauses before generation attempts 1, 2 and 3, and how they are waited. Tests replace `sleep` to see the
// schedule without waiting it out.
struct RetrySchedule {
  std::array<std::chrono::milliseconds, 3> pauses{std::chrono::milliseconds(0), std::chrono::milliseconds(2000),
                                                  std::chrono::milliseconds(5000)};
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: the calling thread sleeps
};

inline constexpr std::chrono::seconds kGenerationTimeout{240};
// Largest reply bodies read: a generation of at most 4096 tokens, and the model server's listings.
inline constexpr size_t kMaxGenerationBody = 4 * 1024 * 1024;
inline constexpr size_t kMaxProbeBody = 2 * 1024 * 1024;

// The "/api/generate" body: model, prompt, "stream" false, keep_alive and the options the server takes.
nlohmann::json generation_request_json(std::string_view model, std::string_view prompt,
                                       const GenerationOptions& options);

// One non-streamed generation in up to three attempts: a transport failure or a status of 500 or more is tried
// again; another status outside 200-299, or a 2xx body that is not JSON, ends at once. The failure text is
// "ollama status {code}", the client's own text, or "ollama unavailable".
std::expected<nlohmann::json, std::string> generate_on_model_server(std::string_view base, std::string_view model,
                                                                    std::string_view prompt,
                                                                    const GenerationOptions& options,
                                                                    const RetrySchedule& schedule = {});

// Runtime version, weights digest and quantization, each when the model server tells it; nothing when none is
// known. Never fails.
std::optional<ModelFacts> probe_model_facts(std::string_view base, std::string_view model);

// The names under "/api/tags", in the server's order; empty on any failure (an unreadable base included).
std::vector<std::string> list_local_models(std::string_view base);

}  // namespace dormiq
