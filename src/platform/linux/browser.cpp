/*
 * Opens web links with xdg-open on Linux. open_in_browser starts the launcher and returns at once.
 * launch_browser polls it for up to a grace period so a quick failure can be reported. Both
 * functions start it with stdin on /dev/null and its process group left running, so the browser it
 * starts survives. A launcher still running is handed to a detached thread that waits for it, so
 * it is always reaped.
 */
#include "platform/browser.h"

#include <thread>

#include "platform/child_process.h"

namespace tavrin::platform {

Status open_in_browser(const std::string& url) {
  // Only web links: other schemes could start arbitrary handlers.
  if (!url.starts_with("http://") && !url.starts_with("https://")) return error("not a web link: " + url);
  auto child = ChildProcess::spawn({"xdg-open", {url}, {}, std::nullopt, StdinMode::Null, GroupAfterExit::Leave});
  if (!child) return std::unexpected(child.error());
  // xdg-open returns once the browser has the link; reap it without holding up the caller.
  std::thread([child = std::move(*child)]() mutable { (void)child.wait(); }).detach();
  return {};
}

Status launch_browser(const std::string& url, std::chrono::milliseconds grace) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) return error("not a web link: " + url);
  auto child = ChildProcess::spawn({"xdg-open", {url}, {}, std::nullopt, StdinMode::Null, GroupAfterExit::Leave});
  if (!child) return std::unexpected(child.error());
  // Polling every 10 ms: with a 500 ms grace, the launcher is checked about fifty times before it
  // counts as started.
  const auto until = std::chrono::steady_clock::now() + grace;
  for (;;) {
    auto status = child->try_wait();
    if (!status) return std::unexpected(status.error());
    if (*status) {
      // The signal is checked first, because a killed child reports an exit code of zero.
      if ((*status)->signal != 0) return error("xdg-open was killed by signal " + std::to_string((*status)->signal));
      if ((*status)->code != 0) return error("xdg-open exited with status " + std::to_string((*status)->code));
      return {};
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The child is still running, so it moves into a detached thread that blocks in wait, and the
  // caller returns at once.
  std::thread([child = std::move(*child)]() mutable { (void)child.wait(); }).detach();
  return {};
}

}  // namespace tavrin::platform
