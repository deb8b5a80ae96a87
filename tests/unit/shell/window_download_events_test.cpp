// Download events reach the window only while it exists: a run that ends after the window has gone must not
// touch the application.
#include "shell/window_download_events.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/fake_webview.h"

namespace tavrin {
namespace {

TEST(WindowDownloadEvents, DeliveredOnlyWhileTheWindowExists) {
  struct Case {
    std::string name;
    // Acts on the sink and the application; the main thread's queued work runs afterwards.
    std::function<void(WindowDownloadEvents&, testing::FakeApp&)> act;
    size_t delivered;
  };
  const nlohmann::json payload = {"llama3.2:3b"};
  const std::vector<Case> cases = {
      {"attached",
       [&](auto& sink, auto& app) {
         sink.attach(app);
         sink.emit("models-download-complete", payload);
       },
       1},
      {"never attached", [&](auto& sink, auto&) { sink.emit("models-download-complete", payload); }, 0},
      {"after the window has gone",
       [&](auto& sink, auto& app) {
         sink.attach(app);
         sink.detach();
         sink.emit("models-download-complete", payload);
       },
       0},
      {"posted, then the window goes before the main thread runs it",
       [&](auto& sink, auto& app) {
         sink.attach(app);
         sink.emit("models-download-complete", payload);
         sink.detach();
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeApp app;
    app.defer_main_work = true;
    auto sink = std::make_shared<WindowDownloadEvents>();
    c.act(*sink, app);
    app.run_main_work();
    ASSERT_EQ(app.emitted.size(), c.delivered);
    if (c.delivered) {
      EXPECT_EQ(app.emitted[0].event, "models-download-complete");
      EXPECT_EQ(app.emitted[0].payload, payload);
    }
  }
}

}  // namespace
}  // namespace tavrin
