#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webview/webview.h"

namespace tavrin::testing {

// Recording doubles of the webview layer: what was asked of them is kept for the test to read, and what they report
// (URL, monitor, inner size) is set by the test.

class FakeWebview final : public webview::Webview {
 public:
  explicit FakeWebview(std::string window_label, std::string url = {})
      : window_label_(std::move(window_label)), url_(std::move(url)) {}

  std::string window_label() const override { return window_label_; }
  std::string current_url() const override { return url_; }
  void eval_script(const std::string& script) override { scripts.push_back(script); }
  void set_zoom(double factor) override {
    zoom_calls.push_back(factor);
    zoom_ = factor;
  }
  double zoom() const override { return zoom_; }
  void navigate(const std::string& url) override {
    navigations.push_back(url);
    url_ = url;
  }

  void set_url(std::string url) { url_ = std::move(url); }

  std::vector<std::string> scripts;
  std::vector<double> zoom_calls;
  std::vector<std::string> navigations;

 private:
  std::string window_label_;
  std::string url_;
  double zoom_ = 1.0;
};

class FakeWindow final : public webview::Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}

  std::string label() const override { return label_; }
  std::optional<webview::MonitorInfo> current_monitor() const override { return monitor; }
  webview::PhysicalSize inner_size() const override { return inner; }
  void set_size(double width, double height) override { set_size_calls.push_back({width, height}); }
  void center() override { ++center_calls; }

  std::optional<webview::MonitorInfo> monitor;
  webview::PhysicalSize inner;

  struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
  };
  std::vector<Size> set_size_calls;
  int center_calls = 0;

 private:
  std::string label_;
};

class FakeApp final : public webview::App {
 public:
  // Adds a window and, unless told otherwise, its web view.
  FakeWindow& add_window(const std::string& label, bool with_webview = true);
  FakeWebview& add_webview(const std::string& window_label, std::string url = {});

  FakeWindow* find_window(std::string_view label);
  // The first web view of the window; null when it has none.
  FakeWebview* webview_of(std::string_view window_label);

  webview::Window* window(std::string_view label) override { return find_window(label); }
  std::vector<webview::Webview*> webviews() override;
  void emit_all(const std::string& event, const nlohmann::json& payload) override {
    emitted.push_back({event, payload});
  }
  // Runs the work at once on the calling thread, or, with defer_main_work set, queues it for run_main_work().
  void run_on_main(std::function<void()> work) override;
  // Runs queued work (and any work it queues) until none is left; returns how many ran.
  int run_main_work();

  struct Emitted {
    std::string event;
    nlohmann::json payload;
  };
  std::vector<Emitted> emitted;
  bool defer_main_work = false;

 private:
  std::vector<std::unique_ptr<FakeWindow>> windows_;
  std::vector<std::unique_ptr<FakeWebview>> webviews_;
  std::vector<std::function<void()>> queued_;
};

}  // namespace tavrin::testing
