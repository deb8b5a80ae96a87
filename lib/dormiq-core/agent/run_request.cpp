/*
 * Reads the body of a run request from a stream of parser events into a `RunRequest`. It accepts
 * either a JSON object keyed by field name or a JSON array whose elements are the fields in
 * declaration order. The reader's mode follows where the parser is: at the top, among the members
 * or elements, inside one field's value, in the caps value, in the trust-domain list, in a skipped
 * value, or finished. While it reads, it checks duplicate keys, missing required fields, the
 * array's length, each field's type and the caps nesting depth. A failure is stored and returned
 * as false, which stops the parse. The file also maps keys to field numbers and writes a request
 * back to JSON.
 */
#include "dormiq-core/agent/run_request.h"

#include <fmt/format.h>

#include <array>

namespace dormiq {
namespace {

namespace sj = tavrin::strict_json;
using value_t = nlohmann::json::value_t;

// The enum order matches both `kNames` and the position of each field in the array shape;
// `kFieldCount` is 16.
enum Field : size_t {
  kJobId,
  kAttemptId,
  kNodePseudonym,
  kCiphertext,
  kRecipientPub,
  kCallerBoxPub,
  kCaps,
  kCallerId,
  kPinnedSeed,
  kParentOutputHash,
  kCustomerId,
  kProductId,
  kSensitivityTier,
  kExecutionScope,
  kAllowedTrustDomains,
  kPolicyHash,
  kFieldCount,
};

constexpr std::array<std::string_view, kFieldCount> kNames = {
    "job_id",
    "attempt_id",
    "node_pseudonym",
    "ciphertext_b64",
    "recipient_pub_b64",
    "caller_box_pub_b64",
    "caps",
    "caller_id",
    "pinned_seed",
    "parent_output_hash",
    "customer_id",
    "product_id",
    "sensitivity_tier",
    "execution_scope",
    "allowed_trust_domains",
    "policy_hash",
};
// These are checked only in the object shape; the array shape checks its length instead.
constexpr std::array<size_t, 5> kRequired = {kJobId, kCiphertext, kRecipientPub, kCallerBoxPub, kCallerId};
// The array shape may stop after element 9; everything up to there must be given.
constexpr size_t kShortestArray = kCustomerId;

// These texts name the expected shape in the type and length error messages.
constexpr std::string_view kExpectRecord = "struct RunRequest";
constexpr std::string_view kExpectArray = "struct RunRequest with 16 elements";

class RunRequestReader final : public sj::Reader {
 public:
  // A bare scalar body such as `5` at the top is a data failure against "struct RunRequest", not a
  // syntax failure.
  bool on_scalar(sj::Scalar& value) override {
    switch (mode_) {
      case Mode::top:
        return fail(sj::data_failure(sj::invalid_type(sj::describe(value), kExpectRecord)));
      case Mode::members:
        return fail(sj::syntax_failure("unexpected value"));  // the parser never sends one here
      case Mode::elements:
        if (!begin_element()) return false;
        return field_scalar(value);
      case Mode::value:
        return field_scalar(value);
      case Mode::caps:
        return builder_step(builder_.scalar(value));
      // Each string is appended in order, so the size of the list so far gives the index used in
      // error paths.
      case Mode::list:
        if (value.kind != sj::Scalar::Kind::string)
          return fail_at(list_path(), sj::invalid_type(sj::describe(value), "a string"));
        request_.allowed_trust_domains.push_back(std::move(*value.string));
        return true;
      case Mode::skip:
        return true;
      case Mode::finished:
        return fail(sj::syntax_failure("trailing characters"));
    }
    return true;
  }

  bool on_start(value_t container) override {
    switch (mode_) {
      case Mode::top:
        // Only an object gives the keyed shape; any other container is read as the array shape.
        mode_ = container == value_t::object ? Mode::members : Mode::elements;
        array_shape_ = container == value_t::array;
        return true;
      case Mode::members:
        return fail(sj::syntax_failure("unexpected value"));
      case Mode::elements:
        if (!begin_element()) return false;
        return field_start(container);
      case Mode::value:
        return field_start(container);
      case Mode::caps:
        return builder_step(builder_.start(container));
      case Mode::list:
        // A nested container inside the trust-domain list is refused at that element's path.
        return fail_at(list_path(),
                       sj::invalid_type(container == value_t::object ? sj::kMapDescription : sj::kSequenceDescription,
                                        "a string"));
      case Mode::skip:
        // The skipper counts nesting, so the whole nested value of an unknown key is passed over.
        skipper_.start();
        return true;
      case Mode::finished:
        return fail(sj::syntax_failure("trailing characters"));
    }
    return true;
  }

  bool on_key(std::string& key) override {
    if (mode_ == Mode::caps) {
      builder_.key(key);
      return true;
    }
    if (mode_ == Mode::skip) return true;
    // A member of the record itself.
    auto field = run_request_field(key);
    // An unknown key is ignored. Its value is still parsed, but it is skipped rather than stored.
    if (!field) {
      field_.reset();
      mode_ = Mode::value;
      return true;
    }
    // Refused before its value is looked at, even when the value would not parse.
    if (!fields_.mark(*field)) return fail(sj::data_failure(sj::duplicate_field(kNames[*field])));
    field_ = *field;
    mode_ = Mode::value;
    return true;
  }

