// The installed-model listing and the two status commands against the model-server stand-in on loopback, and the
// runtime check against a fake "ollama" found through PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>

#include "dormiq-core/model_manager/installed_models.h"
#include "onboarding/fake_host.h"
#include "onboarding/onboarding_commands.h"
#include "platform/child_process.h"
#include "platform/net.h"
#include "platform/program_search.h"
#include "support/matchers.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tavrin {
namespace {

using Names = std::vector<std::string>;

// The stand-in playing the model server on a free loopback port, listing `models`; stopped with the test.
class ModelServer {
 public:
  // Picks a free loopback port and starts STANDIN_OLLAMA with the port as its argument and the
  // models in STANDIN_MODELS. It then waits until a TCP connect succeeds, so requests do not race
  // the server's start.
  explicit ModelServer(const std::string& models) : port_(platform::free_loopback_port().value()) {
    platform::SpawnOptions options;
    options.program = STANDIN_OLLAMA;
    options.args = {std::to_string(port_)};
    options.env = {{"STANDIN_MODELS", models}};
    options.stdin_mode = platform::StdinMode::Null;
    child_.emplace(platform::ChildProcess::spawn(options).value());
    EXPECT_TRUE(testing::wait_until(
        [&] { return platform::tcp_connect("127.0.0.1", port_, std::chrono::milliseconds(200)); }));
  }
  // The child is killed and then waited for.
  ~ModelServer() {
    child_->kill();
    (void)child_->wait();
  }

  // Base URL with no trailing slash. Tests append paths or slashes to it.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  uint16_t port_;
  std::optional<platform::ChildProcess> child_;
};

// Takes a port that is free at the moment of the call and starts nothing on it, so any request to
// this URL fails to connect.
std::string closed_port_url() { return "http://127.0.0.1:" + std::to_string(platform::free_loopback_port().value()); }

// The listing keeps the server's order and duplicates, and tolerates extra slashes after the base
// URL. An unknown path yields the 404 text, an empty server yields an empty list, and an
// unreachable one yields an error starting "http error: ".
TEST(ListInstalledModels, NamesAsTheServerListsThem) {
  ModelServer server("llama3.2:3b,nomic-embed-text:latest,llama3.2:3b");
  EXPECT_THAT(dormiq::list_installed_models(server.url()),
              IsOkAndHolds(Names{"llama3.2:3b", "nomic-embed-text:latest", "llama3.2:3b"}));
  EXPECT_THAT(dormiq::list_installed_models(server.url() + "//"),
              IsOkAndHolds(Names{"llama3.2:3b", "nomic-embed-text:latest", "llama3.2:3b"}));
  // A path the server does not know answers 404.
  EXPECT_THAT(dormiq::list_installed_models(server.url() + "/v2"), ErrorIs("http error: tags status 404 Not Found"));
  ModelServer empty("");
  EXPECT_THAT(dormiq::list_installed_models(empty.url()), IsOkAndHolds(Names{}));

  auto down = dormiq::list_installed_models(closed_port_url());
  ASSERT_FALSE(down.has_value());
  EXPECT_TRUE(down.error().starts_with("http error: ")) << down.error();
}

// The services hold a HostProbe on the fakes and the real listing function.
class StatusAgainstServerTest : public ::testing::Test {
 protected:
  StatusAgainstServerTest() {
    services_->probe = std::make_shared<HostProbe>(tools_, facts_, testing::programs_in_usr_bin());
    services_->list_installed = [](const std::string& url) { return dormiq::list_installed_models(url); };
  }

  Reply call(const std::string& name) {
    // The executor runs each task inline, so the reply callback has already run when invoke
    // returns. value() would throw if no reply had come.
    auto table = ShellCommandTable::create(onboarding_commands(services_), [](std::function<void()> t) { t(); });
    std::optional<Reply> answer;
    table->invoke(name, nlohmann::json::object(), CommandContext{nullptr, state_, nullptr},
                  [&](Reply r) { answer = std::move(r); });
    return answer.value();
  }

