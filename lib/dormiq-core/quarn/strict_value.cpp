#include "dormiq-core/quarn/strict_value.h"

#include <fmt/format.h>

#include <optional>
#include <set>
#include <vector>

namespace dormiq {

using nlohmann::json;

namespace {

std::optional<size_t> field_index(const RecordShape& shape, std::string_view key) {
  for (size_t i = 0; i < shape.fields.size(); ++i)
    if (shape.fields[i] == key) return i;
  return std::nullopt;
}

const RecordShape* nested_shape(const RecordShape* shape, size_t field) {
  if (!shape) return nullptr;
  for (const NestedRecord& n : shape->nested)
    if (n.field == field) return n.shape;
  return nullptr;
}

// Builds the value from the reader's events, leaving out every key a record does not name. Our own handler rather
// than the library's filtering callback: that one stops reporting the ends of containers it has dropped, so it
// cannot tell which record the reader is in.
class RecordReader {
 public:
  explicit RecordReader(const RecordShape& shape) : shape_(shape) {}

  json take() { return std::move(root_); }

  bool null() { return scalar(nullptr); }
  bool boolean(bool v) { return scalar(v); }
  bool number_integer(json::number_integer_t v) { return scalar(v); }
  bool number_unsigned(json::number_unsigned_t v) { return scalar(v); }
  bool number_float(json::number_float_t v, const std::string&) { return scalar(v); }
  bool string(std::string& v) { return scalar(std::move(v)); }
  bool binary(json::binary_t& v) { return scalar(json::binary(std::vector<std::uint8_t>(v.begin(), v.end()))); }

  bool start_object(size_t) { return open(json::object()); }
  bool start_array(size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& key) {
    Open& current = open_.back();
    current.keep_key = current.value != nullptr;
    if (!current.keep_key || !current.shape) {
      current.key = std::move(key);
      return true;
    }
    current.keep_key = field_index(*current.shape, key).has_value();
    if (current.keep_key && !current.seen.insert(key).second) throw ReadError{fmt::format("duplicate field `{}`", key)};
    current.key = std::move(key);
    return true;
  }

  template <class Exception>
  bool parse_error(size_t, const std::string&, const Exception& e) {
    // Not only syntax: a number beyond a double's range ("1E2000") is an out_of_range error.
    throw ReadError{e.what()};
  }

 private:
  struct Open {
    json* value;               // null inside a value that is dropped
    const RecordShape* shape;  // null inside a value that is no record
    std::set<std::string> seen{};
    size_t next_index = 0;
    std::string key{};
    bool keep_key = false;
  };

  // Where the next value goes (null when it is dropped) and the record it stands for if it is a container.
  std::pair<json*, const RecordShape*> place(json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return {&root_, &shape_};
    }
    Open& parent = open_.back();
    if (!parent.value) return {nullptr, nullptr};
    if (parent.value->is_array()) {
      const RecordShape* shape = nested_shape(parent.shape, parent.next_index++);
      parent.value->push_back(std::move(value));
      return {&parent.value->back(), shape};
    }
    if (!parent.keep_key) return {nullptr, nullptr};
    const RecordShape* shape = nullptr;
    if (parent.shape) shape = nested_shape(parent.shape, *field_index(*parent.shape, parent.key));
    json& slot = (*parent.value)[parent.key];
    slot = std::move(value);
    return {&slot, shape};
  }

  bool scalar(json value) {
    place(std::move(value));
    return true;
  }

  bool open(json empty) {
    auto [slot, shape] = place(std::move(empty));
    open_.push_back(Open{.value = slot, .shape = shape});
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  const RecordShape& shape_;
  json root_;
  std::vector<Open> open_;
};

}  // namespace

json parse_refusing_repeats(std::string_view body, const RecordShape& shape) {
  RecordReader reader(shape);
  try {
    json::sax_parse(body.begin(), body.end(), &reader);
  } catch (const json::exception& e) {
    throw ReadError{e.what()};
  }
  return reader.take();
}

std::string json_kind_name(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::string:
      return "a string";
    case json::value_t::array:
      return "a sequence";
    case json::value_t::object:
      return "a map";
    default:
      return "a number";
  }
}

void throw_wrong_type(const json& value, std::string_view expected) {
  throw ReadError{fmt::format("invalid type: {}, expected {}", json_kind_name(value), expected)};
}

}  // namespace dormiq
