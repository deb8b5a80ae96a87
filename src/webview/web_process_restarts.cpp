#include "webview/web_process_restarts.h"

namespace tavrin::webview {

std::string_view web_process_end_text(WebProcessEnd why) {
  return why == WebProcessEnd::ExceededMemoryLimit ? "exceeded its memory limit" : "crashed";
}

WebProcessRestarts::Action WebProcessRestarts::ended(Clock::time_point now) {
  // A process that dies at every start would otherwise flicker between the problem screen and the page.
  if (given_up_) return Action::ShowWhyAgain;
  while (!recent_.empty() && now - recent_.front() >= period_) recent_.pop_front();
  recent_.push_back(now);
  if (recent_.size() < limit_) return Action::Reload;
  recent_.clear();
  given_up_ = true;
  return Action::GiveUp;
}

void WebProcessRestarts::asked_again() {
  // Before giving up, the pages the window goes through (the first page handing over) count no end away.
  if (!given_up_) return;
  recent_.clear();
  given_up_ = false;
}

std::string web_process_problem_url(std::string_view first_page, WebProcessEnd why) {
  std::string url(first_page.substr(0, first_page.find_first_of("?#")));
  url += '?';
  url += kWebProcessKey;
  url += why == WebProcessEnd::ExceededMemoryLimit ? "=memory" : "=crashed";
  return url;
}

bool is_web_process_problem_url(std::string_view url) {
  const size_t query = url.find('?');
  if (query == std::string_view::npos) return false;
  std::string_view rest = url.substr(query + 1);
  rest = rest.substr(0, rest.find('#'));
  return rest.starts_with(kWebProcessKey) && rest.size() > kWebProcessKey.size() && rest[kWebProcessKey.size()] == '=';
}

}  // namespace tavrin::webview
