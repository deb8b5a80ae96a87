#include "platform/process.h"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <sstream>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "platform/files.h"

namespace tavrin::platform {
namespace {

std::atomic<uint64_t> g_table_reads{0};

void count_table_read() { g_table_reads.fetch_add(1, std::memory_order_relaxed); }

std::string proc_path(uint32_t pid, const char* leaf) {
  count_table_read();
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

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
  count_table_read();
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

std::vector<std::string> process_arguments(uint32_t pid) {
  std::vector<std::string> args;
  if (pid == 0) return args;
  auto raw = read_file(proc_path(pid, "cmdline"));
  if (!raw) return args;
  std::string_view rest(*raw);
  // Each argument ends in a NUL; the last one's NUL may be missing when a process rewrote its own.
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return args;
}

bool pid_is_alive(uint32_t pid) {
  if (pid == 0) return false;
  auto stat = read_stat(pid);
  return stat && stat->state != 'Z' && stat->state != 'X' && stat->state != 'x';
}

uint32_t current_pid() { return static_cast<uint32_t>(::getpid()); }

namespace {

std::mutex g_groups_mutex;
std::set<uint32_t>& own_groups() {
  static std::set<uint32_t> groups;
  return groups;
}

// Pid -> its children, from one listing. Collected before any signal: once a root dies its children are
// re-parented and the links are lost. Only the parent links are needed: one stat read per process, not a
// whole listing.
std::multimap<uint32_t, uint32_t> parent_links() {
  std::multimap<uint32_t, uint32_t> children;
  for (uint32_t p : all_pids())
    if (auto stat = read_stat(p)) children.emplace(stat->ppid, p);
  return children;
}

// The roots and all their descendants, each once, roots first.
std::vector<uint32_t> trees_of(const std::vector<uint32_t>& roots, const std::multimap<uint32_t, uint32_t>& children) {
  std::vector<uint32_t> tree;
  std::set<uint32_t> seen;
  for (uint32_t root : roots)
    if (seen.insert(root).second) tree.push_back(root);
  for (size_t i = 0; i < tree.size(); ++i) {
    auto [lo, hi] = children.equal_range(tree[i]);
    for (auto it = lo; it != hi; ++it)
      if (seen.insert(it->second).second) tree.push_back(it->second);
  }
  return tree;
}

std::vector<uint32_t> tree_of(uint32_t pid) { return trees_of({pid}, parent_links()); }

int signal_number(TreeSignal which) { return which == TreeSignal::Kill ? SIGKILL : SIGTERM; }

}  // namespace

void note_own_process_group(int pid) {
  if (pid <= 1) return;
  std::lock_guard lock(g_groups_mutex);
  own_groups().insert(static_cast<uint32_t>(pid));
}

bool is_own_process_group(uint32_t pgid) {
  std::lock_guard lock(g_groups_mutex);
  return own_groups().contains(pgid);
}

bool is_protected_pid(uint32_t pid) {
  if (pid <= 1 || pid > static_cast<uint32_t>(std::numeric_limits<pid_t>::max())) return true;
  uint32_t at = current_pid();
  for (int step = 0; step < 4096 && at > 1; ++step) {
    if (at == pid) return true;
    auto stat = read_stat(at);
    if (!stat) break;
    at = stat->ppid;
  }
  return false;
}

void signal_own_group(uint32_t pgid, TreeSignal which) {
  // The group must be one this shell made, and never its own or that of an ancestor (a terminal's job).
  if (is_protected_pid(pgid) || !is_own_process_group(pgid)) return;
  if (static_cast<pid_t>(pgid) == ::getpgid(0)) return;
  ::kill(-static_cast<pid_t>(pgid), signal_number(which));
}

void end_own_process_group(uint32_t pgid) {
  signal_own_group(pgid, TreeSignal::Kill);
  std::lock_guard lock(g_groups_mutex);
  own_groups().erase(pgid);
}

void signal_tree(uint32_t pid, TreeSignal which) { signal_trees({pid}, which); }

void signal_trees(const std::vector<uint32_t>& roots, TreeSignal which) {
  std::vector<uint32_t> targets;
  for (uint32_t root : roots)
    if (!is_protected_pid(root)) targets.push_back(root);
  if (targets.empty()) return;
  const int sig = signal_number(which);
  const std::vector<uint32_t> members = trees_of(targets, parent_links());
  for (uint32_t root : targets) {
    const pid_t group = static_cast<pid_t>(root);
    if (::getpgid(group) == group) signal_own_group(root, which);
  }
  for (uint32_t member : members)
    if (!is_protected_pid(member)) ::kill(static_cast<pid_t>(member), sig);
}

std::vector<uint32_t> own_children() {
  std::vector<uint32_t> children;
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return children;
  while (dirent* entry = ::readdir(tasks)) {
    if (!parse_number<uint32_t>(entry->d_name)) continue;
    auto list = read_file(std::string("/proc/self/task/") + entry->d_name + "/children");
    if (!list) continue;
    std::istringstream words(*list);
    std::string word;
    while (words >> word)
      if (auto pid = parse_number<uint32_t>(word)) children.push_back(*pid);
  }
  ::closedir(tasks);
  return children;
}

std::string executable_name(uint32_t pid) { return std::filesystem::path(read_exe(pid)).filename().string(); }

namespace {

// "0100007F" (IPv4) or four such words (IPv6): each word is the kernel's 32-bit value printed as this machine
// reads it, so copying the parsed word back to memory restores the address's bytes.
bool parse_table_address(std::string_view hex, std::array<uint8_t, 16>& address) {
  if (hex.size() != 8 && hex.size() != 32) return false;
  for (size_t word = 0; word * 8 < hex.size(); ++word) {
    uint32_t value = 0;
    auto [ptr, ec] = std::from_chars(hex.data() + word * 8, hex.data() + word * 8 + 8, value, 16);
    if (ec != std::errc{} || ptr != hex.data() + word * 8 + 8) return false;
    std::memcpy(address.data() + word * 4, &value, sizeof value);
  }
  return true;
}

// The listeners on `port` from /proc/net/tcp and tcp6. The table does not say whether an IPv6 listener takes
// IPv4 too, so that stays unknown.
std::vector<ListeningSocket> table_listeners(uint16_t port) {
  std::vector<ListeningSocket> found;
  for (const auto& [table, family] : {std::pair{"/proc/net/tcp", AF_INET}, std::pair{"/proc/net/tcp6", AF_INET6}}) {
    auto text = read_file(table);
    if (!text) continue;
    std::istringstream lines(*text);
    std::string line;
    std::getline(lines, line);  // header
    while (std::getline(lines, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
        continue;
      if (state != "0A") continue;  // LISTEN
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      uint32_t local_port = 0;
      auto [ptr, ec] = std::from_chars(local.data() + colon + 1, local.data() + local.size(), local_port, 16);
      if (ec != std::errc{} || local_port != port) continue;
      ListeningSocket socket;
      socket.family = family;
      if (!parse_table_address(std::string_view(local).substr(0, colon), socket.address)) continue;
      if (auto n = parse_number<uint64_t>(inode); n && *n != 0) {
        socket.inode = *n;
        found.push_back(socket);
      }
    }
  }
  return found;
}

}  // namespace

std::vector<uint64_t> listening_socket_inodes(uint16_t port) {
  std::vector<uint64_t> inodes;
  for (const auto& socket : table_listeners(port)) inodes.push_back(socket.inode);
  return inodes;
}

namespace {

// Which of the `wanted` links ("socket:[inode]") the process holds, added to `found`; stops early once
// `found` holds them all.
void held_sockets(uint32_t pid, const std::set<std::string>& wanted, std::set<std::string>& found) {
  const std::string dir = proc_path(pid, "fd");
  DIR* fds = ::opendir(dir.c_str());
  if (!fds) return;
  while (found.size() < wanted.size()) {
    dirent* entry = ::readdir(fds);
    if (!entry) break;
    if (entry->d_name[0] == '.') continue;
    char target[64];
    const std::string link = dir + "/" + entry->d_name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string name(target, static_cast<size_t>(n));
    if (wanted.contains(name)) found.insert(std::move(name));
  }
  ::closedir(fds);
}

bool holds_any_socket(uint32_t pid, const std::set<std::string>& wanted) {
  std::set<std::string> found;
  held_sockets(pid, wanted, found);
  return !found.empty();
}

std::string socket_link(uint64_t inode) { return "socket:[" + std::to_string(inode) + "]"; }

// The attributes that follow a socket's record in its message.
template <class Visit>
void for_each_attribute(const nlmsghdr* h, const inet_diag_msg* record, Visit visit) {
  int bytes = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
  for (auto* attribute = reinterpret_cast<const rtattr*>(record + 1); RTA_OK(attribute, bytes);
       attribute = RTA_NEXT(attribute, bytes))
    visit(*attribute);
}

// One dump of the TCP sockets of both families in the `states` (a mask of 1 << state) through a NETLINK_SOCK_DIAG
// socket, each record handed to `visit` with its message; false when the kernel cannot be asked or refuses. The
// older request form is used on purpose: it asks for every family in one walk of the kernel's tables, where the
// newer one walks them once per family. The kernel narrows a dump of listeners to `listen_port`; any other
// narrowing is the visitor's.
template <class Visit>
bool diag_dump(uint32_t states, uint16_t listen_port, uint8_t extensions, Visit visit) {
  const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return false;
  struct {
    nlmsghdr header;
    inet_diag_req request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = TCPDIAG_GETSOCK;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.idiag_states = states;
  message.request.idiag_ext = extensions;
  message.request.id.idiag_sport = htons(listen_port);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(nl, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  bool answered = sent == static_cast<ssize_t>(sizeof message);
  alignas(nlmsghdr) char buffer[16384];
  for (bool done = !answered; !done;) {
    ssize_t got;
    do {
      got = ::recv(nl, buffer, sizeof buffer, 0);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      answered = false;
      break;
    }
    auto left = static_cast<unsigned int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); !done && NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        answered = h->nlmsg_type == NLMSG_DONE;
        done = true;
        continue;
      }
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* record = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (record->idiag_family == AF_INET || record->idiag_family == AF_INET6) visit(*h, *record);
    }
  }
  ::close(nl);
  return answered;
}

// The address bytes of a socket's end, as its record holds them.
std::array<uint8_t, 16> diag_address(const inet_diag_msg& record, const __be32 (&words)[4]) {
  std::array<uint8_t, 16> address{};
  std::memcpy(address.data(), words, record.idiag_family == AF_INET ? sizeof(in_addr) : sizeof(in6_addr));
  return address;
}

}  // namespace

std::optional<std::array<uint8_t, 4>> ipv4_behind(int family, const std::array<uint8_t, 16>& address) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  size_t at = 0;
  if (family == AF_INET6) {
    if (!std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), address.begin())) return std::nullopt;
    at = sizeof kMappedPrefix;
  } else if (family != AF_INET) {
    return std::nullopt;
  }
  std::array<uint8_t, 4> ipv4{};
  std::copy_n(address.begin() + static_cast<std::ptrdiff_t>(at), ipv4.size(), ipv4.begin());
  return ipv4;
}

