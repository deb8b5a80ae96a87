/*
 * Checks how the sidecar stack is planned: tuning_for_budget maps a memory budget and core count
 * to a two-member ModelServerTuning, tune_model_server derives that budget from host memory
 * figures, and small readers pull numbers out of vm_stat and sysctl text. The PlanTest fixture
 * points HOME and the install folder at temporary directories and clears the environment switches,
 * so build_stack_plan_in sees only what each test writes. Plans are checked entry by entry: their
 * order, run folders, arguments, ports, timeouts and the environment each sidecar gets.
 */
#include "stack/sidecar_plan.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;
using testing::TempDir;

// Read down the table: the first member climbs to 1, 2 and 3 at budgets 6.6, 13.4 and 20.1 and
// goes no higher, even at 200. The second member grows only when a larger parallel count fits, and
// the core count caps it: 4 with 8 cores at budget 200, but 2 with 2 cores. A budget that is not
// finite, whether infinite or NaN, falls back to {1, 1}.
TEST(ModelServerTuning, BudgetTable) {
  struct Case {
    double budget;
    std::optional<uint64_t> cores;
    ModelServerTuning expect;
  };
  // A core count of zero is treated like an unknown one and also gives a second member of 1.
  const std::vector<Case> cases = {
      {50, 8, {3, 2}},   // 4 and 3 in parallel need 94.8 and 69.9; 2 needs 45
      {40, 8, {3, 1}},   // 45 exceeds 40
      {15, 8, {2, 1}},   // k is 2, and 2 x 15 = 30 exceeds 15
      {6.6, 8, {1, 1}},
      {13.4, 8, {2, 1}},
      {20.1, 8, {3, 1}},
      {38.4, 8, {3, 1}},
      {200, 8, {3, 4}},
      {200, std::nullopt, {3, 1}},  // unknown core count: one request at a time
      {200, 0, {3, 1}},
      {200, 2, {3, 2}},
      {std::numeric_limits<double>::infinity(), 8, {1, 1}},
      {std::numeric_limits<double>::quiet_NaN(), 8, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.budget);
    EXPECT_EQ(tuning_for_budget(c.budget, c.cores), c.expect);
  }
}

// vm_stat-style text with a 16384-byte page size; the carriage return on the inactive line checks
// that a Windows-style line ending does not spoil that count.
const std::string kVmStat =
    "Mach Virtual Memory Statistics: (page size of 16384 bytes)\n"
    "Pages free:                               100000.\n"
    "Pages active:                             500000.\n"
    "Pages inactive:                           200000.\r\n"
    "Pages speculative:                         10000.\n"
    "Pages purgeable:                           50000.\n";

