/*
 * Drives nlohmann's SAX parser in strict mode over a body and forwards each event to a caller's
 * Reader, which decides what the data means and can end the parse with its own failure. read() is
 * the entry point: it refuses a leading byte order mark, runs the parse through SaxAdaptor, and on
 * failure returns the Reader's failure ahead of the parser's syntax message. FieldTable tracks
 * which named fields a record has seen. ValueBuilder assembles a generic value from the same
 * events under a depth limit. The remaining helpers give the shared wording of data failures.
 */
#include "common/strict_json.h"

#include <fmt/format.h>

#include <limits>

#include "common/json_write.h"

namespace tavrin::strict_json {
namespace {

using value_t = nlohmann::json::value_t;

// Hands nlohmann's SAX events to a Reader; a parser error becomes the syntax failure.
class SaxAdaptor {
 public:
  explicit SaxAdaptor(Reader& reader) : reader_(reader) {}

  bool null() { return scalar({}); }
  bool boolean(bool value) {
    Scalar s;
    s.kind = Scalar::Kind::boolean;
    s.boolean = value;
    return scalar(s);
  }
  bool number_integer(nlohmann::json::number_integer_t value) {
    Scalar s;
    s.kind = Scalar::Kind::integer;
    s.integer = value;
    return scalar(s);
  }
  bool number_unsigned(nlohmann::json::number_unsigned_t value) {
    Scalar s;
    s.kind = Scalar::Kind::unsigned_integer;
    s.unsigned_integer = value;
    return scalar(s);
  }
  bool number_float(nlohmann::json::number_float_t value, const std::string&) {
    Scalar s;
    s.kind = Scalar::Kind::floating;
    s.floating = value;
    return scalar(s);
  }
  bool string(std::string& value) {
    Scalar s;
    s.kind = Scalar::Kind::string;
    // The Scalar points at the parser's string instead of holding a copy; ValueBuilder moves the
    // text out of it.
    s.string = &value;
    return scalar(s);
  }
  bool binary(nlohmann::json::binary_t&) { return false; }  // never produced by the text format
  bool start_object(std::size_t) { return reader_.on_start(value_t::object); }
  bool key(std::string& name) { return reader_.on_key(name); }
  bool end_object() { return reader_.on_end(value_t::object); }
  bool start_array(std::size_t) { return reader_.on_start(value_t::array); }
  bool end_array() { return reader_.on_end(value_t::array); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view text = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag; the rest names the place and the fault.
    if (auto tag_end = text.find("] "); text.starts_with("[json.exception.") && tag_end != std::string_view::npos)
      text.remove_prefix(tag_end + 2);
    syntax_message_ = std::string(text);
    return false;
  }

  const std::optional<std::string>& syntax_message() const { return syntax_message_; }

 private:
  bool scalar(Scalar s) { return reader_.on_scalar(s); }

  Reader& reader_;
  std::optional<std::string> syntax_message_;
};

}  // namespace

ReadFailure syntax_failure(std::string message) { return {FailureClass::syntax, std::move(message)}; }
ReadFailure data_failure(std::string message) { return {FailureClass::data, std::move(message)}; }

std::string describe(const Scalar& scalar) {
  switch (scalar.kind) {
    case Scalar::Kind::null:
      return "null";
    case Scalar::Kind::boolean:
      return fmt::format("boolean `{}`", scalar.boolean);
    // Signed and unsigned integers are described alike, e.g. integer `5`.
    case Scalar::Kind::integer:
      return fmt::format("integer `{}`", scalar.integer);
    case Scalar::Kind::unsigned_integer:
      return fmt::format("integer `{}`", scalar.unsigned_integer);
    case Scalar::Kind::floating:
      return fmt::format("floating point `{}`", format_json_double(scalar.floating));
    case Scalar::Kind::string:
      return "a string";
  }
  // Reached only for a kind value outside the enumerators.
  return "a value";
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }
std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }
std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}
std::string invalid_length(size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}
std::string at_path(std::string_view path, std::string_view message) { return fmt::format("{}: {}", path, message); }

// Narrows through to_int64, so an unsigned 3000000000 passes to_int64 but exceeds INT32_MAX and
// gives nullopt, as does any floating value.
std::optional<int32_t> to_int32(const Scalar& scalar) {
  auto wide = to_int64(scalar);
  if (!wide || *wide < std::numeric_limits<int32_t>::min() || *wide > std::numeric_limits<int32_t>::max())
    return std::nullopt;
  return static_cast<int32_t>(*wide);
}

