#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace dormiq {

// The options of one job, read from its opened input.
struct GenerationOptions {
  int32_t num_ctx = 4096;
  int32_t num_predict = 512;
  std::vector<std::string> stop;
  int32_t schema_size = 0;
  std::optional<int64_t> seed;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<uint32_t> top_k;
  std::string keep_alive = "30m";
};

struct OptionLimits {
  int32_t max_num_ctx = 8192;
  int32_t max_num_predict = 4096;
  int32_t max_stop = 8;
  int32_t max_schema_size = 65536;
};

struct OptionLimitError {
  std::string code;
  std::string message;
  bool operator==(const OptionLimitError&) const = default;
};

// Reads the "options" object of the input (else the input's own members); never fails: malformed values take
// their defaults or stay absent.
GenerationOptions parse_generation_options(const nlohmann::json& input);

// The first limit broken, in the order num_ctx, num_predict, stop count, schema_size; else a copy.
std::expected<GenerationOptions, OptionLimitError> check_option_limits(const GenerationOptions& options,
                                                                       const OptionLimits& limits);

// The echo kept in the receipt; a temperature or top_p that is not finite is echoed as 0.
nlohmann::json applied_options_json(const GenerationOptions& options);

}  // namespace dormiq
