#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/session_commands.h"
#include "commands/command_table.h"

namespace tavrin::auth {

// Runs the whole sign-in as a blocking job (it waits up to five minutes for the browser) and replies the
// compact session or the error text.
void begin_social_login_command(const SessionServices& services, std::optional<std::string> connection,
                                std::optional<std::string> login_hint, ReplyFn reply);

// begin_social_login: asynchronous; "connection" and "loginHint" are optional texts (missing or null: absent).
template <class Context>
std::vector<CommandSpec<Context>> sign_in_commands(std::shared_ptr<const SessionServices> services) {
  return {
      {"begin_social_login", RunOn::Async,
       [services](const Context&, const CommandArgs& args, ReplyFn reply) {
         auto connection = args.optional_text("connection");
         if (!connection) return reply(std::unexpected(connection.error()));
         auto login_hint = args.optional_text("loginHint");
         if (!login_hint) return reply(std::unexpected(login_hint.error()));
         begin_social_login_command(*services, std::move(*connection), std::move(*login_hint), std::move(reply));
       }},
  };
}

}  // namespace tavrin::auth
