#pragma once

#include <memory>
#include <vector>

#include "auth/refresh.h"
#include "commands/command_table.h"

namespace tavrin::auth {

// Everything the session commands and the refresh loop share, made once by the application assembly.
struct SessionServices {
  RefreshServices refresh;  // its store and reader serve get_login_state and logout too
  BlockingRunner blocking;
  std::function<AuthConfig()> auth_config = load_auth_config;
};

[[nodiscard]] std::shared_ptr<SessionServices> system_session_services();

// The bodies, each replying once. get_login_state only hands its caller to the budgeted reader, which answers
// from its own threads, so it runs inline: a trip through the task pool would only add to every reply.
// refresh_session runs as a blocking job, so a hung credential store or a slow identity service never holds a
// task-pool thread.
void get_login_state(const SessionServices& services, ReplyFn reply);
void refresh_session(const SessionServices& services, ReplyFn reply);
[[nodiscard]] Reply logout(const SessionServices& services);

// refresh_session runs as an asynchronous task; get_login_state and logout are dispatched inline.
template <class Context>
std::vector<CommandSpec<Context>> session_commands(std::shared_ptr<const SessionServices> services) {
  return {
      {"get_login_state", RunOn::Inline,
       [services](const Context&, const CommandArgs&, ReplyFn reply) { get_login_state(*services, std::move(reply)); }},
      {"logout", RunOn::Inline,
       [services](const Context&, const CommandArgs&, ReplyFn reply) { reply(logout(*services)); }},
      {"refresh_session", RunOn::Async,
       [services](const Context&, const CommandArgs&, ReplyFn reply) { refresh_session(*services, std::move(reply)); }},
  };
}

}  // namespace tavrin::auth
