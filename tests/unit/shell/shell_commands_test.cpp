// The shell's command table as the page meets it: name and payload in, the exact reply or error out.
#include "shell/shell_commands.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "common/time.h"
#include "platform/child_process.h"
#include "platform/process.h"
#include "platform/system_clock.h"
#include "shell/commands.h"
#include "shell/engine_watch.h"
#include "stack/port_ownership.h"
#include "stack/sidecar_start.h"
#include "support/ports.h"
#include "support/fake_webview.h"
#include "support/matchers.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "zelt-runtime-manager/runtime_lock.h"

namespace tavrin {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// A save dialog that answers as the test says.
class ScriptedDialog final : public webview::SaveDialog {
 public:
  void choose(const std::string& name, const std::string& filter, const std::string& ext,
              std::function<void(std::optional<std::string>)> done) override {
    asked.push_back(name + "|" + filter + "|" + ext);
    done(answer);
  }
  std::optional<std::string> answer;
  std::vector<std::string> asked;
};

class ShellCommandsTest : public ::testing::Test {
 protected:
  ShellCommandsTest() : home_env_("HOME", home_.path().string()), data_env_("XDG_DATA_HOME", (home_ / "data").string()) {
    services_->stores = std::make_shared<StoreFolder>(home_ / "store");
    services_->start_at_login = [] () -> Result<std::shared_ptr<StartAtLogin>> { return error("no session bus here"); };
    services_->save_dialog = dialog_;
    services_->keystore = std::make_shared<NotStartedKeystore>();
    services_->cached_keys = std::make_shared<NoCachedNodeKeys>();
    services_->clock = std::make_shared<platform::SystemClock>();
    app_.add_window("main");
    table_.emplace(ShellCommandTable::create(shell_commands(services_), [](std::function<void()> t) { t(); }).value());
  }

  std::optional<Reply> call(const std::string& name, Payload payload) {
    std::optional<Reply> answer;
    if (!table_->invoke(name, std::move(payload), CommandContext{&app_, state_, slots_}, [&](Reply r) { answer = r; }))
      return Reply(std::unexpected(command_not_found(name)));
    return answer;
  }

  testing::TempDir home_;
  testing::ScopedEnv home_env_, data_env_;
  std::shared_ptr<CommandServices> services_ = std::make_shared<CommandServices>();
  std::shared_ptr<ScriptedDialog> dialog_ = std::make_shared<ScriptedDialog>();
  std::shared_ptr<AppState> state_ = new_app_state();
  std::shared_ptr<RuntimeSlots> slots_ = std::make_shared<RuntimeSlots>();
  testing::FakeApp app_;
  std::optional<ShellCommandTable> table_;
};

TEST_F(ShellCommandsTest, RepliesAndErrors) {
  const std::string gate = "Contributing idle compute is not available in this version.";
  auto invalid = [](std::string key, std::string cmd, std::string reason) -> Reply {
    return std::unexpected("invalid args `" + key + "` for command `" + cmd + "`: " + reason);
  };
  struct Case {
    std::string name;
    std::string payload;
    Reply reply;
  };
  const std::vector<Case> cases = {
      {"contribute_feature_enabled", "{}", "false"},
      {"cabrane_ready", R"({"extra":1})", "false"},  // start-up did not vouch for 8901
      {"grant_consent", "{}", std::unexpected(gate)},
      {"decline_mesh", "{}", std::unexpected(gate)},
      {"logout ", "{}", std::unexpected("Command logout  not found")},
      {"Get_status", "{}", std::unexpected("Command Get_status not found")},
      {"ui_zoom_step", "{}", invalid("delta", "ui_zoom_step", "command ui_zoom_step missing required key delta")},
      {"set_ui_zoom", R"({"percent":100.0})",
       invalid("percent", "set_ui_zoom", "invalid type: floating point `100.0`, expected u32")},
      {"set_ui_zoom", R"({"percent":1e2})",
       invalid("percent", "set_ui_zoom", "invalid type: floating point `100.0`, expected u32")},
      {"set_ui_zoom", R"({"percent":-5})", invalid("percent", "set_ui_zoom", "invalid value: integer `-5`, expected u32")},
      {"set_paused", R"({"paused":null})", invalid("paused", "set_paused", "invalid type: null, expected a boolean")},
      {"set_paused", R"({"paused":"yes"})",
       invalid("paused", "set_paused", "invalid type: string \"yes\", expected a boolean")},
      {"set_instant_off", R"({})", invalid("off", "set_instant_off", "command set_instant_off missing required key off")},
      {"save_settings", R"({})", invalid("settings", "save_settings", "command save_settings missing required key settings")},
      {"set_autostart", R"({"enabled":true})", std::unexpected("no session bus here")},
      {"save_report_markdown", R"({"content":"x"})",
       invalid("defaultName", "save_report_markdown", "command save_report_markdown missing required key defaultName")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.payload);
    auto reply = call(c.name, Json::parse(c.payload));
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, c.reply);
  }
  EXPECT_TRUE(dialog_->asked.empty());  // the argument error came before any dialog
}

