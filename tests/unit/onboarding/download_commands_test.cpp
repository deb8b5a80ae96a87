// The three download commands through the command table, with the run against the model-server stand-in, the
// settings written to a store folder of the test's own and the events caught by a fake application.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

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

RecommendedModel model(std::string id) { return RecommendedModel{std::move(id), 1.0, "write"}; }

Recommendation small_recommendation() {
  return Recommendation{HardwareTier::T0, {model("llama3.2:3b"), model("nomic-embed-text")}, {model("phi3:mini")}, 2.0};
}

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

TEST(UnionOfWarmModels, KeepsEarlierModelsAndOrder) {
  EXPECT_EQ(union_of_warm_models({"a", "b"}, {"c", "a", "c"}), (Ids{"a", "b", "c"}));
  EXPECT_EQ(union_of_warm_models({}, {"b", "a"}), (Ids{"b", "a"}));
}

class DownloadCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.add_window("main");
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
  void join_runs() {
    std::vector<std::thread> runs;
    {
      std::lock_guard lock(runs_mutex_);
      runs.swap(runs_);
    }
    for (auto& run : runs) run.join();
  }

  Reply call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto table = ShellCommandTable::create(onboarding_commands(services_), [](std::function<void()> t) { t(); });
    std::optional<Reply> answer;
    table->invoke(name, std::move(args), CommandContext{&app_, state_, slots_}, [&](Reply r) { answer = std::move(r); });
    return answer.value();
  }
  void recommend() { state_->settings.write()->model_recommendation = small_recommendation(); }
  nlohmann::json stored_settings() {
    return nlohmann::json::parse(testing::read_text(dir_ / std::string(kSettingsStoreName))).at("settings");
  }

  testing::TempDir dir_;
  testing::FakeApp app_;
  std::optional<ModelServerStandin> server_;
  std::shared_ptr<OnboardingServices> services_ = std::make_shared<OnboardingServices>();
  std::shared_ptr<AppState> state_ = new_app_state();
  std::shared_ptr<RuntimeSlots> slots_ = std::make_shared<RuntimeSlots>();
  std::mutex runs_mutex_;
  std::vector<std::thread> runs_;
};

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
  EXPECT_TRUE(app_.emitted.empty());
}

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

  const Ids returned = {"nomic-embed-text", "llama3.2:3b", "phi3:mini"};
  EXPECT_EQ(call("get_model_download_status"),
            Reply(R"({"active":false,"current":null,"completed":["llama3.2:3b","phi3:mini"],"failed":[],"queue":[]})"));
  const Ids warm = {"granite4.1:8b", "nomic-embed-text", "llama3.2:3b", "phi3:mini"};
  EXPECT_EQ(state_->settings.read()->warm_models, warm);
  EXPECT_TRUE(state_->settings.read()->models_ready);
  const auto stored = stored_settings();
  EXPECT_EQ(stored.at("warm_models"), nlohmann::json(warm));
  EXPECT_EQ(stored.at("models_ready"), true);
  EXPECT_FALSE(stored.contains("keys"));
  EXPECT_TRUE(state_->settings.read()->keys.has_value());
  ASSERT_EQ(app_.emitted.size(), 1u);
  EXPECT_EQ(app_.emitted[0].event, "models-download-complete");
  EXPECT_EQ(app_.emitted[0].payload, nlohmann::json(returned));
}

TEST_F(DownloadCommandsTest, AllInstalledClosesTheResetStatus) {
  use_server("llama3.2:3b");
  recommend();
  EXPECT_THAT(call("start_model_download", {{"modelIds", {"llama3.2:3b"}}, {"includeOptional", false}}), IsOk());
  join_runs();
  EXPECT_EQ(call("get_model_download_status"),
            Reply(R"({"active":false,"current":null,"completed":[],"failed":[],"queue":[]})"));
  EXPECT_EQ(state_->settings.read()->warm_models, Ids{"llama3.2:3b"});
  ASSERT_EQ(app_.emitted.size(), 1u);
  EXPECT_EQ(app_.emitted[0].event, "models-download-complete");
}

TEST_F(DownloadCommandsTest, FailedOrCancelledRunLeavesTheSettingsAndSendsTheErrorText) {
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_.emitted.clear();
    ASSERT_THAT(call("start_model_download", {{"modelIds", {c.id}}, {"includeOptional", false}}), IsOk());
    if (c.cancel) {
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
    ASSERT_EQ(app_.emitted.size(), 1u);
    EXPECT_EQ(app_.emitted[0].event, "models-download-error");
    EXPECT_EQ(app_.emitted[0].payload, nlohmann::json(c.error));
  }
}

}  // namespace
}  // namespace tavrin
