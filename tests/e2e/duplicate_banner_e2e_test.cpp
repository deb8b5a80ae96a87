// The page-load hook and the duplicate-copy banner in a real WebKit web view, in this process, under Xvfb: pages
// are served on 127.0.0.1:8901 by the test, the banner's buttons go through the real page bridge, access table and
// command table.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "install_guard/duplicate_banner.h"
#include "install_guard/duplicate_scan.h"
#include "manifest/access_table.h"
#include "manifest/page_policy.h"
#include "settings/zoom_hotkeys.h"
#include "shell/app_assembly.h"
#include "shell/commands.h"
#include "support/fake_webview.h"
#include "support/reuse_address.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "webview/shell_config.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Banner scripts are told apart from other scripts by the page flag `__qzDupBanner`, the same
// global the page reports as `flag`.
bool is_banner_script(const std::string& script) { return script.find("__qzDupBanner") != std::string::npos; }

// A temporary HOME (zoom store, WebKit's caches) for the whole process.
class TempHome {
 public:
  // Each variable points into the one temporary folder, so the zoom store and WebKit's caches land
  // there and not in the real home.
  TempHome()
      : home_("HOME", dir_.path().string()),
        cache_("XDG_CACHE_HOME", (dir_ / "cache").string()),
        data_("XDG_DATA_HOME", (dir_ / "data").string()),
        config_("XDG_CONFIG_HOME", (dir_ / "config").string()) {}
  const testing::TempDir& dir() const { return dir_; }

 private:
  // Declared before the ScopedEnv members on purpose: members are built in declaration order, and
  // the constructor's initialisers read `dir_`.
  testing::TempDir dir_;
  testing::ScopedEnv home_, cache_, data_, config_;
};

