/*
 * Prices a job and measures its size for a receipt. model_class_for maps a model name to a class,
 * rates_for gives that class's two rates, and price_job_cents combines them with the counts from
 * input_tokens_for_prompt (a Unicode word count) and output_tokens_from_reply; cost_from_cents
 * turns the cents into currency units. Counts and prices are clamped to the 32-bit range, and the
 * price and both counts are at least 1. Timestamps are produced by rfc3339_millis_at.
 */
#include "dormiq-core/receipts/price_book.h"

#include <array>
#include <chrono>
#include <cmath>
#include <limits>

#include "common/text.h"
#include "common/time.h"

namespace dormiq {
namespace {

struct Rates {
  double input;
  double output;
};

Rates rates_for(std::string_view model_class) {
  // Only a three-character class can match one of the next four; "8b" and every unknown class fall
  // through to the last pair.
  if (model_class.size() == 3) {
    if (model_class == "13b") return {0.12, 0.24};
    if (model_class == "32b") return {0.30, 0.60};
    if (model_class == "70b") return {0.70, 1.40};
    if (model_class == "cpu") return {0.02, 0.04};
  } else if (model_class == "7b") {
    return {0.05, 0.10};
  }
  return {0.08, 0.16};
}

// A double to a signed 32-bit integer, saturating at the ends of the range.
int32_t saturate_to_int32(double value) {
  // Casting NaN or an out-of-range double to int is undefined, so those cases are settled before
  // the cast.
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (value <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// The length of the UTF-8 sequence that starts at `i` and the code point it holds; a stray byte is one
// character that is not white space.
std::pair<size_t, char32_t> next_code_point(std::string_view text, size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  // UTF-8 lead byte: below 0x80 is one byte, 110xxxxx starts two, 1110xxxx three, 11110xxx four; a
  // continuation byte or any other lead gives 0.
  size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  // A bad lead or a sequence cut off by the end of the text consumes one byte as U+FFFD, which is
  // not white space and so counts toward a word.
  if (length == 0 || i + length > text.size()) return {1, 0xFFFD};
  char32_t cp = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (size_t k = 1; k < length; ++k) {
    const auto byte = static_cast<unsigned char>(text[i + k]);
    // A bad continuation also advances just one byte, so the next byte is decoded afresh as a
    // possible lead.
    if ((byte & 0xC0) != 0x80) return {1, 0xFFFD};
    cp = (cp << 6) | (byte & 0x3F);
  }
  return {length, cp};
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::string model_class_for(std::string_view model) {
  // The needles are tried in this order, not by where they appear in the name: "x-7b-70b" gives
  // "70b", and "18b" gives "8b".
  static constexpr std::array<std::string_view, 5> kNeedles = {"70b", "32b", "13b", "8b", "7b"};
  const std::string lowered = tavrin::unicode_lower(model);
  for (auto needle : kNeedles)
    if (lowered.find(needle) != std::string::npos) return std::string(needle);
  return "8b";
}

size_t count_words(std::string_view text) {
  size_t words = 0;
  bool in_word = false;
  // A word starts at each non-white-space character that follows white space or the start: "  a
  // bc\t" counts 2.
  for (size_t i = 0; i < text.size();) {
    auto [length, cp] = next_code_point(text, i);
    i += length;
    if (is_white_space(cp)) {
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      ++words;
    }
  }
  return words;
}

int32_t price_job_cents(std::string_view model_class, int32_t input_tokens, int32_t output_tokens) {
  const Rates rates = rates_for(model_class);
  // Example: class "70b", 20000 input and 1000 output tokens gives 20 × 0.70 + 1 × 1.40 = 15.4,
  // rounded to 15 cents.
  const double sum = static_cast<double>(input_tokens) / 1000.0 * rates.input +
                     static_cast<double>(output_tokens) / 1000.0 * rates.output;
  const int32_t cents = saturate_to_int32(std::round(sum));  // std::round takes halves away from zero
  // A small job rounding to 0 (class "7b", 1000 and 2000 tokens gives 0.25) is still charged 1
  // cent.
  return cents < 1 ? 1 : cents;
}

// Example: 15 cents gives 0.15; the rounding keeps at most six decimal places.
double cost_from_cents(int32_t cents) { return std::round(static_cast<double>(cents) / 100.0 * 1000000.0) / 1000000.0; }

int32_t input_tokens_for_prompt(std::string_view prompt) {
  const size_t words = count_words(prompt);
  // An empty or all-white-space prompt counts as 1.
  if (words < 1) return 1;
  if (words > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(words);
}

int32_t output_tokens_from_reply(const nlohmann::json& reply) {
  // A reply that is not an object, or lacks an integer "eval_count" (a float such as 12.0
  // included), counts 1.
  if (!reply.is_object()) return 1;
  auto it = reply.find("eval_count");
  if (it == reply.end() || !it->is_number_integer()) return 1;
  // A parsed non-negative count is stored as unsigned, so this branch handles it; a count above
  // 2^31-1 counts 1 instead of wrapping.
  if (it->is_number_unsigned()) {
    const auto count = it->get<uint64_t>();
    return count <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ? static_cast<int32_t>(count) : 1;
  }
  // Only a negative count reaches the signed branch and counts 1.
  const auto count = it->get<int64_t>();
  return count >= 0 && count <= std::numeric_limits<int32_t>::max() ? static_cast<int32_t>(count) : 1;
}

std::string now_rfc3339_millis() { return rfc3339_millis_at(std::chrono::system_clock::now()); }

std::string rfc3339_millis_at(std::chrono::system_clock::time_point instant) {
  // For an instant before 1970, flooring moves to the earlier millisecond, where truncating toward
  // zero would move to the later one.
  const auto since_epoch = instant.time_since_epoch();
  // Floor, so the milliseconds are truncated, never rounded up into the next second.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(since_epoch).count();
  return tavrin::format_rfc3339_millis(static_cast<int64_t>(ms));
}

}  // namespace dormiq
