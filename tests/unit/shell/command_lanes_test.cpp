// The assembled command table against a model server that accepts and never answers: the page's poll neither
// multiplies the server's calls nor holds up the other commands, and the exit waits for none of it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/http_client.h"
#include "dormiq-core/model_manager/installed_models.h"
#include "onboarding/onboarding_commands.h"
#include "shell/commands.h"
#include "shell/task_pool.h"
#include "support/wait.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Accepts every connection on 127.0.0.1 and never reads or answers; counts the connections.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        held_.push_back(conn);
        ++accepted_;
      }
    });
  }
  ~SilentServer() {
    stop_ = true;
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_ = false;
  std::atomic<int> accepted_ = 0;
  std::vector<int> held_;
  std::thread thread_;
};

TEST(CommandLanes, AModelServerThatNeverAnswersHoldsUpNothingElse) {
  SilentServer server;
  auto general = std::make_shared<TaskPool>("t-general", 4);
  auto model_server = std::make_shared<TaskPool>("t-model", 2);
  const TaskLanes lanes{[general](std::function<void()> w) { (void)general->post(std::move(w)); },
                        [model_server](std::function<void()> w) { (void)model_server->post(std::move(w)); }};

  auto services = std::make_shared<OnboardingServices>();
  services->model_server_url = server.url();
  services->list_installed = [](const std::string& url) { return dormiq::list_installed_models(url); };
  auto state = new_app_state();
  state->settings.write()->model_recommendation = Recommendation{};  // no probe needed
  auto table = assemble_command_table(onboarding_commands(services), lanes);
  ASSERT_TRUE(table.has_value()) << table.error();
  const CommandContext context{nullptr, state, std::make_shared<RuntimeSlots>()};

  // The page polls every 25 ms a server that takes 10 s to fail each call, and checks its models now and then.
  for (int i = 0; i < 40; ++i) {
    table->invoke("required_model_status", nlohmann::json::object(), context, [](Reply) {});
    if (i % 10 == 0) table->invoke("list_model_inventory", nlohmann::json::object(), context, [](Reply) {});
    std::this_thread::sleep_for(25ms);
  }

  // A command that does not talk to the model server answers at once.
  auto answered = std::make_shared<std::promise<Reply>>();
  const auto asked = Clock::now();
  table->invoke("get_model_download_status", nlohmann::json::object(), context,
                [answered](Reply r) { answered->set_value(std::move(r)); });
  auto reply = answered->get_future();
  ASSERT_EQ(reply.wait_for(50ms), std::future_status::ready) << "queued behind the model server's calls";
  EXPECT_LT(Clock::now() - asked, 50ms);
  EXPECT_TRUE(reply.get().has_value());

  // One status call and one listing reached the server, however often the page asked.
  EXPECT_TRUE(testing::wait_until([&] { return server.accepted() == 2; }, 2s));
  EXPECT_EQ(server.accepted(), 2);

  // Exit: what is queued is dropped, running transfers are told to end, and nothing is waited for past the bound.
  const auto exit_began = Clock::now();
  http::begin_exit();
  const bool general_done = general->finish(exit_began + 150ms);
  const bool model_server_done = model_server->finish(exit_began + 150ms);
  EXPECT_LT(Clock::now() - exit_began, 200ms);
  EXPECT_TRUE(general_done);
  (void)model_server_done;
  // The stuck transfers see the exit at their next progress check, about a second on.
  EXPECT_TRUE(testing::wait_until([&] { return model_server->running() == 0; }, 3s));
}

}  // namespace
}  // namespace tavrin
