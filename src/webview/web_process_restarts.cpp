#include "webview/web_process_restarts.h"

namespace tavrin::webview {

std::string_view web_process_end_text(WebProcessEnd why) {
  return why == WebProcessEnd::ExceededMemoryLimit ? "exceeded its memory limit" : "crashed";
}

WebProcessRestarts::Action WebProcessRestarts::ended(Clock::time_point now) {
  while (!recent_.empty() && now - recent_.front() >= period_) recent_.pop_front();
  recent_.push_back(now);
  if (recent_.size() < limit_) return Action::Reload;
  recent_.clear();
  return Action::GiveUp;
}

std::string web_process_problem_url(std::string_view first_page, WebProcessEnd why) {
  std::string url(first_page.substr(0, first_page.find_first_of("?#")));
  url += '?';
  url += kWebProcessKey;
  url += why == WebProcessEnd::ExceededMemoryLimit ? "=memory" : "=crashed";
  return url;
}

}  // namespace tavrin::webview
