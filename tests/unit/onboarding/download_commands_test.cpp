// The three download commands through the command table, with the run against the model-server stand-in, the
// settings written to a store folder of the test's own and the events caught by a recording sink.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "model_convergence/convergence.h"
#include "onboarding/download_commands.h"
#include "onboarding/onboarding_commands.h"
#include "settings/settings_commands.h"
#include "support/fake_webview.h"
#include "support/matchers.h"
#include "support/model_server_standin.h"

namespace tavrin {
namespace {

using Ids = std::vector<std::string>;
using testing::ModelServerStandin;

// Only the id varies between the test models.
RecommendedModel model(std::string id) { return RecommendedModel{std::move(id), 1.0, "write"}; }

// Tier T0 with two warm models in the first list and one optional model in the second.
Recommendation small_recommendation() {
  return Recommendation{HardwareTier::T0, {model("llama3.2:3b"), model("nomic-embed-text")}, {model("phi3:mini")}, 2.0};
}

// Explicit ids are used as given, repeats included, and optional models are added only if not
// already present. With no ids, the first list is used, plus the second when asked. The
// recommendation comes from model_recommendation, or from the assessment when only that is set.
// With neither, the call fails before the ids are looked at.
TEST(ChooseDownloadIds, ArgumentTable) {
  AppSettings with_recommendation;
  with_recommendation.model_recommendation = small_recommendation();
  AppSettings with_assessment;
  with_assessment.assessment.emplace();
  with_assessment.assessment->recommendation =
      Recommendation{HardwareTier::T1, {model("granite4.1:8b")}, {model("qwen2.5:7b")}, 5.0};
  struct Case {
    std::string name;
    const AppSettings* settings;
    std::optional<Ids> ids;
    bool include_optional;
    Result<Ids> expected;
  };
  const AppSettings none;
  const std::vector<Case> cases = {
      {"no probe, explicit ids", &none, Ids{"llama3.2:3b"}, false, error("run hardware probe first")},
      {"no ids: the warm set", &with_recommendation, std::nullopt, false, Ids{"llama3.2:3b", "nomic-embed-text"}},
      {"no ids, with optional", &with_recommendation, std::nullopt, true,
       Ids{"llama3.2:3b", "nomic-embed-text", "phi3:mini"}},
      {"empty ids", &with_recommendation, Ids{}, false, error("no models selected")},
      {"empty ids, with optional", &with_recommendation, Ids{}, true, Ids{"phi3:mini"}},
      {"explicit ids keep repeats, optional once", &with_recommendation, Ids{"phi3:mini", "x", "x"}, true,
       Ids{"phi3:mini", "x", "x"}},
      {"the assessment's recommendation", &with_assessment, std::nullopt, true, Ids{"granite4.1:8b", "qwen2.5:7b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_download_ids(*c.settings, c.ids, c.include_optional), c.expected);
  }
}

// Earlier ids keep their places, and later ones are appended once each in first-seen order.
TEST(UnionOfWarmModels, KeepsEarlierModelsAndOrder) {
  EXPECT_EQ(union_of_warm_models({"a", "b"}, {"c", "a", "c"}), (Ids{"a", "b", "c"}));
  EXPECT_EQ(union_of_warm_models({}, {"b", "a"}), (Ids{"b", "a"}));
}

// Events are collected under a lock because the download emits from its own thread; tests read
// emitted after join_runs, once no run is left.
struct RecordingEvents final : DownloadEvents {
  struct Event {
    std::string event;
    nlohmann::json payload;
  };
  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex);
    emitted.push_back({std::string(event), payload});
  }
  std::mutex mutex;
  std::vector<Event> emitted;
};

class DownloadCommandsTest : public ::testing::Test {
 protected:
  // spawn_download starts each run on a new thread and keeps it, so join_runs can wait for every
  // run a test started; TearDown joins any left so no thread outlives the fixture.
  void SetUp() override {
    app_.add_window("main");
    services_->download_events = events_;
    services_->stores = std::make_shared<StoreFolder>(dir_.path());
    services_->spawn_download = [this](std::function<void()> run) {
      std::lock_guard lock(runs_mutex_);
      runs_.emplace_back(std::move(run));
    };
  }
  void TearDown() override { join_runs(); }

