#include "dormiq-core/receipts/canonical_json.h"

#include <vector>

#include "common/json_write.h"

namespace dormiq {
namespace {

// nlohmann::json keeps object members in a std::map keyed by std::string, whose comparison is by unsigned
// bytes: walking the map is walking the keys in canonical order.
void append_canonical(std::string& out, const nlohmann::json& root) {
  struct Frame {
    const nlohmann::json* container;
    nlohmann::json::const_iterator next;
    bool first;
  };
  std::vector<Frame> stack;
  auto open = [&](const nlohmann::json& value) {
    if (value.is_object()) {
      out += '{';
      stack.push_back({&value, value.cbegin(), true});
    } else if (value.is_array()) {
      out += '[';
      stack.push_back({&value, value.cbegin(), true});
    } else {
      tavrin::append_json(out, value);
    }
  };
  open(root);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.container->cend()) {
      out += frame.container->is_object() ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (!frame.first) out += ',';
    frame.first = false;
    auto current = frame.next++;
    if (frame.container->is_object()) {
      tavrin::append_json_string(out, current.key());
      out += ':';
    }
    open(current.value());  // may grow the stack; `frame` is not used after this
  }
}

}  // namespace

std::string write_canonical_object(const nlohmann::json& object) {
  if (!object.is_object()) return "{}";
  std::string out;
  append_canonical(out, object);
  return out;
}

std::string write_canonical_value(const nlohmann::json& value) {
  std::string out;
  append_canonical(out, value);
  return out;
}

std::string canonical_json_bytes(std::string_view prefix, const nlohmann::json& value) {
  std::string out(prefix);
  if (value.is_object()) {
    append_canonical(out, value);
  } else {
    out += "{}";
  }
  return out;
}

}  // namespace dormiq