TEST_F(ShellCommandsTest, PausingChangesMemoryOnlyAndSettingsNeverCarryKeys) {
  auto paused = call("set_paused", Json{{"paused", true}});
  ASSERT_THAT(*paused, IsOk());
  EXPECT_TRUE(Json::parse(paused->value()).contains("keystore")) << paused->value();  // an AppStatus
  EXPECT_FALSE(fs::exists(home_ / "store" / "tavrin.settings.json"));
  state_->settings.write()->keys = NodeKeys{};
  auto settings = call("get_settings", Json::object());
  ASSERT_THAT(*settings, IsOk());
  const Json record = Json::parse(settings->value());
  EXPECT_EQ(record["policy"]["user_paused"], true);
  EXPECT_FALSE(record.contains("keys"));
}

TEST_F(ShellCommandsTest, ZoomCommandsAnswerAndApply) {
  auto set = call("set_ui_zoom", Json{{"percent", 0}});
  ASSERT_THAT(*set, IsOk());
  EXPECT_EQ(Json::parse(set->value())["percent"], 50);
  EXPECT_EQ(testing::read_text(home_ / "Library/Application Support/Tavrin/ui_zoom.json"), R"({"percent":50})");
  auto reset = call("ui_zoom_reset", Json::object());
  ASSERT_THAT(*reset, IsOk());
  EXPECT_FALSE(fs::exists(home_ / "Library/Application Support/Tavrin/ui_zoom.json"));
}

TEST_F(ShellCommandsTest, ReportExport) {
  // Cancelled: null, nothing written.
  auto cancelled = call("save_report_markdown", Json{{"content", "# R"}, {"defaultName", "report.md"}});
  EXPECT_THAT(*cancelled, IsOkAndHolds(std::string("null")));
  EXPECT_EQ(dialog_->asked, std::vector<std::string>{"report.md|Markdown|md"});

  // An existing file is replaced byte for byte; an empty content makes an empty file.
  const fs::path target = home_.write("out/report.md", "old and longer content");
  dialog_->answer = target.string();
  auto saved = call("save_report_markdown", Json{{"content", "# Report\r\nline"}, {"defaultName", ""}});
  EXPECT_THAT(*saved, IsOkAndHolds(Json(target.string()).dump()));
  EXPECT_EQ(testing::read_text(target), "# Report\r\nline");
  EXPECT_THAT(*call("save_report_markdown", Json{{"content", ""}, {"defaultName", "x"}}), IsOk());
  EXPECT_EQ(testing::read_text(target), "");

  // A folder that does not exist: the OS error, and no stray file.
  dialog_->answer = (home_ / "missing" / "r.md").string();
  auto failed = call("save_report_markdown", Json{{"content", "x"}, {"defaultName", "r.md"}});
  EXPECT_THAT(*failed, ErrorIs("No such file or directory (os error 2)"));
}

