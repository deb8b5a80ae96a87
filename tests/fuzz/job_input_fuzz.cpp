// A job's input once the agent has opened it: whatever JSON the caller sealed. The options reader never fails;
// options that pass the limits are within them, and the generation body built from them is JSON that carries
// them unchanged.

#include <nlohmann/json.hpp>

#include "dormiq-core/agent/generation_options.h"
#include "dormiq-core/agent/job_runner.h"
#include "dormiq-core/agent/model_server.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = tavrin::fuzz::as_text(data, size);
  const auto input = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (input.is_discarded()) return 0;
  const auto requested = dormiq::parse_generation_options(input);
  (void)dormiq::applied_options_json(requested).dump();
  const auto checked = dormiq::check_option_limits(requested, dormiq::kJobOptionLimits);
  if (!checked) {
    FUZZ_CHECK(!checked.error().code.empty() && !checked.error().message.empty(), tavrin::fuzz::excerpt(text));
    return 0;
  }
  const auto& limits = dormiq::kJobOptionLimits;
  FUZZ_CHECK(checked->num_ctx <= limits.max_num_ctx && checked->num_predict <= limits.max_num_predict &&
                 checked->stop.size() <= static_cast<size_t>(limits.max_stop) &&
                 checked->schema_size <= limits.max_schema_size,
             tavrin::fuzz::excerpt(text));

  std::string prompt;
  if (input.is_object()) {
    auto it = input.find("prompt");
    if (it != input.end() && it->is_string()) prompt = it->get<std::string>();
  }
  const std::string body = dormiq::generation_request_json("m", prompt, *checked).dump();
  const auto sent = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(sent.is_object() && sent.at("prompt") == prompt && sent.at("keep_alive") == checked->keep_alive,
             tavrin::fuzz::excerpt(body));
  const auto& options = sent.at("options");
  FUZZ_CHECK(options.at("num_ctx") == checked->num_ctx && options.at("num_predict") == checked->num_predict,
             tavrin::fuzz::excerpt(body));
  FUZZ_CHECK(checked->seed ? options.at("seed") == *checked->seed : !options.contains("seed"),
             tavrin::fuzz::excerpt(body));
  FUZZ_CHECK(checked->top_k ? options.at("top_k") == *checked->top_k : !options.contains("top_k"),
             tavrin::fuzz::excerpt(body));
  return 0;
}