  void use_server(const std::string& installed, const nlohmann::json& pulls = nlohmann::json::object()) {
    server_.emplace(installed, pulls);
    services_->model_server_url = server_->url();
  }
  // The threads are swapped out under the lock and joined outside it, so spawn_download is not
  // blocked while the joins wait.
  void join_runs() {
    std::vector<std::thread> runs;
    {
      std::lock_guard lock(runs_mutex_);
      runs.swap(runs_);
    }
    for (auto& run : runs) run.join();
  }

  // A fresh table is built per call with an inline runner, so the reply is set before invoke
  // returns; value() throws if a command never replied.
  Reply call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto table = ShellCommandTable::create(onboarding_commands(services_), [](std::function<void()> t) { t(); });
    std::optional<Reply> answer;
    table->invoke(name, std::move(args), CommandContext{&app_, state_, slots_}, [&](Reply r) { answer = std::move(r); });
    return answer.value();
  }
  // A stored recommendation is what lets the start command get past the probe check.
  void recommend() { state_->settings.write()->model_recommendation = small_recommendation(); }
  nlohmann::json stored_settings() {
    return nlohmann::json::parse(testing::read_text(dir_ / std::string(kSettingsStoreName))).at("settings");
  }

  testing::TempDir dir_;
  testing::FakeApp app_;
  std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
  std::optional<ModelServerStandin> server_;
  std::shared_ptr<OnboardingServices> services_ = std::make_shared<OnboardingServices>();
  std::shared_ptr<AppState> state_ = new_app_state();
  std::shared_ptr<RuntimeSlots> slots_ = std::make_shared<RuntimeSlots>();
  std::mutex runs_mutex_;
  std::vector<std::thread> runs_;
};

// Both refusals happen before any thread is spawned or event emitted, and the status stays at its
// empty initial record.
TEST_F(DownloadCommandsTest, ArgumentErrorsStartNothing) {
  use_server("");
  struct Case {
    std::string name;
    bool probed;
    nlohmann::json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"before any probe", false, {{"modelIds", {"llama3.2:3b"}}, {"includeOptional", false}}, "run hardware probe first"},
      {"nothing selected", true, {{"modelIds", nlohmann::json::array()}, {"includeOptional", false}}, "no models selected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.probed) recommend();
    EXPECT_THAT(call("start_model_download", c.args), ErrorIs(c.error));
    EXPECT_TRUE(runs_.empty());
    EXPECT_EQ(call("get_model_download_status"),
              Reply(R"({"active":false,"current":null,"completed":[],"failed":[],"queue":[]})"));
  }
  EXPECT_TRUE(events_->emitted.empty());
}

// The machine already has nomic-embed-text, so only two ids are pulled; keys are set to show the
// settings file leaves them out while memory keeps them.
TEST_F(DownloadCommandsTest, SuccessfulRunRecordsTheModelsWithoutKeysAndTellsEveryView) {
  use_server("nomic-embed-text:latest");
  recommend();
  {
    auto settings = state_->settings.write();
    settings->warm_models = {"granite4.1:8b", "nomic-embed-text"};
    settings->keys = NodeKeys{{1}, {2}, {3}, {4}};
  }
  // The page's null ids mean the warm set; the answer comes before the run, with the status already reset.
  EXPECT_THAT(call("start_model_download", {{"modelIds", nullptr}, {"includeOptional", true}}),
              IsOkAndHolds(std::string(R"(["llama3.2:3b","nomic-embed-text","phi3:mini"])")));
  EXPECT_EQ(call("get_model_download_status"),
            Reply(R"({"active":true,"current":null,"completed":[],"failed":[],"queue":["llama3.2:3b","nomic-embed-text","phi3:mini"]})"));
  join_runs();

  // The event lists ids in the order the run returned them, the installed one first, while
  // completed names only the two that were pulled.
  const Ids returned = {"nomic-embed-text", "llama3.2:3b", "phi3:mini"};
  EXPECT_EQ(call("get_model_download_status"),
            Reply(R"({"active":false,"current":null,"completed":["llama3.2:3b","phi3:mini"],"failed":[],"queue":[]})"));
  // warm_models becomes the union of the earlier warm set and the returned ids with earlier order
  // kept; nomic-embed-text was already there, so only the two pulled ids are added.
  const Ids warm = {"granite4.1:8b", "nomic-embed-text", "llama3.2:3b", "phi3:mini"};
  EXPECT_EQ(state_->settings.read()->warm_models, warm);
  EXPECT_TRUE(state_->settings.read()->models_ready);
  const auto stored = stored_settings();
  EXPECT_EQ(stored.at("warm_models"), nlohmann::json(warm));
  EXPECT_EQ(stored.at("models_ready"), true);
  EXPECT_FALSE(stored.contains("keys"));
  EXPECT_TRUE(state_->settings.read()->keys.has_value());
  ASSERT_EQ(events_->emitted.size(), 1u);
  EXPECT_EQ(events_->emitted[0].event, "models-download-complete");
  EXPECT_EQ(events_->emitted[0].payload, nlohmann::json(returned));
}

// With every requested model present nothing is pulled, so the status closes back to empty, yet
// warm_models and the complete event are still updated.
TEST_F(DownloadCommandsTest, AllInstalledClosesTheResetStatus) {
  use_server("llama3.2:3b");
  recommend();
  EXPECT_THAT(call("start_model_download", {{"modelIds", {"llama3.2:3b"}}, {"includeOptional", false}}), IsOk());
  join_runs();
  EXPECT_EQ(call("get_model_download_status"),
            Reply(R"({"active":false,"current":null,"completed":[],"failed":[],"queue":[]})"));
  EXPECT_EQ(state_->settings.read()->warm_models, Ids{"llama3.2:3b"});
  ASSERT_EQ(events_->emitted.size(), 1u);
  EXPECT_EQ(events_->emitted[0].event, "models-download-complete");
}

TEST_F(DownloadCommandsTest, FailedOrCancelledRunLeavesTheSettingsAndSendsTheErrorText) {
  // One progress line at 50 of 200; phi3:mini gets four of them with a 300 ms delay, leaving time
  // to cancel mid-pull, while llama3.2:3b answers 404.
  const std::string quarter = R"({"status":"pulling abc123","completed":50,"total":200})" "\n";
  use_server("", {{"llama3.2:3b", {{"status", 404}}},
                  {"phi3:mini", {{"pieces", {quarter, quarter, quarter, quarter}}, {"delay_ms", 300}}}});
  recommend();
  struct Case {
    std::string name;
    std::string id;
    bool cancel;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"404", "llama3.2:3b", false, "ollama pull failed: status 404 Not Found"},
      {"cancelled", "phi3:mini", true, "download cancelled"},
  };
  // Either outcome leaves models_ready false, warm_models empty and no settings file written, with
  // only the error event carrying the text shown.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_->emitted.clear();
    ASSERT_THAT(call("start_model_download", {{"modelIds", {c.id}}, {"includeOptional", false}}), IsOk());
    if (c.cancel) {
      // Waits until the first progress line is counted, so the cancel arrives during the pull.
      ASSERT_TRUE(testing::wait_until([&] {
        auto s = slots_->downloader->status();
        return s.current && s.current->completed == 50;
      }));
      // A second start while this one runs is refused and changes nothing.
      EXPECT_THAT(call("start_model_download", {{"modelIds", {"llama3.2:3b"}}, {"includeOptional", false}}),
                  ErrorIs("a model download is already running"));
      EXPECT_THAT(call("cancel_model_download"), IsOkAndHolds(std::string("null")));
    }
    join_runs();
    auto status = nlohmann::json::parse(call("get_model_download_status").value());
    EXPECT_EQ(status.at("active"), false);
    EXPECT_EQ(status.at("current").at("status"), c.cancel ? "cancelled" : "failed");
    EXPECT_FALSE(state_->settings.read()->models_ready);
    EXPECT_TRUE(state_->settings.read()->warm_models.empty());
    EXPECT_FALSE(std::filesystem::exists(dir_ / std::string(kSettingsStoreName)));
    ASSERT_EQ(events_->emitted.size(), 1u);
    EXPECT_EQ(events_->emitted[0].event, "models-download-error");
    EXPECT_EQ(events_->emitted[0].payload, nlohmann::json(c.error));
  }
}