TEST_F(ShellCommandsTest, ReportExportKeepsWhatAWriteInPlaceKeeps) {
  struct Case {
    std::string name;
    fs::perms mode;          // of the existing target
    std::string link;        // the chosen path is a link to the target with this text; empty: the target itself
    int links_in_chain = 1;  // a link to a link ... to the target
  };
  const std::vector<Case> cases = {
      {"private file", fs::perms::owner_read | fs::perms::owner_write, ""},
      {"group-readable file", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read, ""},
      {"relative link", fs::perms::owner_read | fs::perms::owner_write, "../targets/report.md"},
      {"absolute link", fs::perms::owner_read | fs::perms::owner_write, "ABSOLUTE"},
      {"chain of links", fs::perms::owner_read | fs::perms::owner_write, "../targets/report.md", 3},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = home_ / ("round" + std::to_string(++round));
    const fs::path target = home_.write(fs::relative(dir / "targets/report.md", home_.path()).string(), "old");
    fs::permissions(target, c.mode, fs::perm_options::replace);
    fs::path chosen = target;
    if (!c.link.empty()) {
      fs::create_directories(dir / "chosen");
      fs::path points_to = c.link == "ABSOLUTE" ? target : fs::path(c.link);
      for (int i = 0; i < c.links_in_chain; ++i) {
        chosen = dir / "chosen" / ("link" + std::to_string(i) + ".md");
        fs::create_symlink(points_to, chosen);
        points_to = chosen.filename();
      }
    }
    dialog_->answer = chosen.string();
    EXPECT_THAT(*call("save_report_markdown", Json{{"content", "# new"}, {"defaultName", "r.md"}}),
                IsOkAndHolds(Json(chosen.string()).dump()));
    EXPECT_EQ(fs::status(target).permissions(), c.mode);
    EXPECT_EQ(testing::read_text(target), "# new");
    EXPECT_EQ(fs::is_symlink(chosen), !c.link.empty());
    // Nothing else is left in the target's folder: no temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
  }

  // A file the user may not write is refused, as a write in place would be (root may write anything).
  if (::geteuid() != 0) {
    const fs::path read_only = home_.write("read-only.md", "old");
    fs::permissions(read_only, fs::perms::owner_read, fs::perm_options::replace);
    dialog_->answer = read_only.string();
    EXPECT_THAT(*call("save_report_markdown", Json{{"content", "x"}, {"defaultName", "r.md"}}),
                ErrorIs("Permission denied (os error 13)"));
    EXPECT_EQ(testing::read_text(read_only), "old");
  }

  // A dangling link: the write creates the file it names, as opening it for writing would.
  const fs::path dangling = home_ / "dangling.md";
  fs::create_symlink("made-by-save.md", dangling);
  dialog_->answer = dangling.string();
  EXPECT_THAT(*call("save_report_markdown", Json{{"content", "x"}, {"defaultName", "r.md"}}), IsOk());
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_EQ(testing::read_text(home_ / "made-by-save.md"), "x");

  // A loop of links is the system's own error, and nothing is written.
  fs::create_symlink("loop-b.md", home_ / "loop-a.md");
  fs::create_symlink("loop-a.md", home_ / "loop-b.md");
  dialog_->answer = (home_ / "loop-a.md").string();
  EXPECT_THAT(*call("save_report_markdown", Json{{"content", "x"}, {"defaultName", "r.md"}}),
              ErrorIs("Too many levels of symbolic links (os error 40)"));
  EXPECT_TRUE(fs::is_symlink(home_ / "loop-a.md"));
}

TEST_F(ShellCommandsTest, CabraneReadyNeverVouchesForAnUntrustedPort) {
  EXPECT_FALSE(cabrane_ready(EngineSource::None));
}

