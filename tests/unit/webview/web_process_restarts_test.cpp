#include "webview/web_process_restarts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::webview {
namespace {

using Action = WebProcessRestarts::Action;
using std::chrono::seconds;

TEST(WebProcessRestartsTest, GivesUpOnTheThirdEndWithinAMinuteAndThenStartsOver) {
  struct Case {
    std::string name;
    std::vector<int> ends_at_s;  // seconds after a fixed start
    std::vector<Action> expected;
  };
  const auto R = Action::Reload;
  const auto G = Action::GiveUp;
  const std::vector<Case> cases = {
      {"one end", {0}, {R}},
      {"three quick ends", {0, 1, 2}, {R, R, G}},
      {"the third just inside the minute", {0, 30, 59}, {R, R, G}},
      {"the first has left the minute by the third", {0, 30, 60}, {R, R, R}},
      {"ends spread out never give up", {0, 40, 80, 120, 160}, {R, R, R, R, R}},
      {"after giving up, the count starts over", {0, 1, 2, 3, 4, 5}, {R, R, G, R, R, G}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebProcessRestarts restarts;
    const auto start = WebProcessRestarts::Clock::time_point{} + std::chrono::hours(1);
    std::vector<Action> got;
    for (int at : c.ends_at_s) got.push_back(restarts.ended(start + seconds(at)));
    EXPECT_EQ(got, c.expected);
  }
}

TEST(WebProcessRestartsTest, TheProblemPageIsTheFirstPageToldWhy) {
  struct Case {
    std::string first_page;
    WebProcessEnd why;
    std::string expected;
  };
  for (const Case& c : {
           Case{"tavrin://localhost/index.html", WebProcessEnd::Crashed,
                "tavrin://localhost/index.html?webprocess=crashed"},
           Case{"tavrin://localhost/index.html", WebProcessEnd::ExceededMemoryLimit,
                "tavrin://localhost/index.html?webprocess=memory"},
           // The page reads only this one key: whatever the first page's address carried is left off.
           Case{"tavrin://localhost/index.html?handover=5#top", WebProcessEnd::Crashed,
                "tavrin://localhost/index.html?webprocess=crashed"},
       }) {
    SCOPED_TRACE(c.first_page);
    EXPECT_EQ(web_process_problem_url(c.first_page, c.why), c.expected);
  }
}

}  // namespace
}  // namespace tavrin::webview
