#include "onboarding/download_commands.h"

#include <algorithm>

#include "dormiq-core/model_manager/catalog/recommend.h"
#include "settings/settings_commands.h"

namespace tavrin {
namespace {

void emit_to_every_view(webview::App* app, std::string_view event, nlohmann::json payload) {
  if (!app) return;
  // Web views belong to the main thread; the run ends on a task thread.
  app->run_on_main([app, event = std::string(event), payload = std::move(payload)] { app->emit_all(event, payload); });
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

std::vector<std::string> union_of_warm_models(std::vector<std::string> existing, const std::vector<std::string>& added) {
  for (const auto& id : added)
    if (!contains(existing, id)) existing.push_back(id);
  return existing;
}

void model_download_task(const DownloadTaskInputs& inputs) {
  auto run = dormiq::download_models(*inputs.downloader, inputs.base_url, inputs.ids);
  if (!run) {
    emit_to_every_view(inputs.app, kModelsDownloadError, run.error().display());
    return;
  }
  // The start command marked the run active before answering; a run that found everything installed leaves the
  // status alone, so it is closed here.
  inputs.downloader->update([](dormiq::DownloadQueueStatus& s) {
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
  emit_to_every_view(inputs.app, kModelsDownloadComplete, *run);
}

Result<std::vector<std::string>> start_model_download(DownloadTaskInputs inputs,
                                                      const std::optional<std::vector<std::string>>& ids,
                                                      bool include_optional, const TaskRunner& spawn) {
  const AppSettings settings = clone_app_settings(*inputs.state->settings.read());
  inputs.ids = TRY(choose_download_ids(settings, ids, include_optional));
  // Checked and reset under one lock, so two starts at once cannot both pass.
  bool running = false;
  inputs.downloader->update([&](dormiq::DownloadQueueStatus& s) {
    running = s.active;
    if (running) return;
    s.active = true;
    s.current.reset();
    s.completed.clear();
    s.failed.clear();
    s.queue = inputs.ids;
  });
  if (running) return error("a model download is already running");
  std::vector<std::string> answer = inputs.ids;
  spawn([inputs = std::move(inputs)] { model_download_task(inputs); });
  return answer;
}

}  // namespace tavrin