  // When a container closes, the mode decides whether it ends a field's value or the record
  // itself.
  bool on_end(value_t container) override {
    switch (mode_) {
      case Mode::caps:
        builder_.end();
        // The builder is only done when the outermost caps container closes, so inner closes stay
        // in caps mode.
        if (builder_.done()) {
          request_.caps = builder_.take();
          finish_value();
        }
        return true;
      case Mode::list:
        finish_value();
        return true;
      case Mode::skip:
        skipper_.end();
        if (skipper_.done()) finish_value();
        return true;
      case Mode::members:
        // Example: an object without "caller_id" fails here with a missing-field error once it
        // closes.
        if (auto missing = fields_.first_missing(kRequired))
          return fail(sj::data_failure(sj::missing_field(kNames[*missing])));
        mode_ = Mode::finished;
        return true;
      case Mode::elements:
        // Example: an array of 9 elements fails with an invalid length of 9. Arrays of 10 to 16
        // elements are accepted, and the trailing fields keep their defaults.
        if (elements_ < kShortestArray) return fail(sj::data_failure(sj::invalid_length(elements_, kExpectArray)));
        mode_ = Mode::finished;
        return true;
      // This is reached when the record closes while a field's value is still pending, or when the
      // mode is top or finished.
      default:
        (void)container;
        return fail(sj::syntax_failure("unexpected end"));
    }
  }

  std::optional<sj::ReadFailure> failure() const override { return failure_; }

  // Moves the request out, so it is meant to be called once, after a successful read.
  RunRequest take() { return std::move(request_); }

 private:
  enum class Mode { top, members, elements, value, caps, list, skip, finished };

  bool fail(sj::ReadFailure failure) {
    failure_ = std::move(failure);
    return false;
  }
  bool fail_at(const std::string& path, const std::string& message) {
    return fail(sj::data_failure(sj::at_path(path, message)));
  }

  // Example: attempt_id has the path "[1]" in the array shape and "attempt_id" in the object
  // shape.
  std::string field_path() const {
    if (array_shape_) return fmt::format("[{}]", *field_);
    return std::string(kNames[*field_]);
  }
  // Example: a bad third entry has the path "allowed_trust_domains[2]", or "[14][2]" in the array
  // shape.
  std::string list_path() const { return fmt::format("{}[{}]", field_path(), request_.allowed_trust_domains.size()); }

  // The array shape: the next element is the next field; a seventeenth is text after a complete record.
  bool begin_element() {
    // A seventeenth element is reported as trailing text, which makes it a syntax failure.
    if (elements_ >= kFieldCount) return fail(sj::syntax_failure("trailing characters after element 16"));
    field_ = elements_++;
    fields_.mark(*field_);
    return true;
  }

  // Hands control back to the member or element level, depending on the shape of the record.
  void finish_value() {
    mode_ = array_shape_ ? Mode::elements : Mode::members;
    field_.reset();
  }

  // When a caps value is a single container, it finishes here as soon as the builder reports that
  // it is done.
  bool builder_step(std::optional<sj::ReadFailure> result) {
    if (result) return fail(std::move(*result));
    if (builder_.done()) {
      request_.caps = builder_.take();
      finish_value();
    }
    return true;
  }

  bool wrong_type(std::string_view found, std::string_view expected) {
    return fail_at(field_path(), sj::invalid_type(found, expected));
  }

  bool set_text(std::string& target, sj::Scalar& value) {
    if (value.kind != sj::Scalar::Kind::string) return wrong_type(sj::describe(value), "a string");
    target = std::move(*value.string);
    finish_value();
    return true;
  }

  // An explicit null clears the field, just as leaving it out does.
  bool set_optional_text(std::optional<std::string>& target, sj::Scalar& value) {
    if (value.kind == sj::Scalar::Kind::null) {
      target.reset();
      finish_value();
      return true;
    }
    if (value.kind != sj::Scalar::Kind::string) return wrong_type(sj::describe(value), "a string");
    target = std::move(*value.string);
    finish_value();
    return true;
  }

  // When `converted` is empty, an integral value is reported as a bad value and any other kind as
  // a wrong type.
  template <class Int>
  bool set_integer(Int& target, const std::optional<Int>& converted, const sj::Scalar& value, std::string_view name) {
    if (!converted) {
      const bool integral = value.kind == sj::Scalar::Kind::integer || value.kind == sj::Scalar::Kind::unsigned_integer;
      if (integral) return fail_at(field_path(), sj::invalid_value(sj::describe(value), name));
      return wrong_type(sj::describe(value), name);
    }
    target = *converted;
    finish_value();
    return true;
  }

