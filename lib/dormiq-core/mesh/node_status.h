#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_client.h"

namespace dormiq {

// This node's entry in the scheduler's node list.
struct NodeStatus {
  std::string node_id;
  std::string operational_state;
  std::vector<std::string> models;
  std::vector<std::string> models_hot;
  uint64_t tokens_generated = 0;
  uint32_t inflight_count = 0;
  bool healthy = false;
  std::optional<std::string> gpu_name;
  std::optional<std::string> last_model;
  bool operator==(const NodeStatus&) const = default;
};

// Compact, members in field order; "gpu_name" and "last_model" left out when absent.
[[nodiscard]] std::string node_status_to_text(const NodeStatus& status);

enum class MeshError { NodeNotFound, ResponseInvalid };
[[nodiscard]] std::string_view mesh_error_text(MeshError error);

// The one object whose "node_id" string equals `node_id` byte for byte; members of another kind take defaults.
[[nodiscard]] std::expected<NodeStatus, MeshError> find_own_node_status(std::span<const nlohmann::json> nodes,
                                                                        std::string_view node_id);

inline constexpr std::chrono::seconds kNodeListTimeout{10};

// GET "{base}/v1/nodes" and this node's entry of it; every transport, status or body fault is ResponseInvalid.
[[nodiscard]] std::expected<NodeStatus, MeshError> fetch_own_node_status(const tavrin::http::HttpClient& client,
                                                                         std::string_view base,
                                                                         std::string_view node_id);

}  // namespace dormiq
