/*
 * Reads this node's entry from the scheduler's node list and renders it as compact JSON.
 * fetch_own_node_status sends the GET with a size cap, parses the body as an array and hands it to
 * find_own_node_status. That function picks the single matching object and fills NodeStatus member
 * by member, falling back to defaults. node_status_to_text writes the result back out by hand in a
 * fixed member order.
 */
#include "dormiq-core/mesh/node_status.h"

#include <fmt/format.h>

#include "common/json_write.h"
#include "dormiq-core/quarn/registration.h"

namespace dormiq {
namespace {
// The list holds every node of the network, each a small record.
constexpr size_t kNodeListReplyLimit = 8 * 1024 * 1024;
}  // namespace

namespace {

using nlohmann::json;

std::vector<std::string> string_elements(const json& object, const char* key) {
  std::vector<std::string> out;
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return out;
  // Non-string elements are skipped, so ["a",1,"b"] gives a and b; a missing or non-array member
  // gives an empty list.
  for (const json& e : *it)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// Non-negative integers only; a float, a negative number or another kind gives nothing.
std::optional<uint64_t> count_of(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  // Parsed non-negative numbers are unsigned; this branch covers a signed value that is still zero
  // or above. For example, 7 gives 7, while -1 and 7.0 give nothing.
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

std::optional<std::string> text_member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void append_list(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    tavrin::append_json_string(out, list[i]);
  }
  out += ']';
}

}  // namespace

std::string node_status_to_text(const NodeStatus& s) {
  std::string out = "{\"node_id\":";
  tavrin::append_json_string(out, s.node_id);
  out += ",\"operational_state\":";
  tavrin::append_json_string(out, s.operational_state);
  out += ",\"models\":";
  append_list(out, s.models);
  out += ",\"models_hot\":";
  append_list(out, s.models_hot);
  // Numbers go through fmt unquoted and healthy as a bare literal; only the strings need escaping.
  out += fmt::format(",\"tokens_generated\":{},\"inflight_count\":{},\"healthy\":{}", s.tokens_generated,
                     s.inflight_count, s.healthy ? "true" : "false");
  if (s.gpu_name) {
    out += ",\"gpu_name\":";
    tavrin::append_json_string(out, *s.gpu_name);
  }
  if (s.last_model) {
    out += ",\"last_model\":";
    tavrin::append_json_string(out, *s.last_model);
  }
  out += '}';
  return out;
}

std::string_view mesh_error_text(MeshError error) {
  return error == MeshError::NodeNotFound ? "node not found" : "mesh response invalid";
}

std::expected<NodeStatus, MeshError> find_own_node_status(std::span<const json> nodes, std::string_view node_id) {
  const json* match = nullptr;
  size_t matches = 0;
  for (const json& node : nodes) {
    if (!node.is_object()) continue;
    auto id = node.find("node_id");
    // Non-objects and entries without a string node_id are passed over rather than failing the
    // whole list.
    if (id == node.end() || !id->is_string() || id->get_ref<const std::string&>() != node_id) continue;
    match = &node;
    ++matches;
  }
  if (matches == 0) return std::unexpected(MeshError::NodeNotFound);
  // Two entries with this id make the list ambiguous, so the reply counts as invalid rather than
  // one being picked.
  if (matches > 1) return std::unexpected(MeshError::ResponseInvalid);
  const json& e = *match;
  NodeStatus s;
  // The scan above has already shown this member exists and is a string.
  s.node_id = e["node_id"].get<std::string>();
  s.operational_state = text_member(e, "operational_state").value_or("unknown");
  s.models = string_elements(e, "models");
  s.models_hot = string_elements(e, "models_hot");
  s.tokens_generated = count_of(e, "tokens_generated").value_or(0);
  s.inflight_count = static_cast<uint32_t>(count_of(e, "inflight_count").value_or(0));
  auto healthy = e.find("healthy");
  // Only a JSON true counts; "true", 1 or an absent member all give false.
  s.healthy = healthy != e.end() && healthy->is_boolean() && healthy->get<bool>();
  s.gpu_name = text_member(e, "gpu_name");
  s.last_model = text_member(e, "last_model");
  return s;
}

std::expected<NodeStatus, MeshError> fetch_own_node_status(const tavrin::http::HttpClient& client,
                                                           std::string_view base, std::string_view node_id) {
  // A base the check refuses is reported like any bad reply, before a request is sent.
  if (!check_service_base(base)) return std::unexpected(MeshError::ResponseInvalid);
  auto request = tavrin::http::get(join_base_path(base, "/v1/nodes"), kNodeListTimeout);
  request.body_limit = kNodeListReplyLimit;
  auto response = client.send(request);
  if (!response || !tavrin::http::is_success(response->status)) return std::unexpected(MeshError::ResponseInvalid);
  json list;
  try {
    list = json::parse(response->body);
  } catch (const json::exception&) {  // a syntax error, or a number beyond a double's range
    return std::unexpected(MeshError::ResponseInvalid);
  }
  if (!list.is_array()) return std::unexpected(MeshError::ResponseInvalid);
  // array_t is a vector of json, so it views as the span the finder takes, without copying.
  const auto& elements = list.get_ref<const json::array_t&>();
  return find_own_node_status(elements, node_id);
}

}  // namespace dormiq
