#include "platform/browser.h"

#include <thread>

#include "platform/child_process.h"

namespace tavrin::platform {

Status open_in_browser(const std::string& url) {
  // Only web links: other schemes could start arbitrary handlers.
  if (!url.starts_with("http://") && !url.starts_with("https://")) return error("not a web link: " + url);
  auto child = ChildProcess::spawn({"xdg-open", {url}, {}, std::nullopt, StdinMode::Null});
  if (!child) return std::unexpected(child.error());
  // xdg-open returns once the browser has the link; reap it without holding up the caller.
  std::thread([child = std::move(*child)]() mutable { (void)child.wait(); }).detach();
  return {};
}

}  // namespace tavrin::platform
