#include "locations/locations.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/time.h"
#include "platform/child_process.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "zelt-runtime-manager/runtime_lock.h"

namespace tavrin {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

class LocationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", home_.path().c_str(), 1);
    unsetenv("QZ_QUARN_URL");
    unsetenv("QZ_SCHEDULER_BIND_HOST");
  }
  fs::path data() const { return home_.path() / "Library/Application Support/Tavrin"; }
  TempDir home_;
};

TEST_F(LocationsTest, DataDirIsUnderHomeOrTheCurrentFolder) {
  EXPECT_EQ(app_data_dir(), data());
  EXPECT_FALSE(fs::exists(data()));  // not created here
}

TEST_F(LocationsTest, ControlPlaneUrlSources) {
  struct Case {
    std::string name;
    std::optional<std::string> env;
    std::optional<std::string> config;
    std::string expect;
  };
  const std::string def(kDefaultControlPlaneUrl);
  const std::vector<Case> cases = {
      {"nothing set", std::nullopt, std::nullopt, def},
      {"environment wins, path kept", " https://env.example/base/ ", R"({"quarn_url":"https://file.example"})",
       "https://env.example/base/"},
      {"blank environment falls to the file", " \t ", "{\"quarn_url\":\"\\u00a0 https://file.example \\n\"}",
       "https://file.example"},
      {"number", std::nullopt, R"({"quarn_url":5})", def},
      {"array document", std::nullopt, R"(["https://file.example"])", def},
      {"invalid JSON", std::nullopt, R"({"quarn_url":"https://file.example")", def},
      {"trailing text", std::nullopt, R"({"quarn_url":"https://file.example"} x)", def},
      {"nested too deep", std::nullopt,
       R"({"quarn_url":"https://file.example","x":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}", def},
      {"blank value", std::nullopt, R"({"quarn_url":"   "})", def},
      {"invalid UTF-8 file", std::nullopt, "{\"quarn_url\":\"https://\xFF\"}", def},
      {"environment not UTF-8", "\xFF", R"({"quarn_url":"https://file.example"})", "https://file.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    if (c.env) setenv("QZ_QUARN_URL", c.env->c_str(), 1); else unsetenv("QZ_QUARN_URL");
    if (c.config) home_.write("Library/Application Support/Tavrin/config.json", *c.config);
    EXPECT_EQ(control_plane_url(), c.expect);
  }
}

TEST_F(LocationsTest, SchedulerBindHost) {
  EXPECT_EQ(scheduler_bind_host(), "127.0.0.1");
  setenv("QZ_SCHEDULER_BIND_HOST", "  0.0.0.0 \n", 1);
  EXPECT_EQ(scheduler_bind_host(), "0.0.0.0");
  setenv("QZ_SCHEDULER_BIND_HOST", "   ", 1);
  EXPECT_EQ(scheduler_bind_host(), "127.0.0.1");
}

TEST(BundleRoot, ByFolderNamesOnly) {
  EXPECT_EQ(bundle_root_of("/Applications/Tavrin.app/Contents/MacOS/tavrin"), fs::path("/Applications/Tavrin.app"));
  EXPECT_EQ(bundle_root_of("/Applications/Tavrin.app/Contents/macos/tavrin"), std::nullopt);
  EXPECT_EQ(bundle_root_of("/Applications/Tavrin.app/Other/MacOS/tavrin"), std::nullopt);
  EXPECT_EQ(bundle_root_of("/opt/tavrin/tavrin"), std::nullopt);
  EXPECT_EQ(bundle_root_of("tavrin"), std::nullopt);
  EXPECT_EQ(running_bundle_root(), std::nullopt);
}

// A listener on a free loopback port, closed with the object.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 8);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_;
};

TEST_F(LocationsTest, PortOwnership) {
  Listener listener;  // held by this test: a squatter to the shell
  const uint16_t port = listener.port();
  testing::TempDir scratch;
  auto sleeper = platform::ChildProcess::spawn({TEST_CHILD_PATH, {}, {}, std::nullopt, platform::StdinMode::Null});
  ASSERT_TRUE(sleeper);
  const auto live = static_cast<uint32_t>(sleeper->pid());
  auto server = platform::ChildProcess::spawn(
      {TEST_CHILD_PATH, {"--listen", (scratch / "port").string()}, {}, std::nullopt, platform::StdinMode::Null});
  ASSERT_TRUE(server);
  const auto server_port = static_cast<uint16_t>(std::stoul(testing::await_file(scratch / "port")));
  const auto server_pid = static_cast<uint32_t>(server->pid());
  auto dead_child = platform::ChildProcess::spawn({TEST_CHILD_PATH, {"--exit", "0"}, {}, std::nullopt, platform::StdinMode::Null});
  ASSERT_TRUE(dead_child);
  const auto dead = static_cast<uint32_t>(dead_child->pid());
  ASSERT_TRUE(dead_child->wait());
  const auto lock_path = data() / "run" / "engine" / "runtime.lock";
  const std::string install = fs::path(TEST_CHILD_PATH).parent_path().string();

  struct Case {
    std::string name;
    uint16_t port;
    std::optional<zelt::runtime::RuntimeLockfile> lock;
    bool foreign;
  };
  // A lock written the moment its process started, unless told otherwise.
  auto lock = [&](uint32_t pid, uint16_t p, int64_t shift = 0, std::string binary = TEST_CHILD_PATH) {
    const int64_t created = platform::process_by_pid(pid) ? *platform::process_by_pid(pid)->created : 0;
    return zelt::runtime::RuntimeLockfile{pid, p, std::move(binary), "0.1.0", format_rfc3339_millis(created + shift), "id"};
  };
  const std::vector<Case> cases = {
      {"no lock", port, std::nullopt, true},
      {"lock for another port", port, lock(live, static_cast<uint16_t>(port + 1)), true},
      {"lock with a dead pid", port, zelt::runtime::RuntimeLockfile{dead, port, TEST_CHILD_PATH, "0.1.0",
                                                                   format_rfc3339_millis(0), "id"}, true},
      {"live side process beside a squatter that holds the port", port, lock(live, port), true},
      {"live pid created long before the lock", port, lock(live, port, 60'000), true},
      {"live pid created long after the lock: recycled", port, lock(live, port, -60'000), true},
      {"the lock's process holds the listener", server_port, lock(server_pid, server_port), false},
      {"... but the lock names another binary", server_port, lock(server_pid, server_port, 0, "/bin/true"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    if (c.lock) {
      fs::create_directories(lock_path.parent_path());
      ASSERT_TRUE(zelt::runtime::write_runtime_lock(*c.lock, lock_path));
    }
    EXPECT_EQ(port_owned_by_foreign_process(c.port, "engine", install), c.foreign);
  }
  // The owner is not inside the install folder: foreign.
  EXPECT_TRUE(port_owned_by_foreign_process(server_port, "engine", (scratch / "elsewhere").string()));
  // Nothing listens: never foreign, whatever the lock says.
  auto unused = platform::ChildProcess::spawn({TEST_CHILD_PATH, {"--exit", "0"}, {}, std::nullopt, platform::StdinMode::Null});
  ASSERT_TRUE(unused);
  (void)unused->wait();
  EXPECT_FALSE(port_owned_by_foreign_process(1, "engine"));
  for (auto* child : {&*sleeper, &*server}) {
    child->kill();
    (void)child->wait();
  }
}

}  // namespace
}  // namespace tavrin