TEST(PageLoadHook, BannerStepOnlyOnAFinishedEngineUiLoadAndAlwaysBeforeTheZoom) {
  TempHome home;
  // DUPLICATE_COPIES and DUPLICATE_NOTICE_DISMISSED are process-wide, so the test sets both first:
  // a dismissed notice left over from another test would suppress the banner in every case.
  DUPLICATE_COPIES.replace({{"/Users/me/Downloads/Tavrin.app", false}});
  DUPLICATE_NOTICE_DISMISSED.store(false);
  struct Case {
    const char* name;
    webview::PageLoadKind kind;
    const char* url;
    bool banner;
  };
  const std::vector<Case> cases = {
      {"finished engine UI", webview::PageLoadKind::Finished, "http://127.0.0.1:8901/any/path", true},
      {"started engine UI", webview::PageLoadKind::Started, "http://127.0.0.1:8901/", false},
      {"engine UI by name", webview::PageLoadKind::Finished, "http://localhost:8901/", false},
      {"no explicit port", webview::PageLoadKind::Finished, "http://127.0.0.1/", false},
      {"local app page", webview::PageLoadKind::Finished, "tavrin://localhost/index.html", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake view per case, so `scripts` and `zoom_calls` start empty and hold only this
    // event's effects.
    testing::FakeWebview view("main", c.url);
    on_page_load(view, {c.kind, c.url});
    std::vector<std::string> expected;
    // The expected order is banner first, then the zoom hotkey script, and only on Finished loads;
    // comparing whole vectors also catches an extra or repeated script.
    if (c.banner) expected.push_back(banner_script(banner_items_json(banner_items(DUPLICATE_COPIES.snapshot()))));
    if (c.kind == webview::PageLoadKind::Finished) expected.emplace_back(zoom_hotkey_script());
    EXPECT_EQ(view.scripts, expected);
    EXPECT_EQ(view.zoom_calls.size(), 1u) << "the zoom step runs for every event";
  }
  DUPLICATE_COPIES.replace({});
}

// What the test's pages post back, one JSON object per report.
class Reports {
 public:
  // notify_all wakes every waiter, since each wait looks for its own tag.
  void push(json report) {
    std::lock_guard lock(mutex_);
    reports_.push_back(std::move(report));
    cv_.notify_all();
  }
  // Returns the first queued report with `tag` and removes it, so a later wait for the same tag
  // needs a new report; reports with other tags stay queued. Gives nullopt when the timeout passes
  // first.
  std::optional<json> wait(const std::string& tag, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    std::optional<json> found;
    cv_.wait_for(lock, timeout, [&] {
      for (auto it = reports_.begin(); it != reports_.end(); ++it) {
        if ((*it)["tag"] == tag) {
          found = *it;
          reports_.erase(it);
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<json> reports_;
};

// The page: reports what the banner shows. Where the shell gives it no bridge, it brings an invoke of its own,
// so a banner injected there would show.
constexpr const char* kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body><h1>engine</h1>
<script>
if (!window.__TAVRIN__) window.__TAVRIN__ = { invoke: () => Promise.resolve(null) };
window.__report = (tag) => {
  const bar = document.querySelector('[role=status]');
  const rows = bar ? Array.from(bar.querySelectorAll('[data-row]')) : [];
  fetch('/report', { method: 'POST', body: JSON.stringify({
    tag, url: location.href, banner: !!bar, flag: window.__qzDupBanner === true,
    rows: rows.map((r) => ({ text: r.querySelector('span').textContent, button: r.querySelector('button').textContent,
                             disabled: r.querySelector('button').disabled })),
    buttons: bar ? Array.from(bar.querySelectorAll('button')).map((b) => b.textContent) : [],
    foreign_elements: bar ? bar.querySelectorAll(':not(div):not(span):not(button)').length : 0,
  }) });
};
window.__reportWhen = (tag, done, ms) => {
  const start = Date.now();
  const tick = () => { if (done() || Date.now() - start > (ms || 5000)) window.__report(tag); else setTimeout(tick, 20); };
  tick();
};
</script></body></html>)HTML";

// Every GET path gets the same page, so /, /again and /other on either server all carry the report
// helpers. `reports` is captured by reference and must outlive the servers. The body is parsed
// without exceptions, so bad JSON is queued as a discarded value.
void serve_pages(httplib::Server& server, Reports& reports) {
  server.Get(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content(kPage, "text/html"); });
  server.Post("/report", [&reports](const httplib::Request& req, httplib::Response& res) {
    reports.push(json::parse(req.body, nullptr, false));
    res.set_content("ok", "text/plain");
  });
}

// The real shell window with the real page-load hook and the shell's command table, driven from a second thread.
class BannerWindow {
 public:
  // Finished page loads, and how many banner scripts the hook handed to the view for each.
  struct Load {
    std::string url;
    int banner_scripts = 0;
  };

  // Builds the shell config from the real command table and real manifest policy. The table's
  // runner calls work inline, and the table sits in a shared_ptr so both lambdas keep it alive.
  // Every navigation is allowed, so the driver can move the page to other origins.
  webview::ShellConfig config(const std::string& first_url) {
    auto table = ShellCommandTable::create(shell_commands(std::make_shared<CommandServices>()),
                                           [](std::function<void()> work) { work(); });
    EXPECT_TRUE(table);
    table_ = std::make_shared<ShellCommandTable>(std::move(*table));
    webview::ShellConfig config;
    config.window.label = "main";
    config.window.title = "banner test";
    config.window.width = 900;
    config.window.height = 600;
    config.window.url = first_url;
    config.find_asset = [](std::string_view) { return std::nullopt; };
    config.check_access = [](std::string_view label, std::string_view url, std::string_view command) {
      return manifest::check_command_access(label, url, command);
    };
    config.bridge_allowed = manifest::bridge_allowed_for;
    config.navigation = [](std::string_view) { return webview::Navigation::Allow; };
    config.is_command = [table = table_](const std::string& name) { return table->contains(name); };
    config.invoke = [table = table_](const std::string& name, json args, webview::App& app, webview::Webview&,
                                     ReplyFn reply) {
      return table->invoke(name, std::move(args), CommandContext{&app, nullptr, nullptr}, std::move(reply));
    };
    // The real hook runs against a Recording wrapper, so the banner scripts it hands out are
    // counted per load. Only Finished loads are queued, and each one also records the view that
    // later `eval` calls use.
    config.on_page_load = [this](webview::Webview& view, const webview::PageLoadEvent& event) {
      Recording recording(view);
      on_page_load(recording, event);
      if (event.kind != webview::PageLoadKind::Finished) return;
      std::lock_guard lock(mutex_);
      view_ = &view;
      loads_.push_back({event.url, recording.banner_scripts});
      cv_.notify_all();
    };
    // Runs once the App exists; waking the condition variable releases any driver call blocked in
    // wait_app.
    config.setup = [this](webview::App& app) {
      std::lock_guard lock(mutex_);
      app_ = &app;
      // However the driver fares, the loop ends.
      g_timeout_add_seconds(120, [](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
      cv_.notify_all();
    };
    return config;
  }

  // Pops the oldest finished load, or gives nullopt when none arrives within the timeout.
  std::optional<Load> next_load(std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return !loads_.empty(); })) return std::nullopt;
    Load load = loads_.front();
    loads_.pop_front();
    return load;
  }

  // Runs page script in the current page, from the driver thread.
  void eval(std::string script) {
    // The script is posted through run_on_main because a Webview may be used only on the GTK main
    // thread, and the driver runs on its own thread.
    webview::App* app = wait_app();
    app->run_on_main([this, script = std::move(script)] { view_->eval_script(script); });
  }
  // Ends the GTK loop from the main thread, which lets run_shell_app return.
  void quit() { wait_app()->run_on_main([] { gtk_main_quit(); }); }

 private:
  // Delegates to the window's view and counts the banner scripts it is handed.
  class Recording final : public webview::Webview {
   public:
    // Forwards every call to the window's real view; only eval_script adds anything, the banner
    // count.
    explicit Recording(webview::Webview& inner) : inner_(inner) {}
    std::string window_label() const override { return inner_.window_label(); }
    std::string current_url() const override { return inner_.current_url(); }
    void eval_script(const std::string& script) override {
      if (is_banner_script(script)) ++banner_scripts;
      inner_.eval_script(script);
    }
    void set_zoom(double factor) override { inner_.set_zoom(factor); }
    double zoom() const override { return inner_.zoom(); }
    void navigate(const std::string& url) override { inner_.navigate(url); }
    int banner_scripts = 0;

   private:
    webview::Webview& inner_;
  };

  // Blocks without a timeout until setup has stored the App.
  webview::App* wait_app() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return app_ != nullptr; });
    return app_;
  }

  std::shared_ptr<ShellCommandTable> table_;
  std::mutex mutex_;
  std::condition_variable cv_;
  webview::App* app_ = nullptr;
  webview::Webview* view_ = nullptr;
  std::deque<Load> loads_;
};

