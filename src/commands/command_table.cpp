/*
 * Reads a page call's named arguments out of its payload and turns every failure into the text the
 * page sees. `lookup` finds a key in a JSON object payload, `required` and `optional` add the
 * presence rules and run a per-type reader from `records`, and each public accessor only picks the
 * reader. Every error passes through `invalid_args`, so the page always sees both the key and the
 * command name. A bytes payload fails every lookup.
 */
#include "commands/command_table.h"

#include <limits>

#include "state/record_reader.h"

namespace tavrin {
using Json = nlohmann::json;

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string CommandArgs::invalid_args(std::string_view key, std::string_view reason) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(reason);
}

// Only a bytes payload is an error here; a JSON value that is not an object, or that lacks the
// key, gives a null pointer, leaving `required` and `optional` to decide whether absence is a
// fault.
Result<const Json*> CommandArgs::lookup(std::string_view key) const {
  if (std::holds_alternative<BytesPayload>(payload_))
    return error(invalid_args(key, "command " + command_ + " expected a value for key " + std::string(key) +
                                       " but the IPC call used a bytes payload"));
  const Json& value = std::get<Json>(payload_);
  if (value.is_object()) {
    auto it = value.find(key);
    if (it != value.end()) return &*it;
  }
  return static_cast<const Json*>(nullptr);
}

template <class T, class Read>
Result<T> CommandArgs::required(std::string_view key, Read read) const {
  const Json* value = TRY(lookup(key));
  // A missing key fails here, but a key present with JSON null reaches the reader, which decides
  // whether null is acceptable.
  if (!value) return error(invalid_args(key, "command " + command_ + " missing required key " + std::string(key)));
  auto parsed = read(*value);
  // The reader's own message is wrapped, so the page sees the key and command around the reason.
  if (!parsed) return error(invalid_args(key, parsed.error()));
  return std::move(*parsed);
}

template <class T, class Read>
Result<std::optional<T>> CommandArgs::optional(std::string_view key, Read read) const {
  const Json* value = TRY(lookup(key));
  // An absent key and an explicit null both give an empty optional; any other value must parse or
  // the call fails.
  if (!value || value->is_null()) return std::optional<T>();
  auto parsed = read(*value);
  if (!parsed) return error(invalid_args(key, parsed.error()));
  return std::optional<T>(std::move(*parsed));
}

Result<std::string> CommandArgs::text(std::string_view key) const {
  return required<std::string>(key, records::read_string);
}

Result<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
  return optional<std::string>(key, records::read_string);
}

Result<bool> CommandArgs::flag(std::string_view key) const { return required<bool>(key, records::read_bool); }

Result<uint32_t> CommandArgs::u32(std::string_view key) const { return required<uint32_t>(key, records::read_u32); }

Result<int32_t> CommandArgs::i32(std::string_view key) const {
  return required<int32_t>(key, [](const Json& v) -> Result<int32_t> {
    constexpr auto kMin = std::numeric_limits<int32_t>::min();
    constexpr auto kMax = std::numeric_limits<int32_t>::max();
    // The unsigned branch comes first because nlohmann stores non-negative integers as unsigned,
    // and `is_number_integer` is true for both kinds; e.g. 3000000000 is unsigned and above
    // 2147483647, so it is an invalid value, while -5 is signed and in range. Floats and
    // non-numbers fail as an invalid type.
    if (v.is_number_unsigned()) {
      if (v.get<uint64_t>() > static_cast<uint64_t>(kMax)) return error(records::invalid_value(v, "i32"));
      return static_cast<int32_t>(v.get<uint64_t>());
    }
    if (v.is_number_integer()) {
      const auto n = v.get<int64_t>();
      if (n < kMin || n > kMax) return error(records::invalid_value(v, "i32"));
      return static_cast<int32_t>(n);
    }
    return error(records::invalid_type(v, "i32"));
  });
}

Result<std::optional<std::vector<std::string>>> CommandArgs::optional_text_list(std::string_view key) const {
  return optional<std::vector<std::string>>(key, records::list_of(records::read_string));
}

Result<AppSettings> CommandArgs::settings(std::string_view key) const {
  return required<AppSettings>(key, app_settings_from_argument);
}

}  // namespace tavrin
