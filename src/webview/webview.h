#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::webview {

// One web view of the application. Every method must be called on the GTK main thread (the thread that
// delivers page calls and page-load events); other threads post work through App::run_on_main.
class Webview {
 public:
  virtual ~Webview() = default;
  // The label of the window that holds it ("main").
  virtual std::string window_label() const = 0;
  // The page's current URL; empty before the first load.
  virtual std::string current_url() const = 0;
  virtual void eval_script(const std::string& script) = 0;
  // Page zoom factor, 1.0 = 100 %.
  virtual void set_zoom(double factor) = 0;
  virtual double zoom() const = 0;
  virtual void navigate(const std::string& url) = 0;
};

struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct MonitorInfo {
  PhysicalSize size;          // physical pixels
  double scale_factor = 1.0;  // physical pixels per logical pixel
};

// A top-level window of the application.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  // The monitor the window is on; absent before it is mapped or when the platform cannot tell.
  virtual std::optional<MonitorInfo> current_monitor() const = 0;
  // The content area in physical pixels.
  virtual PhysicalSize inner_size() const = 0;
  // Logical pixels.
  virtual void set_size(double width, double height) = 0;
  virtual void center() = 0;
};

// The running application: windows, web views, events to pages.
class App {
 public:
  virtual ~App() = default;
  virtual Window* window(std::string_view label) = 0;
  virtual std::vector<Webview*> webviews() = 0;
  // Delivers an event to every listener of every web view (window.__TAVRIN__.event.listen).
  virtual void emit_all(const std::string& event, const nlohmann::json& payload) = 0;
  // Runs `work` on the main thread; safe from any thread.
  virtual void run_on_main(std::function<void()> work) = 0;
};

enum class PageLoadKind { Started, Finished };

struct PageLoadEvent {
  PageLoadKind kind = PageLoadKind::Started;
  std::string url;
};

}  // namespace tavrin::webview