// Each set of figures gives, in order, total memory in bytes, the vm_stat output, a wired limit
// and a core count. Empty figures and a zero total both give {2, 1}, while a host with a total but
// no usable vm_stat counts falls to {1, 1}.
TEST(ModelServerTuning, FromHostFigures) {
  const uint64_t gib = 1ull << 30;
  struct Case {
    std::string name;
    HostMemoryFigures figures;
    ModelServerTuning expect;
  };
  // The budget is capped at 0.6 of total memory: 64 GiB × 0.6 = 38.4 and 128 GiB × 0.6 = 76.8, the
  // figures named in the notes below; a wired limit of 0 adds no further cap.
  const std::vector<Case> cases = {
      {"no memory figure (every other system)", {}, {2, 1}},
      {"zero memory", {0, kVmStat, std::nullopt, 8}, {2, 1}},
      {"vm_stat failed", {64 * gib, std::nullopt, std::nullopt, 8}, {1, 1}},
      {"vm_stat without counts", {64 * gib, "nothing here\n", std::nullopt, 8}, {1, 1}},
      // 350000 pages x 16384 bytes = 5.73 GB available: below one model's need.
      {"little free memory", {64 * gib, kVmStat, std::nullopt, 8}, {1, 1}},
      // Plenty available, but 64 GiB caps the budget at 38.4.
      {"64 GiB cap", {64 * gib, "Pages free: 10000000.\n", std::nullopt, 8}, {3, 1}},
      {"wired limit lowers the budget", {64 * gib, "Pages free: 10000000.\n", 14 * 1024, 8}, {2, 1}},
      // 76.8 GiB budget: 4 in parallel would need 94.8, 3 need 69.9.
      {"wired limit 0 is ignored", {128 * gib, "Pages free: 100000000.\n", 0, 8}, {3, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tune_model_server(c.figures), c.expect);
  }
  // model_server_tuning reads the running host; the {2, 1} it must return here is the same result
  // that empty figures give.
  EXPECT_EQ(model_server_tuning(), (ModelServerTuning{2, 1}));
}

// vm_stat_pages needs the label followed by a colon, allows leading blanks, and reads the digits
// that follow it, ignoring any trailing text. The page size falls back to 4096 when the header is
// absent or not a number. parse_sysctl_output allows surrounding blanks and a leading plus, but
// rejects negatives, trailing text, empty input and values beyond the 64-bit range.
TEST(ModelServerTuning, ToolOutputReaders) {
  EXPECT_EQ(vm_stat_pages(kVmStat, "Pages free"), 100000u);
  EXPECT_EQ(vm_stat_pages(kVmStat, "Pages inactive"), 200000u);
  EXPECT_EQ(vm_stat_pages(kVmStat, "Pages wired down"), std::nullopt);
  EXPECT_EQ(vm_stat_pages("Pages free: n/a\nPages free: 7.\n", "Pages free"), 7u);  // a line without digits is skipped
  // An overflowing count ends the search with no value instead of moving on to the later line,
  // unlike the digitless line above.
  EXPECT_EQ(vm_stat_pages("Pages free: 99999999999999999999.\nPages free: 7.\n", "Pages free"), std::nullopt);
  EXPECT_EQ(vm_stat_pages("  Pages free:\t12 pages\n", "Pages free"), 12u);
  // A label that only begins with the wanted name does not count as a match.
  EXPECT_EQ(vm_stat_pages("Pages freeze: 5\n", "Pages free"), std::nullopt);
  EXPECT_EQ(vm_stat_page_size(kVmStat), 16384u);
  // Without a page size header, the default of 4096 is used.
  EXPECT_EQ(vm_stat_page_size("Pages free: 1.\n"), 4096u);
  EXPECT_EQ(vm_stat_page_size("(page size of many bytes)"), 4096u);
  // A leading plus is accepted in the page size.
  EXPECT_EQ(vm_stat_page_size("(page size of +8192 bytes)"), 8192u);

  EXPECT_EQ(parse_sysctl_output("68719476736\n"), 68719476736u);
  EXPECT_EQ(parse_sysctl_output(" +12 "), 12u);
  EXPECT_EQ(parse_sysctl_output("-1"), std::nullopt);
  // 2^64 is one past the largest 64-bit value, so it gives no value.
  EXPECT_EQ(parse_sysctl_output("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_sysctl_output("12 units"), std::nullopt);
  EXPECT_EQ(parse_sysctl_output(""), std::nullopt);
}

// Builds plans against a temporary install folder and HOME.
class PlanTest : public ::testing::Test {
 protected:
  // HOME moves to a temporary folder so the planned run folders and the config file land there.
  // The listed switches are cleared so that a value set in the calling shell cannot change the
  // expected defaults.
  void SetUp() override {
    setenv("HOME", home_.path().c_str(), 1);
    for (const char* v : {"QZ_OLLAMA_IGPU", "QZ_SCHEDULER_BIND_HOST", "TAVRIN_LOCAL_MODE", "ZELT_UPDATE_MANIFEST_URL",
                          "QZ_QUARN_URL"})
      unsetenv(v);
  }
  // Writes a one-line script under the install folder; other tests write plain text instead, so
  // the plan does not depend on the file's content.
  void install(const std::string& relative) { install_.write(relative, "#!/bin/true\n"); }
  // Every fixture plan uses the model server URL and port 5000 and the id qz-42, and the expected
  // URLs and ports below come from these values.
  std::vector<SidecarSpec> plan() { return build_stack_plan_in(install_.path(), "http://127.0.0.1:5000", 5000, "qz-42"); }
  // Returns the marker <unset> when the variable is absent, which keeps that case apart from a
  // variable set to the empty string.
  static std::string env_of(const SidecarSpec& spec, const std::string& name) {
    for (const auto& [k, v] : spec.launch.env)
      if (k == name) return v;
    return "<unset>";
  }
  TempDir home_, install_;
};

TEST_F(PlanTest, MissingExecutablesShortenThePlan) {
  EXPECT_TRUE(plan().empty());
  // Having no install folder at all also gives an empty plan.
  EXPECT_FALSE(build_stack_plan_in(std::nullopt, "u", 1, "qz-1").size());

  // With only the engine executable, three entries come back, starting with the scheduler. The
  // other two still get the model server URL passed in, even though no model server is planned.
  install("qz-engine/qz-engine");
  auto engine_only = plan();
  ASSERT_EQ(engine_only.size(), 3u);
  EXPECT_EQ(engine_only[0].name, "scheduler");
  EXPECT_EQ(env_of(engine_only[1], "ZELT_OLLAMA_URL"), "http://127.0.0.1:5000");
  EXPECT_EQ(env_of(engine_only[2], "ZELT_OLLAMA_URL"), "http://127.0.0.1:5000");

  // A separate folder that holds only the model server gives a one-entry plan.
  TempDir other;
  other.write("ollama-runtime/ollama", "x");
  auto model_only = build_stack_plan_in(other.path(), "http://127.0.0.1:5000", 5000, "qz-42");
  ASSERT_EQ(model_only.size(), 1u);
  EXPECT_EQ(model_only[0].name, "ollama");
}

TEST_F(PlanTest, EntriesCarryTheirFields) {
  install("ollama-runtime/ollama");
  install("qz-engine/qz-engine");
  auto specs = plan();
  // With both executables present, the four entries come in a fixed order: model server,
  // scheduler, node, engine.
  ASSERT_EQ(specs.size(), 4u);
  // Each entry's run folder sits under the temporary HOME; the node's folder is named node-run
  // rather than node.
  const fs::path run = home_.path() / "Library/Application Support/Tavrin/run";
  struct Row {
    const char* name;
    const char* run_name;
    std::vector<std::string> args;
    const char* health;
    uint16_t port;
    uint64_t timeout;
  };
  // Each row gives the name, run folder name, arguments, health path, port and ready timeout in
  // seconds; the scheduler has the shortest timeout, at 20.
  const Row rows[] = {{"ollama", "ollama", {"serve"}, "/api/version", 5000, 30},
                      {"scheduler", "scheduler", {"scheduler"}, "/healthz", 9000, 20},
                      {"node", "node-run", {"node"}, "/health", 9100, 30},
                      {"engine", "engine", {"8901"}, "/", 8901, 30}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(specs[i].name, rows[i].name);
    EXPECT_EQ(specs[i].run_dir, run / rows[i].run_name);
    EXPECT_EQ(specs[i].launch.args, rows[i].args);
    EXPECT_EQ(specs[i].launch.health_path, rows[i].health);
    EXPECT_EQ(specs[i].launch.port, rows[i].port);
    // For every entry, the probe port equals the launch port and the binary path equals the
    // program.
    EXPECT_EQ(specs[i].probe_port, rows[i].port);
    EXPECT_EQ(specs[i].ready_timeout_secs, rows[i].timeout);
    EXPECT_EQ(specs[i].launch.app_version, "0.1.0");
    EXPECT_EQ(specs[i].launch.binary_path, specs[i].launch.program);
  }
  // The model server runs in its runtime folder; the engine has no working folder.
  EXPECT_EQ(specs[0].launch.working_dir, install_.path() / "ollama-runtime");
  EXPECT_EQ(specs[3].launch.working_dir, std::nullopt);
  // Building the plan has a side effect: it creates a models folder beside the run folder.
  EXPECT_TRUE(fs::is_directory(run.parent_path() / "models"));
  // The engine's default environment holds 12 variables; EnvironmentSwitches relies on this count.
  EXPECT_EQ(specs[3].launch.env.size(), 12u);
}

// Each case sets a few variables, rebuilds the plan and reads back the model server's iGPU flag,
// the scheduler's bind host, and the engine's scheduler URL, local mode and manifest URL. The iGPU
// flag is dropped only for off or false, in any letter case and with surrounding blanks; a blank
// value or 1 keeps it at 1. The bind host and manifest are trimmed, and a blank manifest falls
// back to the default. Local mode is copied exactly as given, even when empty, and it adds a 13th
// variable.
TEST_F(PlanTest, EnvironmentSwitches) {
  install("ollama-runtime/ollama");
  install("qz-engine/qz-engine");
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string igpu, bind_host, local_mode, manifest;
    size_t engine_vars;
  };
  // This is the manifest URL the engine gets when neither the environment nor a config file under
  // the temporary HOME sets one.
  const std::string def_manifest = "https://downloads.dormiq.net/Tavrin/linux-x86_64/public/latest.json";
  const std::vector<Case> cases = {
      {"defaults", {}, "1", "127.0.0.1", "<unset>", def_manifest, 12},
      {"igpu off in capitals with blanks", {{"QZ_OLLAMA_IGPU", "  OFF \t"}}, "<unset>", "127.0.0.1", "<unset>", def_manifest, 12},
      {"igpu false", {{"QZ_OLLAMA_IGPU", "False"}}, "<unset>", "127.0.0.1", "<unset>", def_manifest, 12},
      {"igpu 1 keeps it", {{"QZ_OLLAMA_IGPU", "1"}}, "1", "127.0.0.1", "<unset>", def_manifest, 12},
      {"igpu blank keeps it", {{"QZ_OLLAMA_IGPU", "   "}}, "1", "127.0.0.1", "<unset>", def_manifest, 12},
      {"bind host", {{"QZ_SCHEDULER_BIND_HOST", " 10.1.2.3 "}}, "1", "10.1.2.3", "<unset>", def_manifest, 12},
      {"local mode passed unchanged", {{"TAVRIN_LOCAL_MODE", " yes "}}, "1", "127.0.0.1", " yes ", def_manifest, 13},
      {"local mode empty", {{"TAVRIN_LOCAL_MODE", ""}}, "1", "127.0.0.1", "", def_manifest, 13},
      {"manifest blank", {{"ZELT_UPDATE_MANIFEST_URL", "  "}}, "1", "127.0.0.1", "<unset>", def_manifest, 12},
      {"manifest set", {{"ZELT_UPDATE_MANIFEST_URL", " https://m.example/x.json "}}, "1", "127.0.0.1", "<unset>",
       "https://m.example/x.json", 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [k, v] : c.env) setenv(k.c_str(), v.c_str(), 1);
    auto specs = plan();
    ASSERT_EQ(specs.size(), 4u);
    EXPECT_EQ(env_of(specs[0], "OLLAMA_IGPU_ENABLE"), c.igpu);
    EXPECT_EQ(env_of(specs[1], "QZ_SCHEDULER_BIND_HOST"), c.bind_host);
    // The bind host also forms the engine's scheduler URL, on port 9000.
    EXPECT_EQ(env_of(specs[3], "ZELT_SCHEDULER_URL"), "http://" + c.bind_host + ":9000");
    EXPECT_EQ(env_of(specs[3], "TAVRIN_LOCAL_MODE"), c.local_mode);
    EXPECT_EQ(env_of(specs[3], "ZELT_UPDATE_MANIFEST_URL"), c.manifest);
    EXPECT_EQ(specs[3].launch.env.size(), c.engine_vars);
    // When local mode is present, it sits at position 5 of the engine's variables.
    if (c.engine_vars == 13) {
      EXPECT_EQ(specs[3].launch.env[5].first, "TAVRIN_LOCAL_MODE");
    }
    // The variables are cleared after each case so the next case starts from the defaults again.
    for (const auto& [k, v] : c.env) unsetenv(k.c_str());
  }
}

// The config file under the temporary HOME supplies a manifest URL, which is trimmed on read. An
// environment value then takes priority over it.
TEST_F(PlanTest, ManifestUrlFromConfigFile) {
  home_.write("Library/Application Support/Tavrin/config.json",
              R"({"update_manifest_url":" https://cfg.example/latest.json ","quarn_url":"https://q.example"})");
  EXPECT_EQ(update_manifest_url(), "https://cfg.example/latest.json");
  setenv("ZELT_UPDATE_MANIFEST_URL", "https://env.example", 1);
  EXPECT_EQ(update_manifest_url(), "https://env.example");
}

TEST_F(PlanTest, FakeModelServerTakesThePortAlone) {
  // A test double is recognised by "fake_ollama" anywhere in its path.
  TempDir fake;
  // The fake's entry takes only the port as its argument and has no working folder, unlike the
  // real model server, which gets serve and its runtime folder.
  fake.write("fake_ollama/ollama-runtime/ollama", "x");
  auto specs = build_stack_plan_in(fake.path() / "fake_ollama", "http://127.0.0.1:5000", 5000, "qz-1");
  ASSERT_EQ(specs.size(), 1u);
  EXPECT_EQ(specs[0].launch.args, std::vector<std::string>{"5000"});
  EXPECT_EQ(specs[0].launch.working_dir, std::nullopt);
}

}  // namespace
}  // namespace tavrin
