#include "auth/sign_in_commands.h"

#include <gtest/gtest.h>

#include "support/matchers.h"

namespace tavrin::auth {
namespace {

struct NoContext {};

// The page's arguments are read before any sign-in step: a value of another type never binds a port or opens
// a browser. The blocking runner here records instead of running, so nothing past the reading can happen.
TEST(SignInCommand, RefusesMistypedArgumentsBeforeStarting) {
  auto services = std::make_shared<SessionServices>();
  int jobs = 0;
  services->blocking = [&jobs](std::function<void()>) { ++jobs; };
  std::vector<std::function<void()>> tasks;
  auto table = CommandTable<NoContext>::create(sign_in_commands<NoContext>(services),
                                               [&tasks](std::function<void()> t) { tasks.push_back(std::move(t)); })
                   .value();
  struct Case {
    nlohmann::json args;
    std::string bad_key;  // empty: accepted, the sign-in job is handed to the blocking runner
  };
  const std::vector<Case> cases = {
      {{{"connection", 5}}, "connection"},
      {{{"connection", "email"}, {"loginHint", true}}, "loginHint"},
      {{{"connection", nullptr}, {"loginHint", nullptr}}, ""},
      {nlohmann::json::object(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    std::optional<Reply> reply;
    jobs = 0;
    ASSERT_TRUE(table.invoke("begin_social_login", c.args, {}, [&reply](Reply r) { reply = std::move(r); }));
    ASSERT_EQ(tasks.size(), 1u);  // asynchronous: nothing runs on the caller's thread
    EXPECT_FALSE(reply.has_value());
    tasks.front()();
    tasks.clear();
    if (c.bad_key.empty()) {
      EXPECT_EQ(jobs, 1);
      EXPECT_FALSE(reply.has_value());
    } else {
      EXPECT_EQ(jobs, 0);
      ASSERT_TRUE(reply.has_value());
      ASSERT_FALSE(reply->has_value());
      EXPECT_TRUE(reply->error().starts_with("invalid args `" + c.bad_key + "` for command `begin_social_login`"))
          << reply->error();
    }
  }
}

}  // namespace
}  // namespace tavrin::auth
