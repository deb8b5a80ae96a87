/*
 * Pulls models from the model server one after another and keeps a status record the page reads as
 * JSON. download_models lists what the server holds, queues the rest and calls pull_model for
 * each; pull_model posts to "/api/pull", cuts the streamed body into lines with LineCarry and
 * writes each progress line into the record through ModelDownloader::update. PullTurns coordinates
 * the background convergence run with page runs: a background run claims each model, and
 * BackgroundClaim releases it, while a foreground run waits out a background pull of the same id
 * and lists again when any background pull has ended. The cancel flag is checked before each
 * model, in every received piece, and by the HTTP client's own poll.
 */
#include "dormiq-core/model_manager/download/downloader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "common/json_write.h"
#include "dormiq-core/model_manager/installed_models.h"

namespace dormiq {
namespace http = tavrin::http;

namespace {

// Bounds each wait in wait_for_background, so `stop` is asked even when no release ever notifies.
constexpr auto kTurnPoll = std::chrono::milliseconds(100);
constexpr std::string_view kSuccessStatus = "success";

std::string trimmed_base(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url);
}

void erase_all(std::vector<std::string>& list, const std::string& id) { std::erase(list, id); }

// A member that is a non-negative integer fitting 64 bits; 0 otherwise (negative, fractional, text, absent).
std::uint64_t count_member(const nlohmann::json& line, const char* key) {
  auto it = line.find(key);
  if (it == line.end()) return 0;
  // Tested first because values above the int64 maximum are held only as unsigned.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto value = it->get<std::int64_t>();
    return value >= 0 ? static_cast<std::uint64_t>(value) : 0;
  }
  return 0;
}

// JSON has no NaN or infinity, so those are written as null. to_chars gives "25" for 25.0f, and
// ".0" is then appended to keep it reading as a float; "1e+20" already has an exponent and is left
// unchanged.
void append_percent(std::string& out, float percent) {
  if (!std::isfinite(percent)) {
    out += "null";
    return;
  }
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, percent);
  (void)ec;  // 64 bytes always hold a float
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  out += text;
  if (text.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

void append_string_list(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    tavrin::append_json_string(out, list[i]);
  }
  out += ']';
}

void append_progress(std::string& out, const DownloadProgress& p) {
  out += "{\"model_id\":";
  tavrin::append_json_string(out, p.model_id);
  out += ",\"status\":";
  tavrin::append_json_string(out, download_status_word(p.status));
  out += ",\"completed\":" + std::to_string(p.completed);
  out += ",\"total\":" + std::to_string(p.total);
  out += ",\"percent\":";
  append_percent(out, p.percent);
  out += ",\"message\":";
  tavrin::append_json_string(out, p.message);
  out += '}';
}

}  // namespace

std::string_view download_status_word(DownloadStatus status) {
  switch (status) {
    case DownloadStatus::idle:
      return "idle";
    case DownloadStatus::pending:
      return "pending";
    case DownloadStatus::downloading:
      return "downloading";
    case DownloadStatus::complete:
      return "complete";
    case DownloadStatus::failed:
      return "failed";
    case DownloadStatus::cancelled:
      return "cancelled";
  }
  // Reached only for a value outside the enumerators.
  return "idle";
}

std::string DownloadError::display() const {
  switch (kind) {
    case Kind::Cancelled:
      return "download cancelled";
    case Kind::Pull:
      return "ollama pull failed: " + detail;
    case Kind::Http:
      return "http error: " + detail;
  }
  return detail;
}

// The foreground flag is never reset, so once the page has started a run every later claim is
// refused. A successful claim replaces any id held before.
bool PullTurns::claim_background(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (foreground_started_) return false;
  background_id_ = id;
  return true;
}

// The counter moves only when a claim was held, so a second release leaves it unchanged. Waiters
// are notified after the lock is dropped.
void PullTurns::release_background() {
  {
    std::lock_guard lock(mutex_);
    if (!background_id_) return;
    background_id_.reset();
    ++background_ended_;
  }
  changed_.notify_all();
}

void PullTurns::foreground_started() {
  std::lock_guard lock(mutex_);
  foreground_started_ = true;
}

bool PullTurns::foreground_has_started() const {
  std::lock_guard lock(mutex_);
  return foreground_started_;
}

std::uint64_t PullTurns::background_pulls_ended() const {
  std::lock_guard lock(mutex_);
  return background_ended_;
}

