#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dormiq-core/model_manager/download/downloader.h"
#include "state/app_state.h"
#include "state/host_capacity.h"
#include "state/recommendation.h"

namespace tavrin {

// The family of a model id: the part before the first ":", lower-cased, cut at its first character that is not an
// ASCII letter ("qwen2.5-coder:7b" → "qwen"). An id that starts with a digit has the empty family.
[[nodiscard]] std::string model_family(std::string_view id);

// A small model of a second family when `ids` span fewer than two families and one fits in the free disk less a
// 5 GB margin; the first entry of the second-family table that fits.
[[nodiscard]] std::optional<std::string> pick_second_family_model(const std::vector<std::string>& ids,
                                                                  double free_disk_gb);

struct ConvergenceSources {
  std::function<HostCapacity()> probe_host_capacity;
  // The recommendation for a capacity; unset means the built-in catalog's.
  std::function<Recommendation(const HostCapacity&)> recommend;
  // The boot page's downloader: once the page has started a download, convergence begins no new pull and leaves
  // the rest to it.
  std::shared_ptr<dormiq::ModelDownloader> page_downloader;
};

// Once per launch, in the background: pulls the recommended warm models the model server lacks, plus a model of a
// second family when only one is present, through a downloader of its own, then records the names the server lists
// after the pull in `warm_models` (empty when that listing fails) and the outcome in `models_ready` (memory only).
// Each stage is one log line; nothing it throws leaves it.
void converge_models(const std::string& base_url, AppState& state, const ConvergenceSources& sources);

}  // namespace tavrin
