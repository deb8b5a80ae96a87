#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_table.h"
#include "commands/runtime_slots.h"
#include "common/result.h"
#include "dormiq-core/model_manager/download/downloader.h"
#include "settings/store.h"
#include "state/app_settings.h"
#include "state/app_state.h"

namespace tavrin {

inline constexpr std::string_view kModelsDownloadComplete = "models-download-complete";
inline constexpr std::string_view kModelsDownloadError = "models-download-error";

// The ids a start pulls: the given ids as given (order, repeats and an empty list kept), else the stored
// recommendation's warm set; with `include_optional` the optional set's ids not yet in the list are appended.
// Errors: "run hardware probe first" without a recommendation, "no models selected" for an empty list.
[[nodiscard]] Result<std::vector<std::string>> choose_download_ids(const AppSettings& settings,
                                                                   const std::optional<std::vector<std::string>>& ids,
                                                                   bool include_optional);

// `existing` followed by the ids of `added` it does not hold yet, order kept: a run adds to the warm models and
// never drops the ones earlier runs brought.
[[nodiscard]] std::vector<std::string> union_of_warm_models(std::vector<std::string> existing,
                                                            const std::vector<std::string>& added);

// Where a run's outcome is told to the page. The shell implements it over its window; a run can outlive the
// window, so it must stay safe to call afterwards and drop what it can no longer deliver.
class DownloadEvents {
 public:
  virtual ~DownloadEvents() = default;
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
};

// Runs the downloader for a task; `download_models` unless a test holds a gap open around it.
using RunDownload = std::function<dormiq::DownloadResult<std::vector<std::string>>(
    dormiq::ModelDownloader&, const std::string& base_url, const std::vector<std::string>& ids,
    const dormiq::RunOptions&)>;

// What a started download needs, fixed when it is spawned.
struct DownloadTaskInputs {
  std::shared_ptr<DownloadEvents> events;  // none in some tests
  std::shared_ptr<AppState> state;
  std::shared_ptr<RuntimeSlots> slots;
  std::shared_ptr<dormiq::ModelDownloader> downloader;
  std::shared_ptr<StoreFolder> stores;
  std::string base_url;
  std::vector<std::string> ids;
  RunDownload run_download;                // unset: dormiq::download_models
  dormiq::ModelDownloader::RunId run = 0;  // set by the start command
};

// Runs the download and records its outcome: on success the warm models and models_ready in memory, then the
// settings file (without keys), then "models-download-complete"; on failure only "models-download-error". Nothing
// it throws leaves it: that becomes the run's failure.
void model_download_task(const DownloadTaskInputs& inputs);

// The start command's body: chooses the ids, refuses a second start while a run is active ("a model download is
// already running"), resets the status so the page's first poll sees this run, tells convergence at start to leave
// the model server to the page, and hands the run to `spawn`. Answers the ids handed over; when `spawn` throws
// (no thread could be made), the run is recorded as failed with that error and the error is the answer.
[[nodiscard]] Result<std::vector<std::string>> start_model_download(DownloadTaskInputs inputs,
                                                                    const std::optional<std::vector<std::string>>& ids,
                                                                    bool include_optional, const TaskRunner& spawn);

}  // namespace tavrin
