#include "onboarding/download_commands.h"

#include <algorithm>
#include <exception>

#include "dormiq-core/model_manager/catalog/recommend.h"
#include "settings/settings_commands.h"

namespace tavrin {
namespace {

void emit(const DownloadTaskInputs& inputs, std::string_view event, const nlohmann::json& payload) {
  if (inputs.events) inputs.events->emit(event, payload);
}

// The run ended without a result of the downloader's own: it shows as failed at the model it had reached.
void record_run_failure(const DownloadTaskInputs& inputs, const std::string& text) {
  inputs.downloader->update_own(inputs.run, [&](dormiq::DownloadQueueStatus& s) {
    std::string id = s.current ? s.current->model_id : !s.queue.empty() ? s.queue.front() : inputs.ids.front();
    std::erase(s.queue, id);
    s.failed.push_back(id);
    s.active = false;
    s.current = dormiq::DownloadProgress{id, dormiq::DownloadStatus::failed, 0, 0, 0.0f, text};
  });
}

dormiq::DownloadResult<std::vector<std::string>> run_downloader(const DownloadTaskInputs& inputs) {
  const dormiq::RunOptions options{.cancel = dormiq::RunOptions::Cancel::KeepCallers,
                                   .turn = dormiq::RunOptions::Turn::Foreground,
                                   .turns = &inputs.downloader->turns(),
                                   .limits = {}};
  if (inputs.run_download) return inputs.run_download(*inputs.downloader, inputs.base_url, inputs.ids, options);
  return dormiq::download_models(*inputs.downloader, inputs.base_url, inputs.ids, tavrin::http::default_client(),
                                 options);
}

bool contains(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace

Result<std::vector<std::string>> choose_download_ids(const AppSettings& settings,
                                                     const std::optional<std::vector<std::string>>& ids,
                                                     bool include_optional) {
  const Recommendation* recommendation = nullptr;
  if (settings.model_recommendation) {
    recommendation = &*settings.model_recommendation;
  } else if (settings.assessment) {
    recommendation = &settings.assessment->recommendation;
  }
  if (!recommendation) return error("run hardware probe first");
  std::vector<std::string> chosen = ids ? *ids : dormiq::recommended_model_ids(recommendation->warm_set);
  if (include_optional)
    for (const auto& model : recommendation->optional_set)
      if (!contains(chosen, model.id)) chosen.push_back(model.id);
  if (chosen.empty()) return error("no models selected");
  return chosen;
}

std::vector<std::string> union_of_warm_models(std::vector<std::string> existing,
                                              const std::vector<std::string>& added) {
  for (const auto& id : added)
    if (!contains(existing, id)) existing.push_back(id);
  return existing;
}

namespace {

void run_task(const DownloadTaskInputs& inputs) {
  auto run = run_downloader(inputs);
  if (!run) {
    emit(inputs, kModelsDownloadError, run.error().display());
    return;
  }
  // The start command marked the run active before answering; a run that found everything installed leaves the
  // status alone, so it is closed here — unless a newer run has begun since, whose record this is no longer.
  inputs.downloader->update_own(inputs.run, [](dormiq::DownloadQueueStatus& s) {
    s.active = false;
    s.current.reset();
    s.queue.clear();
  });
  {
    auto settings = inputs.state->settings.write();
    settings->warm_models = union_of_warm_models(std::move(settings->warm_models), *run);
    settings->models_ready = !run->empty();
  }
  // Copied after the write lock is gone, so a change another command made meanwhile is saved with it. A failed
  // save leaves the new values in memory until the next save.
  if (inputs.stores) (void)persist_settings(*inputs.stores, clone_app_settings(*inputs.state->settings.read()));
  // The job agent that would take the new allow-list never runs in this version; its slot stays empty.
  emit(inputs, kModelsDownloadComplete, *run);
}

}  // namespace

void model_download_task(const DownloadTaskInputs& inputs) {
  std::string failure;
  try {
    run_task(inputs);
    return;
  } catch (const std::exception& e) {
    failure = std::string("the download stopped: ") + e.what();
  } catch (...) {
    failure = "the download stopped: unknown error";
  }
  try {
    record_run_failure(inputs, failure);
    emit(inputs, kModelsDownloadError, failure);
  } catch (...) {
    // Nothing more can be told; the thread still ends cleanly.
  }
}

Result<std::vector<std::string>> start_model_download(DownloadTaskInputs inputs,
                                                      const std::optional<std::vector<std::string>>& ids,
                                                      bool include_optional, const TaskRunner& spawn) {
  const AppSettings settings = clone_app_settings(*inputs.state->settings.read());
  inputs.ids = TRY(choose_download_ids(settings, ids, include_optional));
  // Checked and reset under one lock, so two starts at once cannot both pass.
  const auto run = inputs.downloader->begin_run(inputs.ids);
  if (!run) return error("a model download is already running");
  inputs.run = *run;
  inputs.downloader->turns().foreground_started();
  std::vector<std::string> answer = inputs.ids;
  auto failed_inputs = inputs;
  try {
    spawn([inputs = std::move(inputs)] { model_download_task(inputs); });
  } catch (const std::exception& e) {
    const std::string text = std::string("could not start the download: ") + e.what();
    record_run_failure(failed_inputs, text);
    return error(text);
  }
  return answer;
}

}  // namespace tavrin