// Ready means the listener is the engine our lock describes; an answer from a squatter is not enough.
TEST_F(ShellCommandsTest, CabraneReadyOnlyForTheEngineItsLockDescribes) {
  testing::TempDir scratch;
  auto engine = platform::ChildProcess::spawn(
      {TEST_CHILD_PATH, {"--listen", (scratch / "port").string()}, {}, std::nullopt, platform::StdinMode::Null});
  ASSERT_TRUE(engine);
  const auto engine_port = static_cast<uint16_t>(std::stoul(testing::await_file(scratch / "port")));
  auto bystander = platform::ChildProcess::spawn({TEST_CHILD_PATH, {}, {}, std::nullopt, platform::StdinMode::Null});
  ASSERT_TRUE(bystander);
  // This test process squats on a port of its own.
  const int squatter = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(squatter, 8), 0);
  ::getsockname(squatter, reinterpret_cast<sockaddr*>(&addr), &len);
  const uint16_t squat_port = ntohs(addr.sin_port);

  const fs::path lock_path = home_ / "Library/Application Support/Tavrin/run/engine/runtime.lock";
  fs::create_directories(lock_path.parent_path());
  const std::string install = fs::path(TEST_CHILD_PATH).parent_path().string();
  auto lock_for = [](pid_t pid, uint16_t port) {
    const auto created = *platform::process_by_pid(static_cast<uint32_t>(pid))->created;
    return zelt::runtime::RuntimeLockfile{static_cast<uint32_t>(pid), port, TEST_CHILD_PATH, "0.1.0",
                                          format_rfc3339_millis(created), "id"};
  };
  struct Case {
    const char* name;
    zelt::runtime::RuntimeLockfile lock;
    uint16_t port;
    EngineSource source;
    bool ready;
  };
  const std::vector<Case> cases = {
      {"our engine listens", lock_for(engine->pid(), engine_port), engine_port, EngineSource::Reused, true},
      {"start-up did not vouch for the port", lock_for(engine->pid(), engine_port), engine_port, EngineSource::None,
       false},
      {"a squatter answers beside our live engine", lock_for(bystander->pid(), squat_port), squat_port,
       EngineSource::Reused, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(zelt::runtime::write_runtime_lock(c.lock, lock_path));
    port_ownership(c.port).clear();
    EXPECT_EQ(prove_engine_owned(c.source, c.port, install), c.ready);
    EXPECT_EQ(cabrane_ready(c.source, c.port), c.ready);
  }
  ::close(squatter);
  for (auto* child : {&*engine, &*bystander}) {
    child->kill();
    (void)child->wait();
  }
}

// The engine start-up started is known by the child the stack holds, not by its executable: a script's
// executable is its interpreter. Here an interpreter runs the engine, and a descendant of it listens.
TEST_F(ShellCommandsTest, CabraneReadyForTheHeldChildEvenWhenAnInterpreterRunsIt) {
  testing::TempDir scratch;
  const fs::path script = scratch / "qz-engine";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\n\"" << TEST_CHILD_PATH << "\" --listen \"" << (scratch / "port").string() << "\"\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  auto engine = platform::ChildProcess::spawn({script.string(), {}, {}, std::nullopt, platform::StdinMode::Null});
  ASSERT_TRUE(engine);
  const auto port = static_cast<uint16_t>(std::stoul(testing::await_file(scratch / "port")));
  const auto pid = static_cast<uint32_t>(engine->pid());
  // A lock that names the script exactly, as start-up writes it, is no help to the check by child.
  const fs::path lock_path = home_ / "Library/Application Support/Tavrin/run/engine/runtime.lock";
  fs::create_directories(lock_path.parent_path());
  ASSERT_TRUE(zelt::runtime::write_runtime_lock(
      {pid, port, script.string(), "0.1.0", format_rfc3339_millis(*platform::process_by_pid(pid)->created), "id"},
      lock_path));

  EXPECT_FALSE(prove_engine_owned(EngineSource::Started, port, std::nullopt)) << "no child held for the port yet";
  EXPECT_FALSE(cabrane_ready(EngineSource::Started, port));
  note_held_child(port, pid);
  EXPECT_TRUE(prove_engine_owned(EngineSource::Started, port, std::nullopt));
  EXPECT_TRUE(cabrane_ready(EngineSource::Started, port));
  EXPECT_TRUE(engine_owns_port(EngineSource::Started, port, std::nullopt));
  // An engine of an earlier run, run by an interpreter too, is proven by its lock.
  port_ownership(port).clear();
  EXPECT_TRUE(prove_engine_owned(EngineSource::Reused, port, scratch.path().string()));
  EXPECT_TRUE(cabrane_ready(EngineSource::Reused, port));
  EXPECT_FALSE(cabrane_ready(EngineSource::None, port));
  EXPECT_FALSE(prove_engine_owned(EngineSource::None, port, std::nullopt));

  engine->kill();
  (void)engine->wait();
  EXPECT_FALSE(engine_owns_port(EngineSource::Started, port, std::nullopt)) << "the held child is gone";
  EXPECT_FALSE(cabrane_ready(EngineSource::Started, port));
}