// The start command's body with the run's thread and its downloader call in the test's hands, so the gaps between
// a start, its run and the run's end can be held open.
class DownloadRacesTest : public DownloadCommandsTest {
 protected:
  void fresh(const std::string& installed) {
    state_ = new_app_state();
    slots_ = std::make_shared<RuntimeSlots>();
    events_->emitted.clear();
    use_server(installed);
    recommend();
  }
  // Calls start_model_download directly, with the test's own runner and, when given, a replacement
  // for the run's downloader call.
  Result<Ids> start(const Ids& ids, const TaskRunner& spawn, RunDownload run = {}) {
    DownloadTaskInputs inputs{events_,       state_, slots_, slots_->downloader, services_->stores, server_->url(),
                              {},            std::move(run), 0};
    return start_model_download(std::move(inputs), ids, false, spawn);
  }
  // Runs tasks on new threads that join_runs waits for.
  TaskRunner on_thread() { return services_->spawn_download; }
  // Keeps the run until run_held().
  TaskRunner held() {
    return [this](std::function<void()> task) { held_.push_back(std::move(task)); };
  }
  // Each held task gets a real thread and is then joined, so a held start runs to its end here.
  void run_held() {
    for (auto& task : held_) on_thread()(std::move(task));
    held_.clear();
    join_runs();
  }
  std::string status() { return dormiq::download_status_json(slots_->downloader->status()); }

