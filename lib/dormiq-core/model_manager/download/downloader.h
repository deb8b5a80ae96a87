#pragma once

#include <atomic>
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

// A download manager: a cancel flag and the status record, shared by reference between the runs that use it and
// the commands that watch it. The status lock is held only to copy or assign, never across network waits.
class ModelDownloader {
 public:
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

 private:
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  mutable std::mutex mutex_;
  DownloadQueueStatus status_;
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

// The pull of one model inside a run: POST "/api/pull" with a streamed progress body and a 3600-second limit on the
// whole exchange. Each progress line updates `current`; a line with a string "error" fails the pull, and a pull
// succeeds only when the stream ends after a success status.
[[nodiscard]] DownloadResult<void> pull_model(ModelDownloader& downloader, std::string_view base_url,
                                              const std::string& id,
                                              const tavrin::http::HttpClient& client = tavrin::http::default_client());

// Marks the run stopped by a cancel: not active, `current` (when present) cancelled; everything else kept.
void mark_download_cancelled(ModelDownloader& downloader);

// One run: lists what the server holds, pulls the rest one after another, and answers the requested ids now present
// (the installed ones first, in request order, then the pulled ones in pull order).
[[nodiscard]] DownloadResult<std::vector<std::string>> download_models(
    ModelDownloader& downloader, std::string_view base_url, const std::vector<std::string>& ids,
    const tavrin::http::HttpClient& client = tavrin::http::default_client());

}  // namespace dormiq
