#include "webview/web_process_restarts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::webview {
namespace {

using Action = WebProcessRestarts::Action;
using std::chrono::seconds;

// Steps of a case: an end at that many seconds after a fixed start, or kAsk for the user's "Try again".
constexpr int kAsk = -1;

TEST(WebProcessRestartsTest, GivesUpOnTheThirdEndWithinAMinuteUntilTheUserAsksAgain) {
  struct Case {
    std::string name;
    std::vector<int> steps;
    std::vector<Action> expected;  // one per end
  };
  const auto R = Action::Reload;
  const auto G = Action::GiveUp;
  const auto W = Action::ShowWhyAgain;
  const std::vector<Case> cases = {
      {"one end", {0}, {R}},
      {"three quick ends", {0, 1, 2}, {R, R, G}},
      {"the third just inside the minute", {0, 30, 59}, {R, R, G}},
      {"the first has left the minute by the third", {0, 30, 60}, {R, R, R}},
      {"ends spread out never give up", {0, 40, 80, 120, 160}, {R, R, R, R, R}},
      // A process that dies at every start must not bring the page back two times in three.
      {"after giving up, every end shows why again", {0, 1, 2, 3, 4, 5}, {R, R, G, W, W, W}},
      {"however long after", {0, 1, 2, 3600}, {R, R, G, W}},
      {"asking again starts the count over", {0, 1, 2, 3, kAsk, 4, 5, 6, 7}, {R, R, G, W, R, R, G, W}},
      {"asking again before giving up changes nothing", {0, 1, kAsk, 2}, {R, R, G}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebProcessRestarts restarts;
    const auto start = WebProcessRestarts::Clock::time_point{} + std::chrono::hours(1);
    std::vector<Action> got;
    for (int step : c.steps) {
      if (step == kAsk) {
        restarts.asked_again();
      } else {
        got.push_back(restarts.ended(start + seconds(step)));
      }
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(restarts.given_up(), got.back() != R);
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
    EXPECT_TRUE(is_web_process_problem_url(c.expected));
  }
  // What "Try again" and the hand-over load are pages the user asked for.
  for (const char* asked : {"tavrin://localhost/index.html", "tavrin://localhost/index.html?handover=5",
                            "tavrin://localhost/index.html#webprocess=crashed", "http://127.0.0.1:8901/",
                            "tavrin://localhost/index.html?webprocessx=crashed"}) {
    SCOPED_TRACE(asked);
    EXPECT_FALSE(is_web_process_problem_url(asked));
  }
}

}  // namespace
}  // namespace tavrin::webview