TEST(DuplicateBannerWindow, ShowsTheCopiesOnTheEngineUiOnlyAndStopsAfterDismiss) {
  // A real WebKit view needs an X display.
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under Xvfb (scripts/test.sh does)";
  TempHome home;
  // A real folder, so the button's call resolves the path and reaches the listed-copy test.
  const fs::path listed = fs::canonical(home.dir().path()) / "Downloads" / "Tavrin.app";
  fs::create_directories(listed);
  // A path holding a closing script tag, markup and an entity: the checks below expect it shown
  // verbatim as row text with no extra elements in the banner.
  const std::string markup_path = "/Users/me/x</script><b>bold</b>&amp;/Tavrin.app";
  // Judging by the expected buttons below, the entry marked true gets "Eject" and the other two
  // get "Move to Trash", then one "Dismiss" closes the bar.
  DUPLICATE_COPIES.replace({{listed, false}, {"/Volumes/Tavrin/Tavrin.app", true}, {markup_path, false}});
  DUPLICATE_NOTICE_DISMISSED.store(false);
  const auto items = banner_items(DUPLICATE_COPIES.snapshot());

  Reports reports;
  httplib::Server engine, other;
  serve_pages(engine, reports);
  serve_pages(other, reports);
  // 8901 is a fixed port, so address reuse lets a quick rerun bind it again; the second server
  // takes any free port, giving an origin that differs only by port.
  testing::reuse_address(engine);
  ASSERT_TRUE(engine.bind_to_port("127.0.0.1", 8901));
  const int other_port = other.bind_to_any_port("127.0.0.1");
  ASSERT_GT(other_port, 0);
  std::thread engine_thread([&] { engine.listen_after_bind(); });
  std::thread other_thread([&] { other.listen_after_bind(); });

  BannerWindow window;
  // Drives the page while the test thread runs the GTK loop. QuitAtEnd quits the loop however the
  // lambda exits, including an early return from a failed ASSERT.
  std::thread driver([&] {
    struct QuitAtEnd {
      BannerWindow& w;
      ~QuitAtEnd() { w.quit(); }
    } quit_at_end{window};

    // The engine's UI gets the banner: one row per copy, every text shown as text.
    auto load = window.next_load();
    ASSERT_TRUE(load);
    EXPECT_EQ(load->url, "http://127.0.0.1:8901/");
    EXPECT_EQ(load->banner_scripts, 1);
    // __reportWhen polls every 20 ms and posts a report once the condition holds or 5000 ms pass,
    // so a missing banner still yields a report to check.
    window.eval("__reportWhen('shown', () => document.querySelector('[role=status]'))");
    auto shown = reports.wait("shown");
    ASSERT_TRUE(shown);
    EXPECT_EQ((*shown)["banner"], true) << *shown;
    ASSERT_EQ((*shown)["rows"].size(), 3u) << *shown;
    for (size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ((*shown)["rows"][i]["text"], items[i].text);
      EXPECT_EQ((*shown)["rows"][i]["button"], items[i].button);
    }
    EXPECT_EQ((*shown)["buttons"], json({"Move to Trash", "Eject", "Move to Trash", "Dismiss"}));
    EXPECT_EQ((*shown)["foreign_elements"], 0) << "a path's markup became elements";

    // A row's button reaches trash_duplicate_copy; its error lands after the row's text.
    window.eval(R"JS(
      document.querySelectorAll('[data-row] button')[0].click();
      __reportWhen('trashed', () => {
        const span = document.querySelector('[data-row] span');
        return span && span.textContent.includes('(Couldn');
      });)JS");
    auto trashed = reports.wait("trashed");
    ASSERT_TRUE(trashed);
    // The error is appended after two spaces to the row's original text.
    EXPECT_EQ((*trashed)["rows"][0]["text"], items[0].text + "  (Couldn\u2019t do that: that copy is no longer listed)");
    EXPECT_EQ((*trashed)["rows"][0]["disabled"], false) << "the button is enabled again after a failure";
    EXPECT_EQ((*trashed)["rows"].size(), 3u);

    // Other origins do not get it, even with an invoke of their own in the page.
    for (const std::string& url : {std::string("http://localhost:8901/other"),
                                  "http://127.0.0.1:" + std::to_string(other_port) + "/other"}) {
      SCOPED_TRACE(url);
      // json(url).dump() quotes the URL as a JavaScript string literal.
      window.eval("location.href = " + json(url).dump());
      load = window.next_load();
      ASSERT_TRUE(load);
      EXPECT_EQ(load->url, url);
      EXPECT_EQ(load->banner_scripts, 0);
      // The condition never holds, so the report comes after 300 ms, leaving time for a banner to
      // appear if one had been injected.
      window.eval("__reportWhen('other', () => false, 300)");
      auto seen = reports.wait("other");
      ASSERT_TRUE(seen);
      EXPECT_EQ((*seen)["url"], url);
      EXPECT_EQ((*seen)["banner"], false) << *seen;
    }

    // Back on the engine's UI it shows again; "Dismiss" closes it and stops it for the rest of the run.
    window.eval("location.href = 'http://127.0.0.1:8901/again'");
    load = window.next_load();
    ASSERT_TRUE(load);
    EXPECT_EQ(load->banner_scripts, 1);
    window.eval(R"JS(
      __reportWhen('again', () => document.querySelector('[role=status]'));
      )JS");
    auto again = reports.wait("again");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["banner"], true);
    // Seeing the banner again on a new 8901 path shows that showing it does not by itself set the
    // dismissed flag.
    EXPECT_FALSE(DUPLICATE_NOTICE_DISMISSED.load());
    // Dismiss must both remove the bar and clear the page flag.
    window.eval(R"JS(
      Array.from(document.querySelectorAll('[role=status] button')).find((b) => b.textContent === 'Dismiss').click();
      __reportWhen('dismissed', () => !document.querySelector('[role=status]'));)JS");
    auto dismissed = reports.wait("dismissed");
    ASSERT_TRUE(dismissed);
    EXPECT_EQ((*dismissed)["banner"], false);
    EXPECT_EQ((*dismissed)["flag"], false);
    // The global flag is set through the command path, so it is polled rather than read once.
    EXPECT_TRUE(testing::wait_until([] { return DUPLICATE_NOTICE_DISMISSED.load(); }, 10s));

    // After dismissal even the engine's own page gets no banner script.
    window.eval("location.reload()");
    load = window.next_load();
    ASSERT_TRUE(load);
    EXPECT_EQ(load->url, "http://127.0.0.1:8901/again");
    EXPECT_EQ(load->banner_scripts, 0);
    window.eval("__reportWhen('reloaded', () => false, 500)");
    auto reloaded = reports.wait("reloaded");
    ASSERT_TRUE(reloaded);
    EXPECT_EQ((*reloaded)["banner"], false);
  });

  // Runs the shell on this thread until the driver's quit or the 120 s timeout ends the loop.
  auto ran = webview::run_shell_app(window.config("http://127.0.0.1:8901/"));
  driver.join();
  engine.stop();
  other.stop();
  engine_thread.join();
  other_thread.join();
  DUPLICATE_COPIES.replace({});
  // Checked only after every thread is joined: an ASSERT failing earlier would return with
  // joinable threads, and destroying a joinable std::thread calls std::terminate.
  ASSERT_TRUE(ran) << ran.error();
}

}  // namespace
}  // namespace tavrin
