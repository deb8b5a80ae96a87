#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace dormiq {

inline constexpr std::string_view kPriceBookVersion = "2026.06.1";

// "70b", "32b", "13b", "8b" or "7b": the first of these needles found in the Unicode lower-cased name; "8b"
// when none is.
std::string model_class_for(std::string_view model);

// Words separated by Unicode White_Space characters.
size_t count_words(std::string_view text);

// Cents for a job: rates per 1000 tokens by class ("8b" for any unknown class), rounded half away from zero,
// at least 1.
int32_t price_job_cents(std::string_view model_class, int32_t input_tokens, int32_t output_tokens);

// The price in currency units, rounded to six decimal places.
double cost_from_cents(int32_t cents);

// The input size of a job: the prompt's word count, at least 1 (and at most the largest 32-bit count).
int32_t input_tokens_for_prompt(std::string_view prompt);

// The output size that a generation reply reports in "eval_count". A count outside 0..2^31-1 (or none, or not an
// integer) is taken as absent and counts 1, so a signed receipt never carries a negative or wrapped count.
int32_t output_tokens_from_reply(const nlohmann::json& reply);

// The current UTC time as "YYYY-MM-DDTHH:MM:SS.mmmZ", the milliseconds truncated.
std::string now_rfc3339_millis();
std::string rfc3339_millis_at(std::chrono::system_clock::time_point instant);

}  // namespace dormiq