// An engine whose listener is its child's, as when an interpreter runs it: started, held for its port and
// proven its owner, as start-up leaves it.
struct ProvenEngine {
  std::optional<platform::ChildProcess> root;
  uint32_t listener = 0;
  uint16_t port = 0;

  explicit ProvenEngine(const fs::path& scratch) {
    auto spawned = platform::ChildProcess::spawn({TEST_CHILD_PATH,
                                                  {"--spawn", TEST_CHILD_PATH, "--write-pid",
                                                   (scratch / "listener").string(), "--listen",
                                                   (scratch / "port").string(), "--end"},
                                                  {},
                                                  std::nullopt,
                                                  platform::StdinMode::Null});
    if (!spawned) return;
    root.emplace(std::move(*spawned));
    port = static_cast<uint16_t>(std::stoul("0" + testing::await_file(scratch / "port")));
    listener = static_cast<uint32_t>(std::stoul("0" + testing::await_file(scratch / "listener")));
    port_ownership(port).clear();
    note_held_child(port, static_cast<uint32_t>(root->pid()));
  }
  ~ProvenEngine() {
    if (listener) ::kill(static_cast<pid_t>(listener), SIGKILL);
    if (root) {
      root->kill();
      (void)root->wait();
    }
  }
};

// Exited, not yet reaped: no reaper has seen the death.
void await_exit_unreaped(pid_t pid) {
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
}

// A listener of the test process's own on `port`, once the port is free.
int take_port(uint16_t port) {
  int fd = -1;
  (void)testing::wait_until([&] { return (fd = testing::listen_on_loopback(port, 8)) >= 0; });
  return fd;
}

// Every bridge call from the engine's page asks whether the engine is still ours. The answer comes from the
// proof start-up made, kept exact by the engine's process handle and the port's listeners, with no read of
// the process table; each way of losing the port shows at the very next call, before any reaper or watch.
TEST_F(ShellCommandsTest, EngineOwnershipIsKnownWithoutReadingTheProcessTable) {
  enum class Loss { Engine, Listener };
  const struct {
    const char* name;
    Loss loss;
  } cases[] = {
      // Its listener lives on, orphaned: only the engine's own end tells.
      {"the engine dies", Loss::Engine},
      {"its listener ends and a stranger takes the port", Loss::Listener},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir scratch;
    ProvenEngine engine(scratch.path());
    ASSERT_TRUE(engine.root && engine.port && engine.listener);
    ASSERT_TRUE(prove_engine_owned(EngineSource::Started, engine.port, std::nullopt));

    const uint64_t reads = platform::process_table_reads();
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(cabrane_ready(EngineSource::Started, engine.port));
    int stranger = -1;
    if (c.loss == Loss::Engine) {
      ::kill(engine.root->pid(), SIGKILL);
      await_exit_unreaped(engine.root->pid());
    } else {
      ::kill(static_cast<pid_t>(engine.listener), SIGKILL);
      stranger = take_port(engine.port);
      ASSERT_GE(stranger, 0);
    }
    EXPECT_FALSE(cabrane_ready(EngineSource::Started, engine.port));
    EXPECT_EQ(platform::process_table_reads(), reads) << "the calls read the process table";
    // Nor does a new look make it ours again.
    EXPECT_FALSE(prove_engine_owned(EngineSource::Started, engine.port, std::nullopt));
    EXPECT_FALSE(cabrane_ready(EngineSource::Started, engine.port));
    if (stranger >= 0) ::close(stranger);
  }
}

