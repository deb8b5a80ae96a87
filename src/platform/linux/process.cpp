#include "platform/process.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "platform/files.h"

namespace tavrin::platform {
namespace {

std::string proc_path(uint32_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

template <class T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

struct StatFields {
  char state = '?';
  uint32_t ppid = 0;
  uint64_t start_ticks = 0;
};

// /proc/<pid>/stat: "pid (comm) state ppid ... starttime(22nd field) ..."; comm may hold spaces and ')',
// so the fields are counted from the last ')'.
std::optional<StatFields> read_stat(uint32_t pid) {
  auto text = read_file(proc_path(pid, "stat"));
  if (!text) return std::nullopt;
  size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest(*text);
  rest.remove_prefix(close + 1);
  size_t pos = 0;
  while (pos < rest.size()) {
    while (pos < rest.size() && rest[pos] == ' ') ++pos;
    size_t end = rest.find_first_of(" \n", pos);
    if (end == std::string_view::npos) end = rest.size();
    if (end > pos) fields.push_back(rest.substr(pos, end - pos));
    pos = end + 1;
  }
  // fields[0] is field 3 (state); field N is fields[N - 3].
  if (fields.size() < 20) return std::nullopt;
  StatFields out;
  out.state = fields[0].empty() ? '?' : fields[0][0];
  out.ppid = parse_number<uint32_t>(fields[1]).value_or(0);
  out.start_ticks = parse_number<uint64_t>(fields[19]).value_or(0);
  return out;
}

// Boot instant in Unix milliseconds. "btime" is whole seconds and the same for every reader, so two
// processes compute the same creation time for one process.
std::optional<int64_t> boot_unix_ms() {
  auto text = read_file("/proc/stat");
  if (!text) return std::nullopt;
  size_t at = text->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  size_t begin = at + 7;
  size_t end = text->find('\n', begin);
  auto secs = parse_number<int64_t>(std::string_view(*text).substr(begin, end - begin));
  if (!secs) return std::nullopt;
  return *secs * 1000;
}

std::string read_exe(uint32_t pid) {
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink(proc_path(pid, "exe"), ec).string();
  if (ec) return {};
  // A program file replaced on disk (an update) still names the process's own binary.
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  return exe;
}

std::string read_cmdline(uint32_t pid) {
  auto raw = read_file(proc_path(pid, "cmdline"));
  if (!raw) return {};
  std::string cmd = std::move(*raw);
  while (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
  for (char& c : cmd)
    if (c == '\0') c = ' ';
  return cmd;
}

std::optional<ProcessRecord> read_record(uint32_t pid, std::optional<int64_t> boot_ms, long ticks_per_sec) {
  auto stat = read_stat(pid);
  if (!stat) return std::nullopt;
  ProcessRecord rec;
  rec.pid = pid;
  rec.ppid = stat->ppid;
  rec.exe = read_exe(pid);
  rec.cmd = read_cmdline(pid);
  if (boot_ms && ticks_per_sec > 0)
    rec.created = *boot_ms + static_cast<int64_t>(stat->start_ticks * 1000 / static_cast<uint64_t>(ticks_per_sec));
  return rec;
}

std::vector<uint32_t> all_pids() {
  std::vector<uint32_t> pids;
  DIR* dir = ::opendir("/proc");
  if (!dir) return pids;
  while (dirent* entry = ::readdir(dir)) {
    if (auto pid = parse_number<uint32_t>(entry->d_name)) pids.push_back(*pid);
  }
  ::closedir(dir);
  return pids;
}

}  // namespace

std::vector<ProcessRecord> list_processes() {
  auto boot = boot_unix_ms();
  long ticks = ::sysconf(_SC_CLK_TCK);
  std::vector<ProcessRecord> out;
  for (uint32_t pid : all_pids())
    if (auto rec = read_record(pid, boot, ticks)) out.push_back(std::move(*rec));
  return out;
}

std::optional<ProcessRecord> process_by_pid(uint32_t pid) {
  if (pid == 0) return std::nullopt;
  return read_record(pid, boot_unix_ms(), ::sysconf(_SC_CLK_TCK));
}

bool pid_is_alive(uint32_t pid) {
  if (pid == 0) return false;
  auto stat = read_stat(pid);
  return stat && stat->state != 'Z' && stat->state != 'X' && stat->state != 'x';
}

uint32_t current_pid() { return static_cast<uint32_t>(::getpid()); }

void signal_tree(uint32_t pid, TreeSignal which) {
  if (pid == 0) return;
  const int sig = which == TreeSignal::Kill ? SIGKILL : SIGTERM;
  // Collect the descendants first: once the root dies its children are re-parented and the links are lost.
  std::multimap<uint32_t, uint32_t> children;
  for (const auto& rec : list_processes()) children.emplace(rec.ppid, rec.pid);
  std::vector<uint32_t> tree{pid};
  std::set<uint32_t> seen{pid};
  for (size_t i = 0; i < tree.size(); ++i) {
    auto [lo, hi] = children.equal_range(tree[i]);
    for (auto it = lo; it != hi; ++it)
      if (seen.insert(it->second).second) tree.push_back(it->second);
  }
  const pid_t root = static_cast<pid_t>(pid);
  if (::getpgid(root) == root && root != ::getpgid(0)) ::kill(-root, sig);
  for (uint32_t member : tree)
    if (member != current_pid()) ::kill(static_cast<pid_t>(member), sig);
}

bool process_environment_has(uint32_t pid, std::string_view name) {
  auto env = read_file(proc_path(pid, "environ"));
  if (!env) return false;
  std::string_view rest(*env);
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    std::string_view entry = rest.substr(0, end);
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace tavrin::platform