// Returns true at once when no pull or a pull of another id is running. `stop` is called while the
// lock is held, so it must not touch this object.
bool PullTurns::wait_for_background(const std::string& id, const std::function<bool()>& stop) {
  std::unique_lock lock(mutex_);
  while (background_id_ == id) {
    if (stop()) return false;
    changed_.wait_for(lock, kTurnPoll);
  }
  return true;
}

// latest_run_ is pre-incremented, so the first run id is 1 and 0 is never handed out.
std::optional<ModelDownloader::RunId> ModelDownloader::begin_run(const std::vector<std::string>& queue) {
  std::lock_guard lock(mutex_);
  if (status_.active) return std::nullopt;
  status_.active = true;
  status_.current.reset();
  status_.completed.clear();
  status_.failed.clear();
  status_.queue = queue;
  cancel_->store(false);
  return ++latest_run_;
}

std::shared_ptr<ModelDownloader> new_model_downloader() { return std::make_shared<ModelDownloader>(); }
void request_download_cancel(ModelDownloader& downloader) { downloader.request_cancel(); }
void clear_download_cancel(ModelDownloader& downloader) { downloader.clear_cancel(); }

std::vector<std::string> select_models_not_installed(const std::vector<std::string>& ids,
                                                     const std::vector<std::string>& installed) {
  std::vector<std::string> out;
  for (const auto& id : ids)
    if (!is_model_installed(installed, id)) out.push_back(id);
  return out;
}

std::vector<std::string> select_models_installed(const std::vector<std::string>& ids,
                                                 const std::vector<std::string>& installed) {
  std::vector<std::string> out;
  for (const auto& id : ids)
    if (is_model_installed(installed, id)) out.push_back(id);
  return out;
}

// Keys are written in the record's field order, and each list is written as given.
std::string download_status_json(const DownloadQueueStatus& status) {
  std::string out = "{\"active\":";
  out += status.active ? "true" : "false";
  out += ",\"current\":";
  if (status.current) {
    append_progress(out, *status.current);
  } else {
    out += "null";
  }
  out += ",\"completed\":";
  append_string_list(out, status.completed);
  out += ",\"failed\":";
  append_string_list(out, status.failed);
  out += ",\"queue\":";
  append_string_list(out, status.queue);
  out += '}';
  return out;
}

// Trace: the pieces "ab" and "c\nd\n" carry "ab", then join "c" to it and report "abc", then
// report "d". Once a carried line exceeds kMaxLine, the carry is dropped and every byte up to the
// next line feed is skipped.
void LineCarry::feed(std::string_view piece, const std::function<void(std::string_view)>& line) {
  while (!piece.empty()) {
    const auto feed_at = piece.find('\n');
    const std::string_view part = piece.substr(0, feed_at);
    if (feed_at == std::string_view::npos) {
      if (overlong_) return;
      if (carry_.size() + part.size() > kMaxLine) {
        carry_.clear();
        overlong_ = true;
        return;
      }
      carry_ += part;
      return;
    }
    // The line and its feed are consumed before deciding its fate, so the loop always moves
    // forward.
    piece.remove_prefix(feed_at + 1);
    if (overlong_) {
      // The line feed that ends an overlong line resumes normal splitting; the dropped line itself
      // is never reported.
      overlong_ = false;
      continue;
    }
    if (carry_.empty()) {
      // The bound holds for a line that arrives in one piece as well, so what gets through never depends on
      // how the body was cut.
      if (!part.empty() && part.size() <= kMaxLine) line(part);
    } else {
      // A carried line that grows too long only at its last part is also dropped whole, and the
      // carry is cleared either way.
      if (carry_.size() + part.size() <= kMaxLine) {
        carry_ += part;
        line(carry_);
      }
      carry_.clear();
    }
  }
}

// An overlong tail is not reported. State is reset so the object could serve another stream.
void LineCarry::finish(const std::function<void(std::string_view)>& line) {
  if (!overlong_ && !carry_.empty()) line(carry_);
  carry_.clear();
  overlong_ = false;
}