// What the window reaches is a connection to 127.0.0.1 at the port: only a listener that such a connection can
// reach says whether the port is the engine's. Another program at another address of the machine (a development
// server bound to "localhost" often takes [::1]) never stands in the way; an engine that listens only elsewhere
// is not ready, since the window's load would never reach it; a program the window would reach instead is named
// in the log once, with its pid.
TEST_F(ShellCommandsTest, OnlyListenersAConnectionTo127001ReachesDecideOwnership) {
  const std::string self = std::to_string(::getpid());
  const struct {
    const char* name;
    const char* engine_at;
    const char* other_at;  // a listener of this test process on the engine's port; none when null
    bool ready;
    const char* logged;  // with "N" for the port
  } cases[] = {
      {"another program at [::1]", "127.0.0.1", "::1", true, ""},
      {"another program at 127.0.0.2", "127.0.0.1", "127.0.0.2", true, ""},
      {"another program at [::], IPv6 only", "127.0.0.1", "::", true, ""},
      {"the engine listens only at [::1]", "::1", nullptr, false, ""},
      {"the engine at [::1] and another program at 127.0.0.1", "::1", "127.0.0.1", false,
       "[tavrin] port N is not proven ours while another program listens at 127.0.0.1:N (pid SELF)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir scratch;
    auto engine = platform::ChildProcess::spawn({TEST_CHILD_PATH,
                                                 {"--listen-at", c.engine_at, "0", (scratch / "port").string()},
                                                 {},
                                                 std::nullopt,
                                                 platform::StdinMode::Null});
    ASSERT_TRUE(engine);
    const auto port = static_cast<uint16_t>(std::stoul("0" + testing::await_file(scratch / "port")));
    ASSERT_NE(port, 0);
    const int other = c.other_at ? testing::listen_at(c.other_at, port, 8) : -1;
    if (c.other_at) {
      ASSERT_GE(other, 0) << "the other program could not listen";
    }
    port_ownership(port).clear();
    note_held_child(port, static_cast<uint32_t>(engine->pid()));

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(prove_engine_owned(EngineSource::Started, port, std::nullopt), c.ready);
    EXPECT_EQ(cabrane_ready(EngineSource::Started, port), c.ready);
    EXPECT_EQ(prove_engine_owned(EngineSource::Started, port, std::nullopt), c.ready) << "asked again";
    std::string expected = c.logged;
    for (const auto& [from, to] : {std::pair{std::string("N"), std::to_string(port)}, std::pair{std::string("SELF"), self}})
      for (size_t at; (at = expected.find(from)) != std::string::npos;) expected.replace(at, from.size(), to);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected) << "logged once, and only for a program in the way";

    if (other >= 0) ::close(other);
    engine->kill();
    (void)engine->wait();
  }
}

// The watch proves the held engine away from the asking thread, when asked, and after a restart on the same
// port proves the new child once it is the one held, never the old one's successor by pid alone.
TEST_F(ShellCommandsTest, EngineWatchProvesTheHeldEngineAndItsRestart) {
  const int probe = take_port(0);
  ASSERT_GE(probe, 0);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  const uint16_t port = ntohs(addr.sin_port);
  ::close(probe);
  port_ownership(port).clear();
  // Only nudges make it look (after its first look at once).
  EngineWatch watch(EngineSource::Started, port, std::nullopt, std::chrono::hours(1));
  testing::TempDir scratch;
  auto start = [&](const char* name) {
    auto child = platform::ChildProcess::spawn({TEST_CHILD_PATH,
                                                {"--listen-on", std::to_string(port), (scratch / name).string()},
                                                {},
                                                std::nullopt,
                                                platform::StdinMode::Null});
    EXPECT_TRUE(child);
    EXPECT_EQ(testing::await_file(scratch / name), "ok");
    return std::move(*child);
  };
  // One look, asked for and waited for: no other look runs meanwhile.
  ASSERT_TRUE(testing::wait_until([&] { return watch.looks() >= 1; }));
  auto look = [&] {
    const uint64_t before = watch.looks();
    watch.nudge();
    EXPECT_TRUE(testing::wait_until([&] { return watch.looks() > before; }));
    return cabrane_ready(EngineSource::Started, port);
  };

  auto first = start("first");
  EXPECT_FALSE(look()) << "listening, but not the child held for the port";
  note_held_child(port, static_cast<uint32_t>(first.pid()));
  EXPECT_TRUE(look());

  first.kill();
  (void)first.wait();
  EXPECT_FALSE(cabrane_ready(EngineSource::Started, port));
  auto second = start("second");
  EXPECT_FALSE(look()) << "the held child is the first one, which is gone";
  note_held_child(port, static_cast<uint32_t>(second.pid()));
  EXPECT_TRUE(look());
  second.kill();
  (void)second.wait();
}

}  // namespace
}  // namespace tavrin
