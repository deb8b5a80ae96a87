/*
 * Table tests for choose_reap_targets, the choice behind reap_stale_processes. Each case hands it
 * a fixed process listing, the install folder, the caller's own pid and a predicate saying which
 * pids carry the runtime instance id, then compares the returned pids in order. The cases cover
 * spared children of a live shell, orphans under pid 1 or under a vanished parent, chains down to
 * grandchildren, pid recycling detected by start time, programs sitting directly in the folder, a
 * sub-reaper parent that needs the mark, and a parent loop that must end.
 */
#include "zelt-runtime-manager/reaper.h"

#include <gtest/gtest.h>

#include <set>

namespace zelt::runtime {
namespace {

constexpr uint32_t kShell = 100;
const std::string kDir = "/opt/tavrin";
const std::string kShellExe = kDir + "/tavrin";
const std::string kEngine = kDir + "/qz-engine/qz-engine";
const std::string kModel = kDir + "/ollama-runtime/ollama";

// Builds a ProcessRecord with an empty fourth field. created defaults to 1000, so parent and child
// look equally old unless a case sets it; the recycled-pid case gives the parent 5000 against the
// child's 1000.
ProcessRecord proc(uint32_t pid, uint32_t ppid, std::string exe, std::optional<int64_t> created = 1000) {
  return {pid, ppid, std::move(exe), "", created};
}

struct ReapCase {
  std::string name;
  std::vector<ProcessRecord> listing;
  std::set<uint32_t> marked;  // pids whose environment carries the runtime instance id
  std::vector<uint32_t> expect;
};

TEST(ChooseReapTargets, Table) {
  const std::vector<ReapCase> cases = {
      {"side processes of a live shell are spared",
       {proc(1, 0, "/sbin/init"), proc(50, 1, kShellExe), proc(51, 50, kEngine), proc(52, 50, kModel)},
       {51, 52},
       {}},
      {"orphans re-parented to pid 1 are stopped, the shell and outsiders are not",
       {proc(1, 0, "/sbin/init"), proc(51, 1, kEngine), proc(52, 1, kModel), proc(53, 1, "/usr/bin/bash"),
        proc(kShell, 1, kShellExe)},
       {},
       {51, 52}},
      {"a parent that is gone counts as pid 1", {proc(51, 999, kEngine)}, {}, {51}},
      {"grandchild of an orphaned side process goes with its chain",
       {proc(1, 0, "/sbin/init"), proc(51, 1, kEngine), proc(60, 51, kEngine)},
       {},
       {51, 60}},
      {"a parent younger than its child is a recycled pid",
       {proc(1, 0, "/sbin/init"), proc(50, 1, kShellExe, 5000), proc(51, 50, kEngine, 1000)},
       {},
       {51}},
      {"programs directly in the folder are never stopped",
       {proc(1, 0, "/sbin/init"), proc(50, 1, kShellExe), proc(54, 1, kDir + "/helper")},
       {},
       {}},
      {"a tree under an orphaned copy of the shell is left alone",
       {proc(1, 0, "/sbin/init"), proc(50, 1, kShellExe), proc(51, 50, kEngine)},
       {51},
       {}},
      {"own pid is never chosen", {proc(kShell, 1, kEngine)}, {}, {}},
      {"sub-reaper parent: stopped only when the root carries the instance id",
       {proc(1, 0, "/sbin/init"), proc(20, 1, "/usr/lib/systemd/systemd"), proc(51, 20, kEngine),
        proc(52, 20, kModel)},
       {51},
       {51}},
      {"outside folder and empty executables are never candidates",
       {proc(51, 1, ""), proc(52, 1, "/opt/tavrin-old/qz-engine/qz-engine")},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stands in for reading each process's environment: only pids listed in the case's marked set
    // count as carrying the instance id.
    auto marked = [&](uint32_t pid) { return c.marked.contains(pid); };
    EXPECT_EQ(choose_reap_targets(c.listing, kDir, kShell, marked), c.expect);
  }
}

TEST(ChooseReapTargets, ParentWalkIsCutAfter65Steps) {
  // A parent loop inside the folder (pids 10 -> 11 -> ... -> 79 -> 10): the walk must end, and a root
  // reached through live in-folder parents is not abandoned.
  std::vector<ProcessRecord> listing;
  // Pids 10 to 78 each name the next pid as parent, and 79 names 10, so the walk up from any of
  // them never reaches a parent outside the folder and has to be cut off.
  for (uint32_t pid = 10; pid < 80; ++pid) listing.push_back(proc(pid, pid == 79 ? 10 : pid + 1, kEngine));
  EXPECT_EQ(choose_reap_targets(listing, kDir, kShell, [](uint32_t) { return false; }), std::vector<uint32_t>{});
}

TEST(ChooseReapTargets, EmptyFolderChoosesNothing) {
  // An empty folder chooses nothing even when every pid is marked, and reap_stale_processes given
  // an empty folder returns no pids.
  EXPECT_TRUE(choose_reap_targets({proc(51, 1, kEngine)}, "", kShell, [](uint32_t) { return true; }).empty());
  EXPECT_TRUE(reap_stale_processes("").empty());
}

}  // namespace
}  // namespace zelt::runtime