DownloadResult<void> pull_model(ModelDownloader& downloader, std::string_view base_url, const std::string& id,
                                const http::HttpClient& client, const PullLimits& limits) {
  downloader.update([&](DownloadQueueStatus& s) {
    s.current = DownloadProgress{id, DownloadStatus::downloading, 0, 0, 0.0f, "starting pull"};
  });

  // Once set, later lines are ignored and the piece callback stops the stream.
  std::optional<DownloadError> failure;
  bool success_seen = false;
  LineCarry lines;
  auto on_line = [&](std::string_view text) {
    if (failure) return;
    auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_object()) return;
    // The server reports a failed pull inside its 200 stream.
    if (auto error = value.find("error"); error != value.end() && error->is_string()) {
      failure = DownloadError::pull(error->get<std::string>());
      return;
    }
    auto status = value.find("status");
    std::string message = status != value.end() && status->is_string() ? status->get<std::string>() : std::string();
    const std::uint64_t completed = count_member(value, "completed");
    const std::uint64_t total = count_member(value, "total");
    const float percent =
        total == 0 ? 0.0f : static_cast<float>(static_cast<double>(completed) / static_cast<double>(total) * 100.0);
    // The bar shows any status that mentions success as complete, but only the exact word is the server saying
    // the pull worked: "unsuccessful: disk full" is a failure.
    const bool complete = message.find(kSuccessStatus) != std::string::npos;
    success_seen = success_seen || message == kSuccessStatus;
    DownloadProgress progress{id,        complete ? DownloadStatus::complete : DownloadStatus::downloading,
                              completed, total,
                              percent,   std::move(message)};
    // Runs under the record's lock and moves the progress in without copying the message.
    downloader.update([&](DownloadQueueStatus& s) { s.current = std::move(progress); });
  };

  http::Request request =
      http::post_json(trimmed_base(base_url) + "/api/pull",
                      tavrin::write_json(nlohmann::ordered_json{{"name", id}, {"stream", true}}), limits.total);
  // Asked by the client about once a second even while the server is silent, so a cancel never waits for a piece.
  request.cancelled = [&downloader] { return downloader.cancel_requested(); };
  request.stall_limit = limits.stall;
  bool cancelled = false;
  // A non-2xx status stops the body at once; the status is judged after send returns.
  request.stream =
      http::Stream{[](int status) { return http::is_success(status) ? http::Flow::Continue : http::Flow::Stop; },
                   [&](std::string_view piece) {
                     // Recorded locally because a transfer stopped here can still come back
                     // looking like a success.
                     if (downloader.cancel_requested()) {
                       cancelled = true;
                       return http::Flow::Stop;
                     }
                     lines.feed(piece, on_line);
                     return failure ? http::Flow::Stop : http::Flow::Continue;
                   }};

  auto answer = client.send(request);
  // A transport failure of the client is reported as an Http error, ahead of any cancel check.
  if (!answer) return std::unexpected(DownloadError::http(answer.error()));
  // A transfer ended by the cancel flag or by the exit may not even have a status yet.
  if (cancelled || (answer->stopped && (downloader.cancel_requested() || http::exiting())))
    return std::unexpected(DownloadError::cancelled());
  // Checked after the cancel test, so a cancelled pull with an odd status still reports Cancelled.
  if (!http::is_success(answer->status))
    return std::unexpected(DownloadError::pull("status " + http::status_text(answer->status)));
  // The unterminated tail may hold the final error or the success line, so it is fed only when no
  // error has been seen yet and the failure is checked again afterwards.
  if (!failure) lines.finish(on_line);
  if (failure) return std::unexpected(*failure);
  if (!success_seen) return std::unexpected(DownloadError::pull("the stream ended without a success status"));

  // Clears the server's last byte counts and shows a full bar.
  downloader.update([&](DownloadQueueStatus& s) {
    s.current = DownloadProgress{id, DownloadStatus::complete, 0, 0, 100.0f, "success"};
  });
  return {};
}

void mark_download_cancelled(ModelDownloader& downloader) {
  downloader.update([](DownloadQueueStatus& s) {
    s.active = false;
    // The queue, completed and failed lists are left as they were.
    if (s.current) s.current->status = DownloadStatus::cancelled;
  });
}

namespace {

// Releases a background claim on every way out of a pull.
class BackgroundClaim {
 public:
  // Constructed only after claim_background has answered true, so its destructor never releases a
  // claim that was refused.
  explicit BackgroundClaim(PullTurns& turns) : turns_(turns) {}
  ~BackgroundClaim() { turns_.release_background(); }
  BackgroundClaim(const BackgroundClaim&) = delete;
  BackgroundClaim& operator=(const BackgroundClaim&) = delete;

