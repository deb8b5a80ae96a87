/*
 * Implements FakeApp's lists of windows and web views, which it owns, and its queue of main-thread
 * work. Lookups scan in the order the items were added and return the first match or null.
 */
#include "support/fake_webview.h"

namespace tavrin::testing {

FakeWindow& FakeApp::add_window(const std::string& label, bool with_webview) {
  // Each item lives behind its own unique_ptr, so the returned reference stays valid when the
  // vector grows.
  windows_.push_back(std::make_unique<FakeWindow>(label));
  if (with_webview) add_webview(label);
  return *windows_.back();
}

FakeWebview& FakeApp::add_webview(const std::string& window_label, std::string url) {
  webviews_.push_back(std::make_unique<FakeWebview>(window_label, std::move(url)));
  return *webviews_.back();
}

FakeWindow* FakeApp::find_window(std::string_view label) {
  for (auto& window : windows_)
    if (window->label() == label) return window.get();
  return nullptr;
}

FakeWebview* FakeApp::webview_of(std::string_view window_label) {
  for (auto& view : webviews_)
    if (view->window_label() == window_label) return view.get();
  return nullptr;
}

std::vector<webview::Webview*> FakeApp::webviews() {
  std::vector<webview::Webview*> out;
  for (auto& view : webviews_) out.push_back(view.get());
  return out;
}

void FakeApp::run_on_main(std::function<void()> work) {
  if (defer_main_work) {
    queued_.push_back(std::move(work));
  } else {
    work();
  }
}

int FakeApp::run_main_work() {
  int ran = 0;
  while (!queued_.empty()) {
    // Work that queues more work lands in the emptied queue and runs on the next pass. clear() is
    // needed because a moved-from vector is not guaranteed empty.
    auto batch = std::move(queued_);
    queued_.clear();
    for (auto& work : batch) {
      work();
      ++ran;
    }
  }
  return ran;
}

}  // namespace tavrin::testing
