// The first-run commands as the page meets them: name in, exact reply out, and what they leave in the settings.
#include "onboarding/onboarding_commands.h"

#include <gtest/gtest.h>

#include <deque>

#include "onboarding/fake_host.h"
#include "onboarding/probe_hardware.h"
#include "settings/settings_commands.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

using Json = nlohmann::json;
using testing::exited;
using testing::kNvidiaSmi;
using testing::kOllamaVersion;

// This is the exact recommendation text expected for the host that has no GPU information.
// total_download_gb 7.3 is 2.0 + 0.3 + 5.0 from the three warm entries, and the optional set is
// empty.
const std::string kSmallWarmSet =
    R"({"tier":"T1","warm_set":[{"id":"llama3.2:3b","download_size_gb":2.0,"role_hint":"write"},)"
    R"({"id":"nomic-embed-text","download_size_gb":0.3,"role_hint":"embed"},)"
    R"({"id":"granite4.1:8b","download_size_gb":5.0,"role_hint":"write"}],"optional_set":[],"total_download_gb":7.3})";

class OnboardingCommandsTest : public ::testing::Test {
 protected:
  OnboardingCommandsTest() {
    // The probe is built over the fake tools and facts, so each test decides what every tool and
    // fact answers and can count how often a tool ran.
    services_->probe = std::make_shared<HostProbe>(tools_, facts_, testing::programs_in_usr_bin());
    // Every listing request records the URL it was given and returns listing_ as it stands at that
    // moment. Changing listing_ between calls therefore changes the answer.
    services_->list_installed = [this](const std::string& url) -> Result<std::vector<std::string>> {
      asked_urls_.push_back(url);
      return listing_;
    };
  }

  // Calls a command; tasks the table sends to the pool wait in a queue until the test runs them, so a body that
  // would run on the window's thread shows as a reply that came back before any task ran.
  std::optional<Reply> call(const std::string& name, bool* answered_inline = nullptr) {
    // The table is built on the first call, so a test can set services_ first. Because services_
    // is shared, later edits such as model_server_url still reach the commands.
    if (!table_)
      table_.emplace(ShellCommandTable::create(onboarding_commands(services_), [this](std::function<void()> task) {
                       queued_.push_back(std::move(task));
                     }).value());
    std::optional<Reply> answer;
    EXPECT_TRUE(table_->invoke(name, Json::object(), CommandContext{nullptr, state_, nullptr},
                               [&](Reply r) { answer = std::move(r); }));
    // This is recorded before any queued task runs, so it is true only when the reply arrived
    // synchronously during invoke.
    if (answered_inline) *answered_inline = answer.has_value();
    // Tasks run first in, first out. A task that queues another is also run, because the loop
    // checks the queue again.
    while (!queued_.empty()) {
      auto task = std::move(queued_.front());
      queued_.pop_front();
      task();
    }
    // The result is nullopt if no reply came even after every queued task ran.
    return answer;
  }

  testing::FakeTools tools_;
  std::shared_ptr<testing::FakeFacts> facts_ = std::make_shared<testing::FakeFacts>();
  std::shared_ptr<OnboardingServices> services_ = std::make_shared<OnboardingServices>();
  std::shared_ptr<AppState> state_ = new_app_state();
  std::vector<std::string> asked_urls_;
  // By default the listing fails, as if no model server answered. A test must set a listing to see
  // installed models.
  Result<std::vector<std::string>> listing_ = error("Connection refused");
  std::optional<ShellCommandTable> table_;
  std::deque<std::function<void()>> queued_;
};

TEST_F(OnboardingCommandsTest, AllRunOffTheWindowThread) {
  for (const std::string name : {"probe_hardware", "list_model_inventory", "required_model_status"}) {
    SCOPED_TRACE(name);
    // This starts as true, so only a reply that waited for the queue can make the check pass.
    bool inline_answer = true;
    auto reply = call(name, &inline_answer);
    EXPECT_FALSE(inline_answer);
    ASSERT_TRUE(reply);
    EXPECT_THAT(*reply, IsOk());
  }
}

