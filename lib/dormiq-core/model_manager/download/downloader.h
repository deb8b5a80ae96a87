#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_client.h"

namespace dormiq {

enum class DownloadStatus { idle, pending, downloading, complete, failed, cancelled };

[[nodiscard]] std::string_view download_status_word(DownloadStatus status);

// One model's pull as the page's progress bar shows it.
struct DownloadProgress {
  std::string model_id;
  DownloadStatus status = DownloadStatus::idle;
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
  float percent = 0;
  std::string message;

  bool operator==(const DownloadProgress&) const = default;
};

// What the latest run of a downloader is doing.
struct DownloadQueueStatus {
  bool active = false;
  std::optional<DownloadProgress> current;
  std::vector<std::string> completed;
  std::vector<std::string> failed;
  std::vector<std::string> queue;

  bool operator==(const DownloadQueueStatus&) const = default;
};

// The failure of a run or of one pull. `display()` is the text the page is shown.
struct DownloadError {
  enum class Kind { Cancelled, Pull, Http };
  Kind kind = Kind::Http;
  std::string detail;

  static DownloadError cancelled() { return {Kind::Cancelled, {}}; }
  static DownloadError pull(std::string text) { return {Kind::Pull, std::move(text)}; }
  static DownloadError http(std::string text) { return {Kind::Http, std::move(text)}; }
  [[nodiscard]] std::string display() const;
  bool operator==(const DownloadError&) const = default;
};

template <class T>
using DownloadResult = std::expected<T, DownloadError>;

// Who pulls from the model server when the page's runs and the convergence at start overlap. The page comes
// first: once it has started a run, convergence begins no new model, and a page pull of the model convergence is
// pulling at that moment waits for that pull to end, so no model is ever asked of the server twice at once.
class PullTurns {
 public:
  // Convergence, before each model: claims `id`, or answers false once the page has started a run.
  [[nodiscard]] bool claim_background(const std::string& id);
  void release_background();

  // The page: from now on convergence begins no new model.
  void foreground_started();
  [[nodiscard]] bool foreground_has_started() const;

  // How many background pulls have ended; a page run that listed the server before a change here lists again.
  [[nodiscard]] std::uint64_t background_pulls_ended() const;
  // Waits while convergence pulls `id`. False when `stop` answered true first (asked every 100 ms).
  [[nodiscard]] bool wait_for_background(const std::string& id, const std::function<bool()>& stop);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool foreground_started_ = false;
  std::optional<std::string> background_id_;
  std::uint64_t background_ended_ = 0;
};

// A download manager: a cancel flag and the status record, shared by reference between the runs that use it and
// the commands that watch it. The status lock is held only to copy or assign, never across network waits.
class ModelDownloader {
 public:
  using RunId = std::uint64_t;

  void request_cancel() { cancel_->store(true); }
  void clear_cancel() { cancel_->store(false); }
  [[nodiscard]] bool cancel_requested() const { return cancel_->load(); }

  [[nodiscard]] DownloadQueueStatus status() const {
    std::lock_guard lock(mutex_);
    return status_;
  }
  // Runs `change` on the record under the lock. Keep it to a few assignments.
  template <class F>
  void update(F&& change) {
    std::lock_guard lock(mutex_);
    change(status_);
  }

  // Starts a run the page is told about before it begins: refused (nullopt) while another run is active;
  // otherwise the record shows `queue` as a fresh active run and the cancel flag is cleared now, so a cancel
  // sent once the start has answered belongs to this run.
  [[nodiscard]] std::optional<RunId> begin_run(const std::vector<std::string>& queue);
  // Runs `change` only while `run` is still the latest run begun, so a run that ends late never rewrites the
  // record of the run after it. Answers whether it ran.
  template <class F>
  bool update_own(RunId run, F&& change) {
    std::lock_guard lock(mutex_);
    if (run != latest_run_) return false;
    change(status_);
    return true;
  }

  [[nodiscard]] PullTurns& turns() { return turns_; }

 private:
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  mutable std::mutex mutex_;
  DownloadQueueStatus status_;
  RunId latest_run_ = 0;
  PullTurns turns_;
};

[[nodiscard]] std::shared_ptr<ModelDownloader> new_model_downloader();
void request_download_cancel(ModelDownloader& downloader);
void clear_download_cancel(ModelDownloader& downloader);

// The ids no installed name matches / the ids some installed name matches; request order and repeats kept.
[[nodiscard]] std::vector<std::string> select_models_not_installed(const std::vector<std::string>& ids,
                                                                   const std::vector<std::string>& installed);
[[nodiscard]] std::vector<std::string> select_models_installed(const std::vector<std::string>& ids,
                                                               const std::vector<std::string>& installed);

// The status record as the page reads it: keys in field order, `current` null when absent, the percent in the
// shortest form that reads back to the same 32-bit float ("25.0").
[[nodiscard]] std::string download_status_json(const DownloadQueueStatus& status);

// Splits a streamed body into lines. A line split across pieces is carried to the next piece; a line longer than
// the bound is dropped whole, so a server that never sends a line feed cannot grow the buffer without end.
class LineCarry {
 public:
  static constexpr std::size_t kMaxLine = 64 * 1024;

  // Calls `line` for every complete, non-empty line of the piece (without its line feed).
  void feed(std::string_view piece, const std::function<void(std::string_view)>& line);
  // The unterminated tail at the end of the stream, when there is one.
  void finish(const std::function<void(std::string_view)>& line);

 private:
  std::string carry_;
  bool overlong_ = false;  // dropping bytes up to the next line feed
};

// Limits of one pull: the whole exchange, and how long it may receive nothing at all before it fails.
struct PullLimits {
  std::chrono::seconds total{3600};
  std::chrono::seconds stall{300};
};

// The pull of one model inside a run: POST "/api/pull" with a streamed progress body. Each progress line updates
// `current`; a line with a string "error" fails the pull, and a pull succeeds only when the stream ends after a
// line whose status is exactly "success". The cancel flag (and the process's exit) ends it within about a second,
// even while the server sends nothing.
[[nodiscard]] DownloadResult<void> pull_model(ModelDownloader& downloader, std::string_view base_url,
                                              const std::string& id,
                                              const tavrin::http::HttpClient& client = tavrin::http::default_client(),
                                              const PullLimits& limits = {});

// Marks the run stopped by a cancel: not active, `current` (when present) cancelled; everything else kept.
void mark_download_cancelled(ModelDownloader& downloader);

// How the run relates to other users of the model server.
struct RunOptions {
  enum class Cancel { ClearAtStart, KeepCallers };
  // KeepCallers: the caller cleared the flag when it reported the run started (begin_run).
  Cancel cancel = Cancel::ClearAtStart;
  // Background: ends with Cancelled, before the next model, once the page has started a run. Foreground: waits
  // for a background pull of the same model to end, and counts it as installed when it brought the model.
  enum class Turn { None, Background, Foreground };
  Turn turn = Turn::None;
  PullTurns* turns = nullptr;
  PullLimits limits;
};

// One run: lists what the server holds, pulls the rest one after another, and answers the requested ids now present
// (the installed ones first, in request order, then the pulled ones in pull order).
[[nodiscard]] DownloadResult<std::vector<std::string>> download_models(
    ModelDownloader& downloader, std::string_view base_url, const std::vector<std::string>& ids,
    const tavrin::http::HttpClient& client = tavrin::http::default_client(), const RunOptions& options = {});

}  // namespace dormiq
