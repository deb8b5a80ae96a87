/*
 * Picks and stops processes that an earlier run left behind under an install folder.
 * choose_reap_targets works on a process listing alone: it indexes the records by pid and keeps
 * those whose executable lies inside the folder. For each one it walks the chain of in-folder
 * ancestors up to a root, then decides from that root and its parent whether the chain was
 * abandoned; the caller's own pid and copies of the bundle's main program are never chosen.
 * reap_stale_processes supplies the live listing and the environment probe, then signals each
 * chosen pid through kill_if_proven in two passes with a pause between them.
 */
#include "zelt-runtime-manager/reaper.h"

#include <thread>
#include <unordered_map>

#include "platform/process.h"
#include "zelt-runtime-manager/path_rules.h"
#include "zelt-runtime-manager/runtime_lock.h"

namespace zelt::runtime {
namespace {

// Bounds the ancestor walk, so a loop of ppid links in a listing cannot make it run forever.
constexpr int kMaxParentSteps = 65;

using RecordTable = std::unordered_map<uint32_t, const ProcessRecord*>;

// A parent created after its child cannot really be its parent, because its pid was reused; an
// unknown time on either side counts as not younger.
bool younger_than(const ProcessRecord& parent, const ProcessRecord& child) {
  return parent.created && child.created && *parent.created > *child.created;
}

// Climbs while each parent is listed, is not the process itself, is not younger and runs an
// executable inside dir, and returns the last pid reached. For example, A and B in the folder and
// C outside, with C above B above A: the root of A is B; when A's own parent already fails, the
// root is A.
uint32_t find_root(const ProcessRecord& start, const RecordTable& records, std::string_view dir) {
  const ProcessRecord* current = &start;
  for (int step = 0; step < kMaxParentSteps; ++step) {
    auto it = records.find(current->ppid);
    if (it == records.end()) break;
    const ProcessRecord& parent = *it->second;
    if (parent.pid == current->pid || younger_than(parent, *current) || parent.exe.empty() ||
        !path_is_within(parent.exe, dir))
      break;
    current = &parent;
  }
  return current->pid;
}

// 1 stands for a parent that is gone: unlisted, listed as its own parent, or younger than the
// child (a reused pid).
uint32_t effective_parent(const ProcessRecord& rec, const RecordTable& records) {
  auto it = records.find(rec.ppid);
  if (it == records.end() || it->second->pid == rec.pid || younger_than(*it->second, rec)) return 1;
  return it->second->pid;
}

// The table points into listing, so listing must outlive it.
RecordTable record_table(const std::vector<ProcessRecord>& listing) {
  RecordTable table;
  for (const auto& rec : listing) table[rec.pid] = &rec;  // a pid listed twice keeps its last record
  return table;
}

// Drops trailing backslashes after normalising; a folder made only of them ends up empty, which
// the caller treats as no folder.
std::string trimmed_dir(std::string_view folder) {
  std::string dir = normalize_path(folder);
  while (!dir.empty() && dir.back() == '\\') dir.pop_back();
  return dir;
}

}  // namespace

std::vector<uint32_t> choose_reap_targets(const std::vector<ProcessRecord>& listing, std::string_view folder,
                                          uint32_t own_pid, const std::function<bool(uint32_t)>& carries_instance_id) {
  // An empty folder chooses nothing, rather than matching every path.
  if (folder.empty()) return {};
  const std::string dir = trimmed_dir(folder);
  if (dir.empty()) return {};
  const RecordTable records = record_table(listing);

  std::vector<ReapCandidate> candidates;
  std::unordered_map<uint32_t, size_t> by_pid;
  for (const auto& rec : listing) {
    if (rec.exe.empty() || !path_is_within(rec.exe, dir)) continue;
    // Maps a pid to its index in candidates; if a pid is listed twice, the later record wins.
    by_pid[rec.pid] = candidates.size();
    candidates.push_back({normalize_path(rec.exe), rec.pid, effective_parent(rec, records), find_root(rec, records, dir)});
  }

  // Abandoned when the root has no candidate entry or its parent is gone. A root that is the main
  // program is never abandoned. Otherwise the chain is abandoned only when the root's parent is
  // listed, is not a main program, and the root carries the instance id.
  auto abandoned = [&](const ReapCandidate& c) {
    auto root_it = by_pid.find(c.root_pid);
    if (root_it == by_pid.end()) return true;
    const ReapCandidate& root = candidates[root_it->second];
    if (is_bundle_main_program(root.exe, folder)) return false;  // a tree under a copy of the shell itself
    if (root.effective_ppid == 1) return true;
    auto parent = records.find(root.effective_ppid);
    return parent != records.end() && !is_bundle_main_program(parent->second->exe, folder) &&
           carries_instance_id(root.pid);
  };

  std::vector<uint32_t> kill_list;
  for (const auto& c : candidates)
    if (c.pid != own_pid && !is_bundle_main_program(c.exe, folder) && abandoned(c)) kill_list.push_back(c.pid);
  return kill_list;
}

std::vector<uint32_t> reap_stale_processes(std::string_view folder) {
  if (folder.empty()) return {};
  const auto listing = tavrin::platform::list_processes();
  if (listing.empty()) return {};
  const auto kill_list = choose_reap_targets(listing, folder, tavrin::platform::current_pid(), [](uint32_t pid) {
    return tavrin::platform::process_environment_has(pid, kRuntimeInstanceIdVar);
  });

  // Built from the same listing, so every kill is checked against the executable and creation time
  // seen when the target was chosen.
  const RecordTable identities = record_table(listing);
  // Only while the pid still is the listed process: same executable inside the folder, same creation time.
  auto kill_if_same_process = [&](uint32_t pid) {
    auto listed = identities.find(pid);
    if (listed == identities.end()) return;
    // Zero tolerance means the creation time must match exactly, and the folder serves as the
    // install directory.
    kill_if_proven({pid, listed->second->exe, listed->second->created, 0, std::string(folder)});
  };

  for (uint32_t pid : kill_list) kill_if_same_process(pid);
  if (!kill_list.empty()) {
    // A pause, then a second attempt for each chosen pid still alive.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    for (uint32_t pid : kill_list)
      if (pid_is_alive(pid)) kill_if_same_process(pid);
  }
  return kill_list;
}

}  // namespace zelt::runtime