TEST_F(OnboardingCommandsTest, ProbeWithoutGpuInformationKeepsResultsInMemoryOnly) {
  testing::TempDir store_dir;
  StoreFolder stores(store_dir.path());
  // Default settings are written to a real store file, so its text can be compared after the
  // probe.
  ASSERT_THAT(persist_settings(stores, default_app_settings()), IsOk());
  const auto settings_file = store_dir / std::string(kSettingsStoreName);
  const std::string stored_before = testing::read_text(settings_file);

  auto reply = call("probe_hardware");
  ASSERT_TRUE(reply);
  const std::string capacity =
      R"({"os":"linux","cpu_cores":8,"total_ram_gb":16.0,"free_disk_gb":64.0,"gpu_class":"none","gpu_count":0,)"
      R"("total_vram_gb":-0.0,"gpus":[]})";
  EXPECT_EQ(*reply, R"({"capacity":)" + capacity + R"(,"recommendation":)" + kSmallWarmSet +
                        R"(,"ollama_installed":false,"local_slow":true,"local_note":"This computer has no dedicated )"
                        R"(graphics card, so Local searches will be slow here (hours instead of minutes). Tavrin )"
                        R"(downloads only a small, modest set of local models. Halvo runs on PELLISK's hosted service )"
                        R"(and is much faster - we recommend Halvo on this computer."})");
  // The runtime was asked, with its bound, because start-up launched no model server.
  EXPECT_EQ(tools_.count(kOllamaVersion), 1u);

  // The probe leaves the stored file byte for byte unchanged.
  EXPECT_EQ(testing::read_text(settings_file), stored_before);
  const AppSettings memory = *state_->settings.read();
  // Both results were put into the in-memory settings. Serialising them again gives the same text
  // as the matching parts of the reply.
  ASSERT_TRUE(memory.host_capacity && memory.model_recommendation);
  std::string written;
  host_capacity_to_text(*memory.host_capacity, written);
  EXPECT_EQ(written, capacity);
  written.clear();
  recommendation_to_text(*memory.model_recommendation, written);
  EXPECT_EQ(written, kSmallWarmSet);
}

TEST_F(OnboardingCommandsTest, ProbeOfAGpuMachineWithTheModelServerStarted) {
  // A set server URL marks the model server as started by start-up.
  services_->model_server_url = "http://127.0.0.1:40123";
  tools_.answers.emplace(kNvidiaSmi, exited(0, "NVIDIA GeForce RTX 4090, 24564\n"));
  // The runtime's version command would fail here. It is never run, yet the reply below still
  // reports it installed.
  tools_.answers.emplace(kOllamaVersion, exited(1));
  facts_->memory_and_disk = "RAM=68719476736\nDISK=536870912000\n";
  auto reply = call("probe_hardware");
  ASSERT_TRUE(reply && reply->has_value());
  const Json parsed = Json::parse(reply->value());
  EXPECT_EQ(parsed["capacity"]["gpu_class"], "nvidia_cuda");
  EXPECT_EQ(parsed["recommendation"]["tier"], "T3");
  EXPECT_EQ(parsed["ollama_installed"], true);
  EXPECT_EQ(parsed["local_slow"], false);
  // The raw text is checked because a machine that is not slow must send local_note as an explicit
  // null and as the last key.
  EXPECT_TRUE(reply->value().ends_with(R"("local_slow":false,"local_note":null})")) << reply->value();
  EXPECT_EQ(tools_.count(kOllamaVersion), 0u);  // the started server answers for the runtime
}

TEST_F(OnboardingCommandsTest, StatusCommandsChooseTheirRecommendationAndServer) {
  // Nothing stored: each call probes afresh and stores nothing.
  ASSERT_TRUE(call("required_model_status"));
  ASSERT_TRUE(call("list_model_inventory"));
  // Each status call with nothing stored runs its own probe, so the GPU tool ran once per call.
  EXPECT_EQ(tools_.count(kNvidiaSmi), 2u);
  EXPECT_FALSE(state_->settings.read()->model_recommendation);
  EXPECT_EQ(asked_urls_, (std::vector<std::string>{"http://127.0.0.1:11434", "http://127.0.0.1:11434"}));

  // An assessment's recommendation is used when no probe result is stored; no probe runs.
  AssessmentResult assessment;
  assessment.recommendation.tier = HardwareTier::T2;
  assessment.recommendation.warm_set = {{"phi3:mini", 2.3, "ideate"}};
  state_->settings.write()->assessment = assessment;
  // Recorded calls are cleared so the count below covers only the next command.
  tools_.calls.clear();
  listing_ = std::vector<std::string>{"phi3:mini"};
  auto inventory = call("list_model_inventory");
  ASSERT_TRUE(inventory);
  EXPECT_EQ(*inventory,
            R"({"installed":["phi3:mini"],"recommended":[{"id":"phi3:mini","role_hint":"ideate","download_size_gb":2.3,"installed":true}],"optional":[]})");
  EXPECT_EQ(tools_.count(kNvidiaSmi), 0u);

  // The probe's stored recommendation wins over the assessment's; a started server is the one asked, and it
  // stands for the runtime without running "ollama".
  state_->settings.write()->model_recommendation = Recommendation{HardwareTier::T0, {{"llama3.2:3b", 2.0, "write"}}, {}, 2.0};
  services_->model_server_url = "http://127.0.0.1:40123";
  listing_ = error("Connection refused");
  asked_urls_.clear();
  tools_.calls.clear();
  auto status = call("required_model_status");
  ASSERT_TRUE(status);
  EXPECT_EQ(*status,
            R"({"required":[{"id":"llama3.2:3b","role_hint":"write","download_size_gb":2.0,"installed":false}],)"
            R"("required_missing_gb":2.0,"required_ready":false,"optional_missing":[],"optional_missing_gb":0.0,)"
            R"("runtime_available":true})");
  EXPECT_EQ(asked_urls_, std::vector<std::string>{"http://127.0.0.1:40123"});
  // No tool ran at all: the stored recommendation made a probe unneeded, and the server made the
  // runtime check unneeded.
  EXPECT_TRUE(tools_.calls.empty());
}