  testing::FakeTools tools_;
  std::shared_ptr<testing::FakeFacts> facts_ = std::make_shared<testing::FakeFacts>();
  std::shared_ptr<OnboardingServices> services_ = std::make_shared<OnboardingServices>();
  // state_ is shared across calls, so the settings stored by probe_hardware are seen by later
  // status commands.
  std::shared_ptr<AppState> state_ = new_app_state();
};

TEST_F(StatusAgainstServerTest, RequiredStatusAndInventoryReplies) {
  // The probe of a machine without GPU information stores the small set: llama3.2:3b, nomic-embed-text,
  // granite4.1:8b, and no optional models.
  ASSERT_THAT(call("probe_hardware"), IsOk());
  // Replies are compared as exact JSON text, so key order and number formatting are part of the
  // check. 0.3 + 5.0 gives optional_missing_gb 5.3.
  const std::string llama = R"({"id":"llama3.2:3b","role_hint":"write","download_size_gb":2.0,"installed":false})";
  const std::string nomic = R"({"id":"nomic-embed-text","role_hint":"embed","download_size_gb":0.3,"installed":false})";
  const std::string granite = R"({"id":"granite4.1:8b","role_hint":"write","download_size_gb":5.0,"installed":false})";
  const std::string missing_all = R"({"required":[)" + llama + R"(],"required_missing_gb":2.0,"required_ready":false,)" +
                                  R"("optional_missing":[)" + nomic + "," + granite +
                                  R"(],"optional_missing_gb":5.3,"runtime_available":true})";
  const std::string nothing_installed =
      R"({"installed":[],"recommended":[)" + llama + "," + nomic + "," + granite + R"(],"optional":[]})";
  // Turns the first "false" in an entry into "true", marking the model installed.
  auto installed = [](std::string entry) { return entry.replace(entry.find("false"), 5, "true"); };

  struct Case {
    std::string name;
    std::optional<std::string> models;  // absent: no server listens at the started server's address
    std::string status;
    std::string inventory;
  };
  // In the last row, "nomic-embed-text:latest" satisfies nomic-embed-text, but "granite4.1:8b-q2"
  // does not satisfy granite4.1:8b, so granite stays missing at 5.0.
  const std::vector<Case> cases = {
      {"empty server", "", missing_all, nothing_installed},
      {"server down", std::nullopt, missing_all, nothing_installed},
      {"required model listed", "llama3.2:3b,nomic-embed-text:latest,granite4.1:8b-q2",
       R"({"required":[],"required_missing_gb":0.0,"required_ready":true,"optional_missing":[)" + granite +
           R"(],"optional_missing_gb":5.0,"runtime_available":true})",
       R"({"installed":["llama3.2:3b","nomic-embed-text:latest","granite4.1:8b-q2"],"recommended":[)" +
           installed(llama) + "," + installed(nomic) + "," + granite + R"(],"optional":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ModelServer> server;
    // The server lives only for this row.
    if (c.models) server.emplace(*c.models);
    // Start-up launched the model server: its address is asked, and it stands for the runtime.
    services_->model_server_url = server ? server->url() : closed_port_url();
    EXPECT_EQ(call("required_model_status"), Reply(c.status));
    EXPECT_EQ(call("list_model_inventory"), Reply(c.inventory));
  }
  // The fake has no answer for ollama --version, yet runtime_available is true above. With a
  // server URL set, the status commands ran no runtime check of their own.
  EXPECT_EQ(tools_.count(testing::kOllamaVersion), 1u);  // only the probe asked for the runtime
}

// Uses the real tool runner and a PATH search on a temp directory that holds a shell script. No
// server URL is set, so the listing is asked at the default address. The runtime counts as
// available if that listing answers or if ollama on PATH exits 0.
TEST_F(StatusAgainstServerTest, WithoutAStartedServerTheRuntimeIsAnAnsweringServerOrOllamaOnPath) {
  testing::TempDir bin;
  auto tool = [&](const std::string& script) {
    // The script gets a shebang and mode 0755 so it can be executed.
    const auto path = bin.write("ollama", "#!/bin/sh\n" + script + "\n");
    ::chmod(path.c_str(), 0755);
  };
  services_->probe = std::make_shared<HostProbe>(platform::system_tool_runner(), facts_, platform::find_program_in_path);
  // A T0 recommendation is stored directly, so required_model_status can run without a
  // probe_hardware call first.
  state_->settings.write()->model_recommendation = Recommendation{HardwareTier::T0, {}, {}, 0.0};
  bool server_answers = false;
  std::vector<std::string> asked;
  // Records each URL asked and answers with an empty list or an error, depending on
  // server_answers.
  services_->list_installed = [&](const std::string& url) -> Result<Names> {
    asked.push_back(url);
    if (server_answers) return Names{};
    return error("http error: tags request failed");
  };
  struct Case {
    std::string name;
    std::optional<std::string> script;
    bool server_answers;
    bool available;
  };
  const std::vector<Case> cases = {
      {"exits 0", "echo 'ollama version is 0.0.0'; exit 0", false, true},
      {"exits 1", "exit 1", false, false},
      {"not on PATH", std::nullopt, false, false},
      {"not on PATH, a server answers at the default address", std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the script left by the previous row. remove returns false without error when the
    // file is absent.
    std::filesystem::remove(bin / "ollama");
    if (c.script) tool(*c.script);
    server_answers = c.server_answers;
    // For this row, PATH holds only the temp directory, so find_program_in_path can find nothing
    // but the script.
    testing::ScopedEnv path("PATH", bin.path().string());
    const nlohmann::json reply = nlohmann::json::parse(call("required_model_status").value());
    EXPECT_EQ(reply["runtime_available"], c.available);
    EXPECT_EQ(asked.back(), "http://127.0.0.1:11434");
  }
}

}  // namespace
}  // namespace tavrin