std::optional<std::vector<ListeningSocket>> listening_sockets(uint16_t port) {
  std::vector<ListeningSocket> found;
  const bool answered = diag_dump(1U << TCP_LISTEN, port, 0, [&](const nlmsghdr& h, const inet_diag_msg& record) {
    // The kernel filters listeners by port already; checked again so nothing else ever counts.
    if (record.idiag_state != TCP_LISTEN || ntohs(record.id.idiag_sport) != port || record.idiag_inode == 0) return;
    ListeningSocket socket;
    socket.inode = record.idiag_inode;
    socket.cookie = record.id.idiag_cookie[0] | (static_cast<uint64_t>(record.id.idiag_cookie[1]) << 32);
    socket.family = record.idiag_family;
    socket.address = diag_address(record, record.id.idiag_src);
    // The kernel adds the flag to every IPv6 listener it reports.
    for_each_attribute(&h, &record, [&](const rtattr& attribute) {
      if (attribute.rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(&attribute) >= 1)
        socket.v6_only = *static_cast<const uint8_t*>(RTA_DATA(&attribute)) != 0;
    });
    found.push_back(socket);
  });
  if (!answered) return std::nullopt;
  return found;
}

std::optional<std::chrono::milliseconds> loopback_connections_quiet_for(uint16_t port,
                                                                        const std::vector<uint32_t>& holders) {
  // States in which the server may still be sending; a connection not yet made has had nothing to send.
  constexpr uint32_t kOpen =
      (1U << TCP_ESTABLISHED) | (1U << TCP_FIN_WAIT1) | (1U << TCP_FIN_WAIT2) | (1U << TCP_CLOSE_WAIT);
  std::map<std::string, std::chrono::milliseconds> open;  // by the link its holder's descriptor names
  const bool answered = diag_dump(kOpen, 0, 1U << (INET_DIAG_INFO - 1), [&](const nlmsghdr& h,
                                                                            const inet_diag_msg& record) {
    static constexpr std::array<uint8_t, 4> kLoopback = {127, 0, 0, 1};
    if (ntohs(record.id.idiag_dport) != port || record.idiag_inode == 0 ||
        ipv4_behind(record.idiag_family, diag_address(record, record.id.idiag_dst)) != kLoopback)
      return;
    for_each_attribute(&h, &record, [&](const rtattr& attribute) {
      constexpr size_t kNeeded = offsetof(tcp_info, tcpi_last_data_recv) + sizeof(tcp_info::tcpi_last_data_recv);
      if (attribute.rta_type != INET_DIAG_INFO || RTA_PAYLOAD(&attribute) < kNeeded) return;
      tcp_info info{};
      std::memcpy(&info, RTA_DATA(&attribute), std::min<size_t>(RTA_PAYLOAD(&attribute), sizeof info));
      // Counted from the connection's opening until its first data arrives.
      open.emplace(socket_link(record.idiag_inode), std::chrono::milliseconds(info.tcpi_last_data_recv));
    });
  });
  if (!answered || open.empty()) return std::nullopt;
  std::set<std::string> wanted;
  for (const auto& [link, since] : open) wanted.insert(link);
  std::set<std::string> held;
  for (uint32_t pid : holders) {
    if (pid == 0) continue;
    held_sockets(pid, wanted, held);
    if (held.size() == wanted.size()) break;
  }
  std::optional<std::chrono::milliseconds> quiet;
  for (const auto& link : held) {
    const auto since = open.at(link);
    if (!quiet || since < *quiet) quiet = since;
  }
  return quiet;
}