  bool field_scalar(sj::Scalar& value) {
    // The scalar value of an unknown key is dropped.
    if (!field_) {  // a value of a key outside the record
      finish_value();
      return true;
    }
    switch (*field_) {
      case kJobId:
        return set_text(request_.job_id, value);
      case kAttemptId:
        return set_integer(request_.attempt_id, sj::to_int32(value), value, "i32");
      case kNodePseudonym:
        return set_optional_text(request_.node_pseudonym, value);
      case kCiphertext:
        return set_text(request_.ciphertext_b64, value);
      case kRecipientPub:
        return set_text(request_.recipient_pub_b64, value);
      case kCallerBoxPub:
        return set_text(request_.caller_box_pub_b64, value);
      case kCaps:
        // A scalar caps value such as `3` is kept as that value, through a builder made fresh for
        // it.
        builder_ = sj::ValueBuilder(kRunRequestMaxDepth - 1);
        (void)builder_.scalar(value);
        request_.caps = builder_.take();
        finish_value();
        return true;
      case kCallerId:
        return set_text(request_.caller_id, value);
      // Null clears the seed. Otherwise the value must convert to i64, and only then is the seed
      // set.
      case kPinnedSeed: {
        if (value.kind == sj::Scalar::Kind::null) {
          request_.pinned_seed.reset();
          finish_value();
          return true;
        }
        int64_t seed = 0;
        if (!set_integer(seed, sj::to_int64(value), value, "i64")) return false;
        request_.pinned_seed = seed;
        return true;
      }
      case kParentOutputHash:
        return set_optional_text(request_.parent_output_hash, value);
      case kCustomerId:
        return set_text(request_.customer_id, value);
      case kProductId:
        return set_text(request_.product_id, value);
      case kSensitivityTier:
        return set_text(request_.sensitivity_tier, value);
      case kExecutionScope:
        return set_text(request_.execution_scope, value);
      case kAllowedTrustDomains:
        // The trust domains must be an array, so any scalar here, null included, is a type error.
        return wrong_type(sj::describe(value), "a sequence");
      case kPolicyHash:
        return set_text(request_.policy_hash, value);
      default:
        return true;
    }
  }

  bool field_start(value_t container) {
    const std::string_view found = container == value_t::object ? sj::kMapDescription : sj::kSequenceDescription;
    // A container under an unknown key is skipped from its opening event onwards.
    if (!field_) {
      skipper_ = sj::Skipper();
      skipper_.start();
      mode_ = Mode::skip;
      return true;
    }
    switch (*field_) {
      case kCaps:
        // The caps container is level 2 of the record.
        builder_ = sj::ValueBuilder(kRunRequestMaxDepth - 1);
        mode_ = Mode::caps;
        return builder_step(builder_.start(container));
      case kAllowedTrustDomains:
        // An object in place of the list is refused, so only an array switches to list mode.
        if (container != value_t::array) return wrong_type(found, "a sequence");
        mode_ = Mode::list;
        return true;
      case kAttemptId:
        return wrong_type(found, "i32");
      case kPinnedSeed:
        return wrong_type(found, "i64");
      default:
        return wrong_type(found, "a string");
    }
  }

  // Holds the parse state that the mode machine moves through.
  Mode mode_ = Mode::top;
  bool array_shape_ = false;
  size_t elements_ = 0;
  std::optional<size_t> field_;
  // Records which fields have been seen, for the duplicate check and the required check.
  sj::FieldTable fields_{kNames};
  // The depth is one less than the record's, because the caps container is level 2 of the record.
  sj::ValueBuilder builder_{kRunRequestMaxDepth - 1};
  sj::Skipper skipper_;
  RunRequest request_;
  std::optional<sj::ReadFailure> failure_;
};

}  // namespace

// A linear search over 16 names with exact, case-sensitive comparison.
std::optional<size_t> run_request_field(std::string_view key) {
  for (size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == key) return i;
  return std::nullopt;
}

// Syntax failures come from the parser, and data failures from the reader's own checks.
std::expected<RunRequest, sj::ReadFailure> run_request_from_json(std::string_view body) {
  RunRequestReader reader;
  if (auto failure = sj::read(body, reader)) return std::unexpected(std::move(*failure));
  return reader.take();
}

// The optional fields are written as null when absent, so every key is always present.
nlohmann::json run_request_to_json(const RunRequest& request) {
  auto optional_text = [](const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
  };
  nlohmann::json out = nlohmann::json::object();
  out["job_id"] = request.job_id;
  out["attempt_id"] = request.attempt_id;
  out["node_pseudonym"] = optional_text(request.node_pseudonym);
  out["ciphertext_b64"] = request.ciphertext_b64;
  out["recipient_pub_b64"] = request.recipient_pub_b64;
  out["caller_box_pub_b64"] = request.caller_box_pub_b64;
  out["caps"] = request.caps;
  out["caller_id"] = request.caller_id;
  out["pinned_seed"] = request.pinned_seed ? nlohmann::json(*request.pinned_seed) : nlohmann::json(nullptr);
  out["parent_output_hash"] = optional_text(request.parent_output_hash);
  out["customer_id"] = request.customer_id;
  out["product_id"] = request.product_id;
  out["sensitivity_tier"] = request.sensitivity_tier;
  out["execution_scope"] = request.execution_scope;
  out["allowed_trust_domains"] = request.allowed_trust_domains;
  out["policy_hash"] = request.policy_hash;
  return out;
}

}  // namespace dormiq
