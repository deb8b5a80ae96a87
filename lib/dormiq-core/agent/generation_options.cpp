/*
 * Reads a job's generation options from its opened input JSON, checks them against limits and
 * renders the echo kept in a receipt. `parse_generation_options` starts from the struct defaults
 * and overrides each field found through one lookup rule. `check_option_limits` either returns the
 * first broken limit or a copy. `run_job` then passes both the requested and the checked options
 * to `applied_options_json`. Parsing never throws on a malformed value; the field keeps its
 * default or stays absent.
 */
#include "dormiq-core/agent/generation_options.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace dormiq {
namespace {

// A JSON integer that fits a signed 64-bit integer; numbers with a fraction or an exponent never do.
std::optional<int64_t> int64_of(const nlohmann::json& value) {
  // nlohmann reports unsigned numbers as integers too, so they are excluded here and range-checked
  // below: 2^63 gives nothing, 2^63 - 1 fits.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned() && value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return static_cast<int64_t>(value.get<uint64_t>());
  return std::nullopt;
}

// The low 32 bits, read as signed, through unsigned arithmetic.
int32_t low_32(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value))); }

std::optional<float> float_of(const nlohmann::json& value) {
  // Booleans are not numbers here, so `true` leaves the field absent; an integer such as 1 is read
  // as 1.0f.
  if (!value.is_number()) return std::nullopt;
  return static_cast<float>(value.get<double>());
}

nlohmann::json echo_float(float value) {
  // JSON cannot hold NaN or infinity, so the unsigned 0 is written, which serializes as the
  // integer 0.
  if (!std::isfinite(value)) return 0u;
  return static_cast<double>(value);
}

}  // namespace

GenerationOptions parse_generation_options(const nlohmann::json& input) {
  // Stays null when there is no "options" member or it is not an object; then only top-level
  // members are read.
  const nlohmann::json* opts = nullptr;
  if (input.is_object()) {
    auto it = input.find("options");
    if (it != input.end() && it->is_object()) opts = &*it;
  }
  // The options object wins when it holds the key, even with a malformed value; else the input's own member.
  auto lookup = [&](const char* key, bool top_level_too) -> const nlohmann::json* {
    if (opts) {
      auto it = opts->find(key);
      if (it != opts->end()) return &*it;
    }
    if (top_level_too && input.is_object()) {
      auto it = input.find(key);
      if (it != input.end()) return &*it;
    }
    return nullptr;
  };

  GenerationOptions options;
  // An absent or non-integral value leaves the default; a wide one keeps its low 32 bits, so
  // 4294967296 becomes 0.
  auto read_int32 = [&](const char* key, bool top_level_too, int32_t& target) {
    if (const auto* value = lookup(key, top_level_too))
      if (auto wide = int64_of(*value)) target = low_32(*wide);
  };
  read_int32("num_ctx", true, options.num_ctx);
  read_int32("num_predict", true, options.num_predict);
  // A non-array "stop" is ignored, non-string elements are skipped, and duplicates are kept.
  if (const auto* stop = lookup("stop", true); stop && stop->is_array()) {
    for (const auto& element : *stop)
      if (element.is_string()) options.stop.push_back(element.get<std::string>());
  }
  read_int32("schema_size", false, options.schema_size);
  if (const auto* seed = lookup("seed", true)) options.seed = int64_of(*seed);
  if (const auto* temperature = lookup("temperature", true)) options.temperature = float_of(*temperature);
  if (const auto* top_p = lookup("top_p", true)) options.top_p = float_of(*top_p);
  // An unsigned value keeps its low 32 bits (4294967296 becomes 0); a negative integer or any
  // fractional number leaves top_k absent.
  if (const auto* top_k = lookup("top_k", true)) {
    if (top_k->is_number_unsigned()) {
      options.top_k = static_cast<uint32_t>(top_k->get<uint64_t>());
    } else if (top_k->is_number_integer() && top_k->get<int64_t>() >= 0) {
      options.top_k = static_cast<uint32_t>(static_cast<uint64_t>(top_k->get<int64_t>()));
    }
  }
  if (const auto* keep_alive = lookup("keep_alive", true); keep_alive && keep_alive->is_string())
    options.keep_alive = keep_alive->get<std::string>();
  return options;
}

std::expected<GenerationOptions, OptionLimitError> check_option_limits(const GenerationOptions& options,
                                                                       const OptionLimits& limits) {
  // Negative values pass every check, since only the upper bound is compared.
  if (options.num_ctx > limits.max_num_ctx)
    return std::unexpected(OptionLimitError{"num_ctx_exceeds_limit", fmt::format("num_ctx {} exceeds model limit {}",
                                                                                 options.num_ctx, limits.max_num_ctx)});
  if (options.num_predict > limits.max_num_predict)
    return std::unexpected(OptionLimitError{
        "num_predict_exceeds_limit",
        fmt::format("num_predict {} exceeds model limit {}", options.num_predict, limits.max_num_predict)});
  // Compared as a signed 32-bit count; a list longer than that range counts as exceeding any limit.
  const int64_t stop_count = static_cast<int64_t>(options.stop.size());
  if (stop_count > limits.max_stop)
    return std::unexpected(OptionLimitError{
        "stop_count_exceeds_limit", fmt::format("stop count {} exceeds limit {}", stop_count, limits.max_stop)});
  if (options.schema_size > limits.max_schema_size)
    return std::unexpected(
        OptionLimitError{"schema_size_exceeds_limit",
                         fmt::format("schema_size {} exceeds limit {}", options.schema_size, limits.max_schema_size)});
  return options;
}

nlohmann::json applied_options_json(const GenerationOptions& options) {
  // Non-negative values become JSON unsigned integers and negatives signed ones; either serializes
  // as a plain integer, e.g. 4096 or -1.
  auto integer = [](int64_t value) {
    return value >= 0 ? nlohmann::json(static_cast<uint64_t>(value)) : nlohmann::json(value);
  };
  nlohmann::json out = nlohmann::json::object();
  // keep_alive, num_ctx, num_predict, schema_size and stop are always written; the four optional
  // fields only when set.
  out["keep_alive"] = options.keep_alive;
  out["num_ctx"] = integer(options.num_ctx);
  out["num_predict"] = integer(options.num_predict);
  out["schema_size"] = integer(options.schema_size);
  out["stop"] = options.stop;
  if (options.seed) out["seed"] = integer(*options.seed);
  if (options.temperature) out["temperature"] = echo_float(*options.temperature);
  if (options.top_p) out["top_p"] = echo_float(*options.top_p);
  if (options.top_k) out["top_k"] = *options.top_k;
  return out;
}

}  // namespace dormiq
