/*
 * Reads the provider's token reply into TokenResponse. The reply may be a JSON object keyed by the
 * four field names or an array giving them by position. Only id_token is required, and the others
 * may be missing or null. Every error text names the struct, and a key repeated among the four
 * fields is refused.
 */
#include "auth/token_response.h"

#include <nlohmann/json.hpp>

#include <array>
#include <set>

namespace tavrin::auth {
namespace {

using Json = nlohmann::json;

constexpr std::array<std::string_view, 4> kFields = {"id_token", "access_token", "refresh_token", "expires_in"};

std::unexpected<std::string> invalid(std::string_view why) {
  return std::unexpected(std::string(why) + " for struct TokenResponse");
}

// A null value and a missing member both leave the field empty; any other non-string value is
// refused.
Result<std::optional<std::string>> optional_text(const Json& value, std::string_view field) {
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return invalid("invalid type for field `" + std::string(field) + "`, expected a string");
  return std::optional<std::string>(value.get<std::string>());
}

Result<std::optional<uint64_t>> optional_u64(const Json& value) {
  if (value.is_null()) return std::optional<uint64_t>();
  // A negative number parses as a signed integer and a fraction or a too-large number as a float: all refused.
  if (!value.is_number_unsigned()) return invalid("invalid type for field `expires_in`, expected u64");
  return std::optional<uint64_t>(value.get<uint64_t>());
}

Result<TokenResponse> from_fields(const std::array<const Json*, 4>& fields) {
  TokenResponse out;
  // Unlike the other three fields, id_token may be neither missing nor null.
  if (fields[0] == nullptr) return invalid("missing field `id_token`");
  if (!fields[0]->is_string()) return invalid("invalid type for field `id_token`, expected a string");
  out.id_token = fields[0]->get<std::string>();
  if (fields[1]) out.access_token = TRY(optional_text(*fields[1], kFields[1]));
  if (fields[2]) out.refresh_token = TRY(optional_text(*fields[2], kFields[2]));
  if (fields[3]) out.expires_in = TRY(optional_u64(*fields[3]));
  return out;
}

}  // namespace

Result<TokenResponse> read_token_response(std::string_view body) {
  // The parser keeps the last of two equal keys silently, so repeats of our four are caught while parsing.
  std::set<std::string> seen;
  bool repeated = false;
  // Only keys at depth 1, the top object's own members, are counted, so nested objects may repeat
  // them; keys other than the four are ignored.
  Json::parser_callback_t watch_keys = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1) {
      const auto& key = parsed.get_ref<const std::string&>();
      for (std::string_view field : kFields)
        if (key == field && !seen.insert(key).second) repeated = true;
    }
    return true;
  };
  Json value;
  try {
    value = Json::parse(body.begin(), body.end(), watch_keys);
  } catch (const Json::exception&) {
    return invalid("invalid JSON");
  }
  // Checked only after a successful parse, so invalid JSON is reported before a repeated key.
  if (repeated) return invalid("duplicate field");
  std::array<const Json*, 4> fields{};
  if (value.is_object()) {
    for (size_t i = 0; i < kFields.size(); ++i)
      if (auto it = value.find(kFields[i]); it != value.end()) fields[i] = &*it;
    return from_fields(fields);
  }
  if (value.is_array()) {
    // In the positional form, for example, ["t", null] fills id_token and a null access_token and
    // leaves the last two absent; five or more elements are refused.
    if (value.empty()) return invalid("invalid length 0, expected 1 to 4 elements");
    if (value.size() > kFields.size()) return invalid("trailing elements");
    for (size_t i = 0; i < value.size(); ++i) fields[i] = &value[i];
    return from_fields(fields);
  }
  return invalid("invalid type, expected a map or a sequence");
}

}  // namespace tavrin::auth