 private:
  PullTurns& turns_;
};

}  // namespace

DownloadResult<std::vector<std::string>> download_models(ModelDownloader& downloader, std::string_view base_url,
                                                         const std::vector<std::string>& ids,
                                                         const http::HttpClient& client, const RunOptions& options) {
  // Nothing is listed and the record is left untouched.
  if (ids.empty()) return std::vector<std::string>{};
  if (options.cancel == RunOptions::Cancel::ClearAtStart) clear_download_cancel(downloader);
  // Turn None ignores any `turns` pointer, and a null pointer disables coordination for the other
  // turns as well.
  PullTurns* turns = options.turn == RunOptions::Turn::None ? nullptr : options.turns;
  // Read before the list, so a background pull that ends while it is read makes the run list again.
  std::uint64_t installed_as_of = turns ? turns->background_pulls_ended() : 0;
  // A server that cannot list is taken to hold nothing; its pulls then report the real failure.
  std::vector<std::string> installed = list_installed_models(base_url, client).value_or(std::vector<std::string>{});
  const std::vector<std::string> queue = select_models_not_installed(ids, installed);
  // When everything is installed, `ids` is returned as given, repeats included, and the record is
  // left untouched.
  if (queue.empty()) return ids;

  // Resets the record like begin_run does, but leaves the cancel flag alone.
  downloader.update([&](DownloadQueueStatus& s) {
    s.active = true;
    s.queue = queue;
    s.completed.clear();
    s.failed.clear();
    s.current.reset();
  });
  // The result starts with the installed ids in request order; pulled ids follow in pull order.
  std::vector<std::string> result = select_models_installed(ids, installed);
  auto stop = [&downloader] { return downloader.cancel_requested() || http::exiting(); };
  // erase_all removes every copy of the id, so an id queued twice leaves the queue on its first
  // success.
  auto record_done = [&](const std::string& id) {
    result.push_back(id);
    downloader.update([&](DownloadQueueStatus& s) {
      s.completed.push_back(id);
      erase_all(s.queue, id);
    });
  };
  for (const auto& id : queue) {
    if (downloader.cancel_requested()) {
      mark_download_cancelled(downloader);
      return std::unexpected(DownloadError::cancelled());
    }
    // Destroyed at the end of each iteration or on any return, so the claim is released before the
    // next model is claimed.
    std::optional<BackgroundClaim> claim;
    if (turns && options.turn == RunOptions::Turn::Background) {
      if (!turns->claim_background(id)) {
        mark_download_cancelled(downloader);
        return std::unexpected(DownloadError::cancelled());
      }
      claim.emplace(*turns);
    }
    if (turns && options.turn == RunOptions::Turn::Foreground) {
      // `stop` answering true first means cancel or process exit, reported as Cancelled.
      if (!turns->wait_for_background(id, stop)) {
        mark_download_cancelled(downloader);
        return std::unexpected(DownloadError::cancelled());
      }
      // Convergence may have brought this model since the list was read.
      if (const auto ended = turns->background_pulls_ended(); ended != installed_as_of) {
        installed_as_of = ended;
        // A failed relist keeps the older list.
        if (auto fresh = list_installed_models(base_url, client)) installed = std::move(*fresh);
      }
      if (is_model_installed(installed, id)) {
        record_done(id);
        continue;
      }
    }
    auto pulled = pull_model(downloader, base_url, id, client, options.limits);
    if (pulled) {
      record_done(id);
      continue;
    }
    // A cancelled pull keeps `completed` and `queue` as they stand.
    if (pulled.error().kind == DownloadError::Kind::Cancelled) {
      mark_download_cancelled(downloader);
      return std::unexpected(pulled.error());
    }
    // Any other failure ends the whole run: the failed id moves from the queue to `failed`, and
    // the models after it stay listed in the queue.
    const std::string text = pulled.error().display();
    downloader.update([&](DownloadQueueStatus& s) {
      s.failed.push_back(id);
      erase_all(s.queue, id);
      s.active = false;
      s.current = DownloadProgress{id, DownloadStatus::failed, 0, 0, 0.0f, text};
    });
    return std::unexpected(pulled.error());
  }
  // On success `completed` is kept for the page while `current` is cleared.
  downloader.update([](DownloadQueueStatus& s) {
    s.active = false;
    s.current.reset();
  });
  return result;
}

}  // namespace dormiq