std::vector<ListeningSocket> listening_sockets_or_table(uint16_t port) {
  if (auto found = listening_sockets(port)) return std::move(*found);
  return table_listeners(port);
}

std::vector<uint64_t> tree_socket_inodes(uint32_t pid, const std::vector<uint64_t>& inodes) {
  std::vector<uint64_t> held;
  if (pid == 0 || inodes.empty()) return held;
  std::set<std::string> wanted;
  for (uint64_t inode : inodes) wanted.insert(socket_link(inode));
  std::set<std::string> found;
  for (uint32_t member : tree_of(pid)) {
    held_sockets(member, wanted, found);
    if (found.size() == wanted.size()) break;
  }
  for (uint64_t inode : inodes)
    if (found.contains(socket_link(inode))) held.push_back(inode);
  return held;
}

std::optional<uint32_t> socket_holder(uint64_t inode) {
  if (inode == 0) return std::nullopt;
  const std::set<std::string> wanted = {socket_link(inode)};
  for (uint32_t pid : all_pids()) {
    std::set<std::string> found;
    held_sockets(pid, wanted, found);
    if (!found.empty()) return pid;
  }
  return std::nullopt;
}

uint64_t process_table_reads() { return g_table_reads.load(std::memory_order_relaxed); }

std::optional<ProcessHandle> ProcessHandle::open(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
  // Through syscall(2): Debian 12's <sys/pidfd.h> declares pidfd_open without C linkage.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return std::nullopt;
  return ProcessHandle(fd, pid);
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pid_(std::exchange(other.pid_, 0)) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    pid_ = std::exchange(other.pid_, 0);
  }
  return *this;
}

ProcessHandle::~ProcessHandle() {
  if (fd_ >= 0) ::close(fd_);
}

bool ProcessHandle::ended() const {
  if (fd_ < 0) return true;
  pollfd watch{fd_, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&watch, 1, 0);
  } while (ready < 0 && errno == EINTR);
  // A pidfd becomes readable once the process has exited; an error leaves nothing to vouch for it.
  return ready != 0;
}

bool tree_listens_on(uint32_t pid, uint16_t port) {
  if (pid == 0) return false;
  std::set<std::string> wanted;
  for (uint64_t inode : listening_socket_inodes(port)) wanted.insert(socket_link(inode));
  if (wanted.empty()) return false;
  for (uint32_t member : tree_of(pid))
    if (holds_any_socket(member, wanted)) return true;
  return false;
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