std::optional<int64_t> to_int64(const Scalar& scalar) {
  if (scalar.kind == Scalar::Kind::integer) return scalar.integer;
  // Unsigned values reach int64 only up to INT64_MAX; above that, and for every non-integer kind,
  // the answer is empty.
  if (scalar.kind == Scalar::Kind::unsigned_integer &&
      scalar.unsigned_integer <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return static_cast<int64_t>(scalar.unsigned_integer);
  return std::nullopt;
}

// Linear search over the names in order, returning the first index equal to the key.
std::optional<size_t> FieldTable::find(std::string_view key) const {
  for (size_t i = 0; i < names_.size(); ++i)
    if (names_[i] == key) return i;
  return std::nullopt;
}

// Returns false on a second sighting so the caller can report duplicate_field; the bit stays set.
bool FieldTable::mark(size_t field) {
  if (seen_.test(field)) return false;
  seen_.set(field);
  return true;
}

// Checks the required fields in the given order, so the first unseen one in that list is the one
// reported.
std::optional<size_t> FieldTable::first_missing(std::span<const size_t> required) const {
  for (size_t field : required)
    if (!seen_.test(field)) return field;
  return std::nullopt;
}

std::optional<ReadFailure> ValueBuilder::scalar(const Scalar& value) {
  nlohmann::json json;
  switch (value.kind) {
    case Scalar::Kind::null:
      break;
    case Scalar::Kind::boolean:
      json = value.boolean;
      break;
    case Scalar::Kind::integer:
      json = value.integer;
      break;
    case Scalar::Kind::unsigned_integer:
      json = value.unsigned_integer;
      break;
    case Scalar::Kind::floating:
      json = value.floating;
      break;
    case Scalar::Kind::string:
      json = std::move(*value.string);
      break;
  }
  insert(std::move(json), false);
  return std::nullopt;
}

// The depth check counts open containers: with a limit of 128, the 129th nested opening fails as a
// syntax failure, not a data one.
std::optional<ReadFailure> ValueBuilder::start(value_t container) {
  if (open_.size() >= max_depth_) return syntax_failure("recursion limit exceeded");
  insert(nlohmann::json(container), true);
  return std::nullopt;
}

// Each end pops the container and its pending key together; closing the outermost one marks the
// value complete.
void ValueBuilder::end() {
  open_.pop_back();
  keys_.pop_back();
  if (open_.empty()) done_ = true;
}

// Puts the value at the root, at the end of the innermost array, or under the key held in
// keys_.back() for the innermost object; keys_ runs parallel to open_, one slot per open
// container.
void ValueBuilder::insert(nlohmann::json value, bool container) {
  nlohmann::json* placed = nullptr;
  if (open_.empty()) {
    root_ = std::move(value);
    placed = &root_;
  } else if (open_.back()->is_array()) {
    open_.back()->push_back(std::move(value));
    placed = &open_.back()->back();
  } else {
    // A repeated key inside a kept value replaces the earlier member, as a JSON object map does.
    auto& slot = (*open_.back())[keys_.back()];
    slot = std::move(value);
    placed = &slot;
  }
  if (container) {
    // Only the innermost open container grows, so the pointers to the outer ones stay valid.
    open_.push_back(placed);
    keys_.emplace_back();
  } else if (open_.empty()) {
    done_ = true;
  }
}

std::optional<ReadFailure> read(std::string_view body, Reader& reader) {
  // The parser would skip a byte order mark silently; a body that starts with one is not JSON text here.
  if (body.starts_with("\xEF\xBB\xBF")) return syntax_failure("byte order mark at line 1, column 1");
  SaxAdaptor adaptor(reader);
  // With strict set, anything but white space after the first value is a parse error; with
  // ignore_comments false, comments are refused too.
  const bool ok = nlohmann::json::sax_parse(body.begin(), body.end(), &adaptor, nlohmann::json::input_format_t::json,
                                            /*strict=*/true, /*ignore_comments=*/false);
  if (ok) return std::nullopt;
  // When a Reader callback stopped the parse, the Reader's own failure is returned instead of a
  // syntax message.
  if (auto failure = reader.failure()) return failure;
  // The fallback text covers a stop with neither a Reader failure nor a parser message, such as
  // the refusal from the binary callback.
  return syntax_failure(adaptor.syntax_message().value_or("syntax error"));
}

}  // namespace tavrin::strict_json
