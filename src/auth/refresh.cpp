#include "auth/refresh.h"

#include <fcntl.h>
#include <pthread.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/json_write.h"
#include "common/log.h"

namespace tavrin::auth {
namespace fs = std::filesystem;
using Json = nlohmann::json;

std::optional<platform::UniqueFd> acquire_refresh_lock(const fs::path& folder, std::chrono::milliseconds budget) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::nullopt;
  // A descriptor of its own: flock locks belong to the open file, so two refreshes of this process exclude each
  // other just as two processes do.
  // Never through a link (a dangling one would have its target created) and never waiting on a FIFO; only a
  // regular file is a lock.
  platform::UniqueFd fd(::open((folder / kRefreshLockFile).c_str(),
                               O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::nullopt;
    if (std::chrono::steady_clock::now() - started >= budget) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool access_token_needs_refresh(std::string_view access_token, int64_t now) {
  const size_t first_dot = access_token.find('.');
  if (first_dot == std::string_view::npos) return true;
  std::string_view payload = access_token.substr(first_dot + 1);
  payload = payload.substr(0, payload.find('.'));
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);

  std::string bytes(payload.size(), '\0');
  size_t length = 0;
  // The unpadded URL-safe variant refuses "=", other alphabets and non-zero bits left in the last character.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), payload.data(), payload.size(),
                        nullptr, &length, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
    return true;
  bytes.resize(length);

  const Json claims = Json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!claims.is_object()) return true;
  auto exp = claims.find("exp");
  if (exp == claims.end()) return true;
  int64_t expires;
  if (exp->is_number_integer() && !exp->is_number_unsigned()) {
    expires = exp->get<int64_t>();
  } else if (exp->is_number_unsigned() && exp->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    expires = static_cast<int64_t>(exp->get<uint64_t>());
  } else {
    return true;
  }
  // A difference beyond 64 bits must not wrap around: its sign alone decides.
  int64_t remaining;
  if (__builtin_sub_overflow(expires, now, &remaining)) return expires < now;
  return remaining < 301;
}

Result<RefreshedTokens> parse_refreshed_tokens(std::string_view body) {
  std::optional<std::string> repeated;
  std::array<bool, 2> seen{};
  auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (depth == 1 && event == Json::parse_event_t::key && !repeated) {
      const auto& key = parsed.get_ref<const std::string&>();
      const int index = key == "access_token" ? 0 : key == "refresh_token" ? 1 : -1;
      if (index >= 0) {
        if (seen[index]) repeated = key;
        seen[index] = true;
      }
    }
    return true;
  };
  const Json value = Json::parse(body.begin(), body.end(), watch, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return error("invalid type, expected struct RefreshedTokens");
  if (repeated) return error("duplicate field `" + *repeated + "`");
  RefreshedTokens tokens;
  auto access = value.find("access_token");
  if (access == value.end()) return error("missing field `access_token`");
  if (!access->is_string()) return error("invalid type, expected a string");
  tokens.access_token = access->get<std::string>();
  auto refresh = value.find("refresh_token");
  if (refresh != value.end() && !refresh->is_null()) {
    if (!refresh->is_string()) return error("invalid type, expected a string");
    tokens.refresh_token = refresh->get<std::string>();
  }
  return tokens;
}

int64_t unix_now_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds > 0 ? seconds : 0;
}

namespace {

// A refresh reply is one small record.
constexpr size_t kRefreshReplyLimit = 1024 * 1024;

Result<int> send_refresh(const AuthConfig& config, const RefreshServices& services, const std::string& refresh_token,
                         std::string* body) {
  std::string json = "{\"refresh_token\":";
  append_json_string(json, refresh_token);
  json += '}';
  auto request = http::post_json(config.identity_url + "/v1/auth/refresh", std::move(json), kRefreshRequestTimeout);
  request.body_limit = kRefreshReplyLimit;
  auto response = services.http->send(request);
  if (!response) return std::unexpected(response.error());
  *body = std::move(response->body);
  return response->status;
}

}  // namespace

Result<RiraveSession> refresh_stored_session(const AuthConfig& config, const RefreshServices& services) {
  // Held until this function returns, on every path; closing the descriptor releases it.
  const auto lock = acquire_refresh_lock(services.store->data_home(), services.lock_budget);

  auto working = services.reader->read();
  if (!working) return error(std::string(kNoSessionToRefresh));
  if (!access_token_needs_refresh(working->access_token, services.now_seconds())) return std::move(*working);

  std::string body;
  int status = TRY(send_refresh(config, services, working->refresh_token, &body));
  if (status == 401) {
    // Another process may have used the same refresh token first and stored the one it got back.
    auto again = services.reader->read();
    if (again && again->refresh_token != working->refresh_token) {
      working = std::move(again);
      status = TRY(send_refresh(config, services, working->refresh_token, &body));
    }
  }
  if (status == 401) {
    (void)services.store->clear();
    return error(std::string(kSessionExpired));
  }
  if (!http::is_success(status)) return error("session refresh failed: HTTP " + std::to_string(status));

  auto tokens = parse_refreshed_tokens(body);
  if (!tokens) return error(std::string(http::kDecodeErrorText));
  working->access_token = std::move(tokens->access_token);
  if (tokens->refresh_token) working->refresh_token = std::move(*tokens->refresh_token);
  // The service has already rotated the tokens: when the credential store refuses them, the copy still carries
  // them and the next load takes them over. Either way the caller learns that the session was not stored.
  TRY_STATUS(services.store->save(*working, OnStoreRefusal::WriteCopy));
  return std::move(*working);
}

std::unique_ptr<SessionRefreshLoop> SessionRefreshLoop::start(RefreshServices services,
                                                              std::chrono::milliseconds period) {
  std::unique_ptr<SessionRefreshLoop> loop(new SessionRefreshLoop());
  loop->thread_ = std::thread([raw = loop.get(), services = std::move(services), period] {
    pthread_setname_np(pthread_self(), "qz-session-refr");
    raw->run(services, period);
  });
  return loop;
}

SessionRefreshLoop::~SessionRefreshLoop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

int SessionRefreshLoop::passes() const {
  std::lock_guard lock(mutex_);
  return passes_;
}

void SessionRefreshLoop::run(RefreshServices services, std::chrono::milliseconds period) {
  const AuthConfig config = load_auth_config();
  for (;;) {
    // Whatever a pass meets (a failed allocation, a library that throws), the loop must live on to the next.
    try {
      // The presence test has no budget: this thread is the loop's own, and waiting here holds up nothing.
      if (services.store->load()) {
        auto refreshed = refresh_stored_session(config, services);
        if (refreshed) {
          log_line("rirave session refreshed");
        } else {
          log_line("session refresh skipped: " + refreshed.error());
        }
      }
    } catch (const std::exception& e) {
      log_line(std::string("session refresh skipped: ") + e.what());
    } catch (...) {
      log_line("session refresh skipped: unknown failure");
    }
    std::unique_lock lock(mutex_);
    ++passes_;
    if (wake_.wait_for(lock, period, [this] { return stopping_; })) return;
  }
}

}  // namespace tavrin::auth
