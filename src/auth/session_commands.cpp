/*
 * Builds the system session services and implements the three session command bodies. All three
 * bodies work through the one SessionStore held in the refresh services. get_login_state reads
 * through the budgeted reader, refresh_session runs the refresh on the blocking runner, and logout
 * clears both copies inline.
 */
#include "auth/session_commands.h"

#include "settings/data_home.h"

namespace tavrin::auth {

std::shared_ptr<SessionServices> system_session_services() {
  auto services = std::make_shared<SessionServices>();
  services->blocking = detached_thread_runner();
  auto store = std::make_shared<const SessionStore>(platform::system_credential_store(), data_home_dir);
  services->refresh.store = store;
  services->refresh.reader = std::make_shared<BudgetedSessionReader>(store, services->blocking);
  // The default client is not owned here, so the no-op deleter keeps the shared pointer from ever
  // deleting it.
  services->refresh.http = std::shared_ptr<const http::HttpClient>(&http::default_client(), [](const auto*) {});
  services->refresh.now_seconds = unix_now_seconds;
  return services;
}

void get_login_state(const SessionServices& services, ReplyFn reply) {
  services.refresh.reader->read_async(
      [reply = std::move(reply)](std::optional<RiraveSession> session) { reply(encode_login_state_reply(std::move(session))); });
}

void refresh_session(const SessionServices& services, ReplyFn reply) {
  services.blocking([refresh = services.refresh, config = services.auth_config(), reply = std::move(reply)] {
    auto refreshed = refresh_stored_session(config, refresh);
    if (!refreshed) return reply(std::unexpected(refreshed.error()));
    reply(encode_session_reply(std::move(*refreshed)));
  });
}

Reply logout(const SessionServices& services) {
  if (auto cleared = services.refresh.store->clear(); !cleared) return std::unexpected(cleared.error());
  // A successful logout replies the same null that get_login_state gives when no session is
  // stored.
  return std::string("null");
}

}  // namespace tavrin::auth
