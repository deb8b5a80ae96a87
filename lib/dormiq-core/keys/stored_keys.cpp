/*
 * Turns the four node key byte vectors into the compact stored JSON text and back. Writing and
 * both parse forms share one field order, kFields, which must stay in step with the pointer arrays
 * built from NodeKeys in each function. Parsing watches keys while the parser runs, then reads
 * each byte array strictly.
 */
#include "dormiq-core/keys/stored_keys.h"

#include <array>
#include <nlohmann/json.hpp>

namespace dormiq {
namespace {

// Writes each byte as an unsigned decimal with no spaces: {1, 255} gives [1,255], and an empty
// vector gives [].
void append_bytes(std::string& out, const std::vector<std::uint8_t>& bytes) {
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(std::to_string(bytes[i]));
  }
  out.push_back(']');
}

bool read_bytes(const nlohmann::json& value, std::vector<std::uint8_t>& out) {
  if (!value.is_array()) return false;
  // Starts from empty; on refusal, out keeps only the bytes read so far, and the caller discards
  // the whole record.
  out.clear();
  out.reserve(value.size());
  for (const auto& element : value) {
    // Only integers written without fraction or exponent; 255.0 or 1e2 is no byte.
    if (element.is_number_unsigned()) {
      const auto byte = element.get<std::uint64_t>();
      // 256 or more is refused. A negative integer other than zero falls to the last branch and is
      // refused too.
      if (byte > 255) return false;
      out.push_back(static_cast<std::uint8_t>(byte));
    } else if (element.is_number_integer() && element.get<std::int64_t>() == 0) {
      out.push_back(0);  // "-0"
    } else {
      return false;
    }
  }
  return true;
}

constexpr std::array<std::string_view, 4> kFields = {"box_private", "box_public", "sign_private", "sign_public"};

}  // namespace

std::string write_stored_keys(const tavrin::NodeKeys& keys) {
  const std::array<const std::vector<std::uint8_t>*, 4> values = {&keys.box_private, &keys.box_public,
                                                                  &keys.sign_private, &keys.sign_public};
  std::string out;
  // Room for four 32-byte fields at up to four characters a byte ("255,") plus about 20 for the
  // name and punctuation; longer fields only make the string grow.
  out.reserve(4 * (32 * 4 + 20));
  out.push_back('{');
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('"');
    out.append(kFields[i]);
    out.append("\":");
    append_bytes(out, *values[i]);
  }
  out.push_back('}');
  return out;
}

std::optional<tavrin::NodeKeys> parse_stored_keys(std::string_view text) {
  // The parser would skip a byte-order mark; the stored text never starts with one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // The parsed value keeps only the last of a repeated key, so repeats of the four are caught while parsing.
  std::array<int, 4> seen{};
  bool repeated = false;
  auto watch_keys = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    // Depth 1 covers the top-level object's own keys, so a field name repeated inside a nested
    // value does not count. A repeated name other than the four is allowed.
    if (event == nlohmann::json::parse_event_t::key && depth == 1) {
      for (std::size_t i = 0; i < kFields.size(); ++i)
        if (parsed.is_string() && parsed.get_ref<const std::string&>() == kFields[i] && ++seen[i] > 1) repeated = true;
    }
    return true;
  };
  // With exceptions off, a syntax error, or anything but white space after the value, gives a
  // discarded value instead of a throw.
  nlohmann::json value = nlohmann::json::parse(text, watch_keys, /*allow_exceptions=*/false);
  if (value.is_discarded() || repeated) return std::nullopt;

  tavrin::NodeKeys keys;
  std::array<std::vector<std::uint8_t>*, 4> fields = {&keys.box_private, &keys.box_public, &keys.sign_private,
                                                      &keys.sign_public};
  if (value.is_object()) {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      auto member = value.find(std::string(kFields[i]));
      if (member == value.end() || !read_bytes(*member, *fields[i])) return std::nullopt;
    }
    return keys;
  }
  // The array form takes four byte arrays, e.g. [[..],[..],[..],[..]], in kFields order; three or
  // five elements fall through to refusal.
  if (value.is_array() && value.size() == fields.size()) {
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!read_bytes(value[i], *fields[i])) return std::nullopt;
    return keys;
  }
  return std::nullopt;
}

}  // namespace dormiq