  std::vector<std::function<void()>> held_;
};

// After each act, the case checks the record and events, then whether one further start is
// accepted; fresh() before each keeps the cases apart.
TEST_F(DownloadRacesTest, AStatusBelongsToItsRun) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    std::function<void()> act;
    std::string status;  // the record once `act` is done
    std::vector<std::pair<std::string, nlohmann::json>> events;
    std::optional<std::string> next_start_error;  // what a further start answers; none: it is accepted
  };
  const std::vector<Case> cases = {
      {"a run ends after the next one has started",
       [&] {
         // The replaced run does the real pulls, signals finished, then waits on release, which
         // holds open the gap after the pulls and before the run's task closes the record.
         std::promise<void> finished;
         std::promise<void> release;
         std::shared_future<void> released = release.get_future().share();
         ASSERT_TRUE(start({"phi3:mini"}, on_thread(),
                           [&](dormiq::ModelDownloader& d, const std::string& url, const Ids& ids,
                               const dormiq::RunOptions& options) {
                             auto result = dormiq::download_models(d, url, ids, http::default_client(), options);
                             finished.set_value();
                             (void)released.wait_for(10s);
                             return result;
                           }));
         ASSERT_EQ(finished.get_future().wait_for(10s), std::future_status::ready);
         // The first run's pulls are over and its task has not yet closed the record: a start comes in.
         EXPECT_THAT(start({"llama3.2:3b"}, held()), IsOk());
         release.set_value();
         join_runs();
       },
       R"({"active":true,"current":null,"completed":[],"failed":[],"queue":["llama3.2:3b"]})",
       {{"models-download-complete", Ids{"phi3:mini"}}},
       "a model download is already running"},
      {"a cancel between the start's answer and its run",
       [&] {
         // The cancel comes before the held run has begun; when the run is released it ends as
         // cancelled, leaving active false with the queue as it was.
         ASSERT_THAT(start({"phi3:mini"}, held()), IsOk());
         EXPECT_THAT(call("cancel_model_download"), IsOkAndHolds(std::string("null")));
         run_held();
       },
       R"({"active":false,"current":null,"completed":[],"failed":[],"queue":["phi3:mini"]})",
       {{"models-download-error", "download cancelled"}},
       std::nullopt},
      {"no thread for the run",
       [&] {
         // A runner that throws system_error acts as a failed thread creation: the start answers
         // with the error text and marks the model failed, and no event is sent.
         EXPECT_EQ(start({"phi3:mini"},
                         [](std::function<void()>) {
                           throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                         }),
                   error("could not start the download: Resource temporarily unavailable"));
       },
       R"({"active":false,"current":{"model_id":"phi3:mini","status":"failed","completed":0,"total":0,"percent":0.0,"message":"could not start the download: Resource temporarily unavailable"},"completed":[],"failed":["phi3:mini"],"queue":[]})",
       {},
       std::nullopt},
      {"the run throws",
       [&] {
         // An exception thrown inside the run is caught and becomes a failed record plus an error
         // event carrying the exception's text.
         ASSERT_THAT(start({"phi3:mini"}, on_thread(),
                           [](dormiq::ModelDownloader&, const std::string&, const Ids&,
                              const dormiq::RunOptions&) -> dormiq::DownloadResult<Ids> { throw std::bad_alloc(); }),
                     IsOk());
         join_runs();
       },
       R"({"active":false,"current":{"model_id":"phi3:mini","status":"failed","completed":0,"total":0,"percent":0.0,"message":"the download stopped: std::bad_alloc"},"completed":[],"failed":["phi3:mini"],"queue":[]})",
       {{"models-download-error", "the download stopped: std::bad_alloc"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh("");
    c.act();
    EXPECT_EQ(status(), c.status);
    std::vector<std::pair<std::string, nlohmann::json>> events;
    for (const auto& e : events_->emitted) events.emplace_back(e.event, e.payload);
    EXPECT_EQ(events, c.events);
    // The further start gets a real thread, and any run still held by act is released after it.
    const auto next = start({"llama3.2:3b"}, on_thread());
    if (c.next_start_error) {
      EXPECT_EQ(next, error(*c.next_start_error));
    } else {
      EXPECT_THAT(next, IsOk());
    }
    run_held();
    join_runs();
  }
}

// hold_pulls leaves the stream silent after its progress lines, so the cancel must end a pull that
// sends nothing; the 1000 ms bound runs from the cancel call until active turns false.
TEST_F(DownloadCommandsTest, CancelEndsAStalledPullWithinASecondAndANewStartIsAccepted) {
  using namespace std::chrono_literals;
  const std::string quarter = R"({"status":"pulling abc123","completed":50,"total":200})" "\n";
  const std::string success = R"({"status":"success"})" "\n";
  use_server("", {{"llama3.2:3b", {{"pieces", {quarter, quarter}}, {"closing", {success}}}}});
  server_->hold_pulls();  // two progress lines, then silence until released
  recommend();
  const nlohmann::json args = {{"modelIds", {"llama3.2:3b"}}, {"includeOptional", false}};
  ASSERT_THAT(call("start_model_download", args), IsOk());
  ASSERT_TRUE(testing::wait_until([&] {
    auto s = slots_->downloader->status();
    return s.current && s.current->completed == 50;
  }));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_THAT(call("cancel_model_download"), IsOkAndHolds(std::string("null")));
  // The 5 s wait lets an overrun be measured rather than hang; the elapsed time is also recorded
  // as a test property.
  const bool ended = testing::wait_until([&] { return !slots_->downloader->status().active; }, 5s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  RecordProperty("cancel_ms", static_cast<int>(took.count()));
  // Releasing before joining lets the held stream end, so the run thread can finish.
  server_->release_pulls();
  join_runs();
  ASSERT_TRUE(ended);
  EXPECT_LE(took, 1000ms);
  ASSERT_EQ(events_->emitted.size(), 1u);
  EXPECT_EQ(events_->emitted[0].payload, nlohmann::json("download cancelled"));

  // After the cancel a new start is accepted and completes, because pulls are no longer held.
  EXPECT_THAT(call("start_model_download", args), IsOk());
  join_runs();
  ASSERT_EQ(events_->emitted.size(), 2u);
  EXPECT_EQ(events_->emitted[1].event, "models-download-complete");
}

// Convergence starts first and pulls llama3.2:3b; the page's later start wants the same model and
// must not ask for it again while that pull runs.
TEST_F(DownloadCommandsTest, FirstRunWithConvergenceStillPullingAsksForEachModelOnce) {
  using namespace std::chrono_literals;
  const std::string quarter = R"({"status":"pulling abc123","completed":50,"total":200})" "\n";
  const std::string success = R"({"status":"success"})" "\n";
  use_server("", {{"llama3.2:3b", {{"pieces", {quarter}}, {"closing", {success}}}}});
  server_->hold_pulls();
  recommend();
  HostCapacity capacity;
  capacity.total_ram_gb = 16.0;
  capacity.free_disk_gb = 12.0;
  // Convergence wants llama3.2:3b and then a second family; the gate wants llama3.2:3b and nomic-embed-text.
  ConvergenceSources sources{.probe_host_capacity = [&] { return capacity; },
                             .recommend =
                                 [](const HostCapacity&) {
                                   return Recommendation{
                                       HardwareTier::T0, {RecommendedModel{"llama3.2:3b", 2.0, "write"}}, {}, 2.0};
                                 },
                             .page_downloader = slots_->downloader};
  ::testing::internal::CaptureStderr();
  // Convergence runs on its own thread and shares the page's downloader through sources.
  auto convergence = std::async(std::launch::async, [&] { converge_models(server_->url(), *state_, sources); });
  // Waits until convergence's pull has reached the held server, so the page start arrives while
  // that pull is open.
  ASSERT_TRUE(testing::wait_until([&] { return server_->pulls_of("llama3.2:3b") == 1; }));

  EXPECT_THAT(call("start_model_download", {{"modelIds", {"llama3.2:3b", "nomic-embed-text"}}, {"includeOptional", false}}),
              IsOk());
  // The model convergence is pulling must not be asked for again while that pull runs.
  EXPECT_FALSE(testing::wait_until([&] { return server_->pulls_of("llama3.2:3b") > 1; }, 1s));
  server_->release_pulls();
  ASSERT_EQ(convergence.wait_for(30s), std::future_status::ready);
  join_runs();
  const std::string log = ::testing::internal::GetCapturedStderr();

  // A count of one for each wanted model shows none was pulled twice, and the zero shows the
  // listed id was never pulled.
  for (const auto& [name, count] : std::vector<std::pair<std::string, int>>{
           {"llama3.2:3b", 1}, {"nomic-embed-text", 1}, {"qwen2.5:1.5b", 0}})
    EXPECT_EQ(server_->pulls_of(name), count) << name;
  EXPECT_NE(log.find("[tavrin] models: the first-run page is downloading models — convergence leaves the pulls to it "
                     "this launch\n"),
            std::string::npos)
      << log;
  // warm_models ends as the page's ids in the page's order, and models_ready is set.
  EXPECT_EQ(state_->settings.read()->warm_models, (Ids{"llama3.2:3b", "nomic-embed-text"}));
  EXPECT_TRUE(state_->settings.read()->models_ready);
  ASSERT_EQ(events_->emitted.size(), 1u);
  EXPECT_EQ(events_->emitted[0].event, "models-download-complete");
  EXPECT_EQ(events_->emitted[0].payload, nlohmann::json(Ids{"llama3.2:3b", "nomic-embed-text"}));
}

}  // namespace
}  // namespace tavrin