TEST(RequiredStatus, InstalledByPrefixRequiredByExactId) {
  // The real catalog decides which warm-set ids are required. In these cases that is llama3.2:3b,
  // while nomic-embed-text and gemma4:e4b are reported as optional when missing.
  const dormiq::ModelCatalog catalog = dormiq::load_model_catalog();
  const Recommendation warm{HardwareTier::T2,
                            {{"llama3.2:3b", 2.0, "write"}, {"nomic-embed-text", 0.3, "embed"}, {"gemma4:e4b", 4.0, "ideate"}},
                            {{"phi4:14b", 9.0, "improve"}},
                            6.3};
  using Names = std::vector<std::string>;
  struct Case {
    std::string name;
    Names installed;
    Names required;
    Names optional_missing;
  };
  // Only missing models are listed. An installed name counts when it equals the id or adds a ":"
  // tag, as with nomic-embed-text:latest. A longer tag, a shorter name or a different letter case
  // does not count.
  const std::vector<Case> cases = {
      {"nothing installed", {}, {"llama3.2:3b"}, {"nomic-embed-text", "gemma4:e4b"}},
      {"tagged names count", {"nomic-embed-text:latest", "llama3.2:3b"}, {}, {"gemma4:e4b"}},
      {"a longer name does not", {"llama3.2:3b-instruct-q4", "gemma4:e4b-it"}, {"llama3.2:3b"}, {"nomic-embed-text", "gemma4:e4b"}},
      {"letter case matters", {"LLAMA3.2:3B", "Gemma4:e4b"}, {"llama3.2:3b"}, {"nomic-embed-text", "gemma4:e4b"}},
      {"a shorter name does not", {"llama3.2", "gemma4"}, {"llama3.2:3b"}, {"nomic-embed-text", "gemma4:e4b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RequiredModelStatus status = compute_required_status(catalog, warm, c.installed, false);
    Names required, optional;
    for (const auto& e : status.required) required.push_back(e.id);
    for (const auto& e : status.optional_missing) optional.push_back(e.id);
    EXPECT_EQ(required, c.required);
    EXPECT_EQ(optional, c.optional_missing);
    // required_ready is true exactly when no required model is missing.
    EXPECT_EQ(status.required_ready, c.required.empty());
    EXPECT_FALSE(status.runtime_available);
  }

  // A required id the catalog does not list never blocks; a required model in the warm set is counted once.
  dormiq::ModelCatalog edited = catalog;
  // ghost:1b is not in the catalog, so it is dropped. nomic-embed-text becomes required and so
  // leaves the optional list. llama3.2:3b is installed and does not appear.
  edited.required_models = {"ghost:1b", "nomic-embed-text", "llama3.2:3b"};
  const RequiredModelStatus status = compute_required_status(edited, warm, {"llama3.2:3b"}, true);
  ASSERT_EQ(status.required.size(), 1u);
  EXPECT_EQ(status.required[0], (ModelStatusEntry{"nomic-embed-text", "embed", 0.3, false}));
  EXPECT_EQ(status.optional_missing, (std::vector<ModelStatusEntry>{{"gemma4:e4b", "ideate", 4.0, false}}));
  // 0.3 is nomic-embed-text alone. 4.0 is gemma4:e4b alone. phi4:14b from the optional set is not
  // in optional_missing, so it adds nothing.
  EXPECT_EQ(status.required_missing_gb, 0.3);
  EXPECT_EQ(status.optional_missing_gb, 4.0);
}

}  // namespace
}  // namespace tavrin
