#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "dormiq-core/model_manager/download/downloader.h"
#include "settings/store.h"
#include "shell/command_table.h"
#include "shell/runtime_slots.h"
#include "state/app_settings.h"
#include "state/app_state.h"
#include "webview/webview.h"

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

// What a started download needs, fixed when it is spawned.
struct DownloadTaskInputs {
  webview::App* app = nullptr;  // the events go to every web view through it; none in some tests
  std::shared_ptr<AppState> state;
  std::shared_ptr<RuntimeSlots> slots;
  std::shared_ptr<dormiq::ModelDownloader> downloader;
  std::shared_ptr<StoreFolder> stores;
  std::string base_url;
  std::vector<std::string> ids;
};

// Runs the download and records its outcome: on success the warm models and models_ready in memory, then the
// settings file (without keys), then "models-download-complete"; on failure only "models-download-error".
void model_download_task(const DownloadTaskInputs& inputs);

// The start command's body: chooses the ids, refuses a second start while a run is active ("a model download is
// already running"), resets the status so the page's first poll sees this run, and hands the run to `spawn`.
// Answers the ids handed over.
[[nodiscard]] Result<std::vector<std::string>> start_model_download(DownloadTaskInputs inputs,
                                                                    const std::optional<std::vector<std::string>>& ids,
                                                                    bool include_optional, const TaskRunner& spawn);

}  // namespace tavrin
