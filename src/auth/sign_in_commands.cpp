/*
 * Runs a social sign-in on the blocking runner and replies with whatever begin_social_login
 * returns. The refresh services supply the sign-in's HTTP client and session store.
 */
#include "auth/sign_in_commands.h"

#include "auth/social_login.h"
#include "platform/browser.h"

namespace tavrin::auth {

void begin_social_login_command(const SessionServices& services, std::optional<std::string> connection,
                                std::optional<std::string> login_hint, ReplyFn reply) {
  services.blocking([refresh = services.refresh, connection = std::move(connection),
                     login_hint = std::move(login_hint), reply = std::move(reply)] {
    SocialLoginServices sign_in;
    // The lambda's copy of refresh holds the shared pointers, so these raw pointers stay valid
    // while the sign-in runs.
    sign_in.http = refresh.http.get();
    sign_in.sessions = refresh.store.get();
    sign_in.open_browser = [](const std::string& url) { return platform::launch_browser(url, kLauncherGrace); };
    reply(begin_social_login(sign_in, connection, login_hint));
  });
}

}  // namespace tavrin::auth
