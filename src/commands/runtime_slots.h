#pragma once

#include <memory>
#include <optional>
#include <string>

#include "dormiq-core/agent/agent_handle.h"
#include "dormiq-core/agent/agent_stats.h"
#include "dormiq-core/model_manager/download/downloader.h"

namespace tavrin {

// Runtime handles the model and network commands share beside AppState.
struct RuntimeSlots {
  std::shared_ptr<dormiq::AgentStats> agent_stats;
  // The boot page's downloader, kept for the whole process so its status outlives each run.
  std::shared_ptr<dormiq::ModelDownloader> downloader = dormiq::new_model_downloader();
  dormiq::AgentSlot agent;  // the running job agent, when the join flow started one
  std::optional<std::string> agent_node_id;  // the node the running agent serves; behind agent.mutex
};

}  // namespace tavrin
