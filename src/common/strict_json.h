#pragma once

#include <bitset>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// A kit for record readers that must refuse what a forgiving parser accepts: one JSON value with JSON white
// space around it and no byte order mark, repeated fields refused as soon as the key is read, the first missing
// required field named in declaration order, and two classes of failure kept apart: text that is not JSON
// (syntax) and JSON that does not fit the record (data). Readers see SAX events from nlohmann's iterative parser,
// so no input, however deep, ever reaches a recursive function.
namespace tavrin::strict_json {

enum class FailureClass { syntax, data };

struct ReadFailure {
  FailureClass kind;
  std::string message;
  bool operator==(const ReadFailure&) const = default;
};

ReadFailure syntax_failure(std::string message);
ReadFailure data_failure(std::string message);

// One scalar event of the parser.
struct Scalar {
  enum class Kind { null, boolean, integer, unsigned_integer, floating, string };
  Kind kind = Kind::null;
  bool boolean = false;
  int64_t integer = 0;
  uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string* string = nullptr;  // the parser's buffer, valid during the event; may be moved from
};

// "null", "boolean `true`", "integer `-3`", "floating point `1.5`", "a string"; "a map" and "a sequence" for
// containers. Contents of strings are left out so a message never repeats request data at length.
std::string describe(const Scalar& scalar);
inline constexpr std::string_view kMapDescription = "a map";
inline constexpr std::string_view kSequenceDescription = "a sequence";

// Message texts of data failures.
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(size_t length, std::string_view expected);
// A failure inside a field's value, prefixed with where it lies ("allowed_trust_domains[2]").
std::string at_path(std::string_view path, std::string_view message);

// Integers of a given width: JSON integers only; a number with a fraction or an exponent never fits.
std::optional<int32_t> to_int32(const Scalar& scalar);
std::optional<int64_t> to_int64(const Scalar& scalar);

// The fields of a record, by declaration order, for exact case-sensitive key lookup and repeat detection.
class FieldTable {
 public:
  static constexpr size_t kMaxFields = 64;
  explicit FieldTable(std::span<const std::string_view> names) : names_(names) {}

  // The field's number, or nothing for a key the record does not know (its value is to be skipped).
  std::optional<size_t> find(std::string_view key) const;
  std::string_view name(size_t field) const { return names_[field]; }
  // Marks a field as read; false when it was read before.
  bool mark(size_t field);
  bool seen(size_t field) const { return seen_.test(field); }
  // The first of the required fields (in the order given) that was never read.
  std::optional<size_t> first_missing(std::span<const size_t> required) const;

 private:
  std::span<const std::string_view> names_;
  std::bitset<kMaxFields> seen_;
};

// Builds one JSON value from parser events with an explicit stack. Containers may nest `max_depth` levels, the
// value's own container being the first; one more is a syntax failure.
class ValueBuilder {
 public:
  explicit ValueBuilder(size_t max_depth) : max_depth_(max_depth) {}

  // Each returns a failure, or nothing; `done()` turns true once the value is complete.
  std::optional<ReadFailure> scalar(const Scalar& value);
  std::optional<ReadFailure> start(nlohmann::json::value_t container);
  void key(std::string& name) { keys_.back() = std::move(name); }
  void end();
  bool done() const { return done_; }
  nlohmann::json take() { return std::move(root_); }

 private:
  void insert(nlohmann::json value, bool container);

  size_t max_depth_;
  nlohmann::json root_;
  std::vector<nlohmann::json*> open_;
  std::vector<std::string> keys_;
  bool done_ = false;
};

// Counts its way through a value that is read and dropped. Dropped values have no depth limit: nothing of them
// is kept, and the parser itself does not recurse.
class Skipper {
 public:
  void start() { ++depth_; }
  void end() { --depth_; }
  bool done() const { return depth_ == 0; }

 private:
  uint64_t depth_ = 0;
};

// The events a record reader receives. Returning false ends the read; the reader then reports `failure()`.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual bool on_scalar(Scalar& value) = 0;
  virtual bool on_start(nlohmann::json::value_t container) = 0;
  virtual bool on_key(std::string& key) = 0;
  virtual bool on_end(nlohmann::json::value_t container) = 0;
  virtual std::optional<ReadFailure> failure() const = 0;
};

// Reads exactly one JSON value from `body` into `reader`. A leading byte order mark, anything but space, tab,
// carriage return and line feed around the value, and malformed JSON are syntax failures; the first failure in
// reading order wins, so a reader's own failure comes before anything later in the text.
std::optional<ReadFailure> read(std::string_view body, Reader& reader);

}  // namespace tavrin::strict_json
