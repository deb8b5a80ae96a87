/*
 * Parses JSON text into a JsonDocument by feeding nlohmann's SAX parser into LimitedBuilder, which
 * assembles the value itself so that it can refuse nesting past the depth limit and note repeated
 * keys of the top-level object. read_json_document checks the byte limit before any parsing, then
 * runs the parser; when the parse stops, the builder's own message is returned ahead of the
 * generic one. read_json keeps only the value and drops the list of repeats.
 */
#include "common/json_read.h"

#include <fmt/format.h>

#include <set>

namespace tavrin {
namespace {

using Json = nlohmann::json;

// Builds the value from the parser's events with an explicit stack, refusing the event that would open one level
// too many. nlohmann's parser itself keeps its state in a vector, so nothing here recurses on the input's depth.
class LimitedBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  LimitedBuilder(JsonDocument& out, std::size_t max_depth) : out_(out), max_depth_(max_depth) {}

  bool null() { return add(Json(nullptr)); }
  bool boolean(bool value) { return add(Json(value)); }
  bool number_integer(number_integer_t value) { return add(Json(value)); }
  bool number_unsigned(number_unsigned_t value) { return add(Json(value)); }
  bool number_float(number_float_t value, const string_t&) { return add(Json(value)); }
  bool string(string_t& value) { return add(Json(std::move(value))); }
  bool binary(binary_t& value) { return add(Json::binary(std::move(value))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& key) {
    // While the top-level object's own keys arrive, open_ holds only that object, so only those
    // keys are counted; a set insert that finds the key already present records it once per
    // repeat, e.g. keys a, b, a, a give [a, a].
    if (open_.size() == 1 && !top_keys_.insert(key).second) out_.repeated_top_level_keys.push_back(key);
    // operator[] on an existing key gives that member, so a repeated key keeps the last value, as the parser does.
    member_ = &(*open_.back())[key];
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // Places the value at the root, at the end of the innermost open array, or in the member slot
  // the last key named, and returns where it landed so open() can push it as the new innermost
  // container.
  Json* add(Json value, bool) {
    if (open_.empty()) {
      out_.value = std::move(value);
      return &out_.value;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *member_ = std::move(value);
    return member_;
  }
  bool add(Json value) {
    add(std::move(value), true);
    return true;
  }
  bool open(Json container) {
    // With a limit of 128, the 129th nested opening is refused; returning false makes sax_parse
    // stop and return false.
    if (open_.size() >= max_depth_) {
      error_ = fmt::format("JSON nesting deeper than {} levels", max_depth_);
      return false;
    }
    open_.push_back(add(std::move(container), true));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  JsonDocument& out_;
  std::size_t max_depth_;
  std::vector<Json*> open_;
  Json* member_ = nullptr;
  std::set<std::string, std::less<>> top_keys_;
  std::string error_;
};

}  // namespace

Result<JsonDocument> read_json_document(std::string_view text, const JsonReadLimits& limits) {
  if (text.size() > limits.max_bytes) return error(fmt::format("JSON text longer than {} bytes", limits.max_bytes));
  JsonDocument document;
  LimitedBuilder builder(document, limits.max_depth);
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) {
    // The generic text is used only when the parse stopped without either handler recording a
    // message.
    if (!builder.error().empty()) return error(builder.error());
    return error("JSON text cannot be parsed");
  }
  return document;
}

Result<nlohmann::json> read_json(std::string_view text, const JsonReadLimits& limits) {
  auto document = TRY(read_json_document(text, limits));
  return std::move(document.value);
}

}  // namespace tavrin
