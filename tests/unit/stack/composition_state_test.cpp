/*
 * Checks the composition state record in three ways. The first is its exact JSON text, with keys
 * in a fixed order and a build identity naming qz-engine. The second is the plain shortest decimal
 * used for occurred_at. The third is the file writer under HOME's run folder: it is expected to
 * leave no .tmp file behind, to keep a folder that sits in the file's place when the rename fails,
 * and to leave alone a plain file that sits where the run folder should be.
 */
#include <gtest/gtest.h>

#include "stack/sidecar_start.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

TEST(CompositionState, ExactText) {
  EXPECT_EQ(composition_state_text("DEGRADED", "stack_not_ready:scheduler=false,node=true,cabrane=true", true,
                                   "qz-1700000000", "0.1.0", 1700000000.25),
            R"({"schema_version":1,"composition_id":"qz-1700000000","state":"DEGRADED","occurred_at":1700000000.25,)"
            R"("component":"shell","typed_reason":"stack_not_ready:scheduler=false,node=true,cabrane=true",)"
            R"("retryable":true,"build_identity":{"app_version":"0.1.0","engine":"qz-engine"}})");
  // A zero time is written as "0", and an empty reason is written as an empty string.
  EXPECT_EQ(composition_state_text("ENGINE_READY", "", false, "qz-1", "0.1.0", 0),
            R"({"schema_version":1,"composition_id":"qz-1","state":"ENGINE_READY","occurred_at":0,)"
            R"("component":"shell","typed_reason":"","retryable":false,)"
            R"("build_identity":{"app_version":"0.1.0","engine":"qz-engine"}})");
}

TEST(CompositionState, OccurredAtIsShortestPlainDecimal) {
  struct Case {
    double value;
    std::string text;
  };
  // Very small and very large values are written out in full, never with an exponent, and 0.1
  // stays "0.1" rather than its longer binary expansion.
  const std::vector<Case> cases = {
      {0, "0"},
      {1700000000, "1700000000"},
      {1700000000.123, "1700000000.123"},
      {1700000000.1234567, "1700000000.1234567"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"},
      {0.1, "0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(plain_shortest_decimal(c.value), c.text);
  }
}

class CompositionFileTest : public ::testing::Test {
 protected:
  // Points HOME at a fresh temporary folder so that run() and the writer resolve under it.
  void SetUp() override { setenv("HOME", home_.path().c_str(), 1); }
  std::filesystem::path run() const { return home_.path() / "Library/Application Support/Tavrin/run"; }
  testing::TempDir home_;
};

TEST_F(CompositionFileTest, WritesThroughATemporaryFile) {
  write_composition_state("RUNTIME_STARTING", "boot", true, "qz-7", "0.1.0");
  const std::string text = testing::read_text(run() / "composition_state.json");
  // Only the prefix is checked, because occurred_at is the current time.
  EXPECT_EQ(text.find(R"({"schema_version":1,"composition_id":"qz-7","state":"RUNTIME_STARTING","occurred_at":)"), 0u);
  EXPECT_NE(text.find(R"("typed_reason":"boot","retryable":true,)"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(run() / "composition_state.json.tmp"));
}

TEST_F(CompositionFileTest, FailedRenameKeepsTheOldFileAndRemovesTheTemporary) {
  // A folder in place of the file: the rename fails.
  std::filesystem::create_directories(run() / "composition_state.json" / "keep");
  write_composition_state("ENGINE_READY", "", false, "qz-7", "0.1.0");
  EXPECT_TRUE(std::filesystem::is_directory(run() / "composition_state.json" / "keep"));
  EXPECT_FALSE(std::filesystem::exists(run() / "composition_state.json.tmp"));
}

TEST_F(CompositionFileTest, RunFolderThatCannotBeCreated) {
  home_.write("Library/Application Support/Tavrin/run", "a file, not a folder");
  write_composition_state("ENGINE_READY", "", false, "qz-7", "0.1.0");
  // The file standing in the run folder's place keeps its text.
  EXPECT_EQ(testing::read_text(run()), "a file, not a folder");
}

}  // namespace
}  // namespace tavrin
