#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace tavrin::webview {

// Why the web process that drew the window ended (an end the shell asked for is not one of these).
enum class WebProcessEnd { Crashed, ExceededMemoryLimit };

// The reason as the log says it.
[[nodiscard]] std::string_view web_process_end_text(WebProcessEnd why);

// A web process that ended is replaced by loading the first page again. One that keeps dying would reload without
// end, so after `limit` ends within `period` the window stops and says why instead, and keeps to that until the
// user asks for the page again.
class WebProcessRestarts {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Action {
    Reload,      // load the first page again
    GiveUp,      // the limit is reached: show why instead
    ShowWhyAgain,  // ended again after giving up: show why once more, nothing else
  };

  explicit WebProcessRestarts(std::size_t limit = 3, Clock::duration period = std::chrono::seconds(60))
      : limit_(limit), period_(period) {}

  // Counts an end at `now`. Once it has given up, every end shows why again, however long after.
  [[nodiscard]] Action ended(Clock::time_point now);
  // The user asked for the page again after it gave up (the problem screen's "Try again"): the count starts over.
  // Nothing before it has given up.
  void asked_again();
  bool given_up() const { return given_up_; }

  std::size_t limit() const { return limit_; }
  Clock::duration period() const { return period_; }

 private:
  std::size_t limit_;
  Clock::duration period_;
  std::deque<Clock::time_point> recent_;
  bool given_up_ = false;
};

// The first page's query key that makes it show why the window's web process kept ending.
inline constexpr std::string_view kWebProcessKey = "webprocess";

// `first_page` told that its web process kept ending, and why: "<first_page>?webprocess=crashed" or "=memory".
[[nodiscard]] std::string web_process_problem_url(std::string_view first_page, WebProcessEnd why);
// Whether `url` is such a page: the problem screen, not a page the user asked for.
[[nodiscard]] bool is_web_process_problem_url(std::string_view url);

}  // namespace tavrin::webview
