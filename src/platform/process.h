#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::platform {

// One process of the system's process listing.
struct ProcessRecord {
  uint32_t pid = 0;
  uint32_t ppid = 0;
  std::string exe;                 // executable path; empty when it cannot be read
  std::string cmd;                 // command line, arguments joined by single spaces
  std::optional<int64_t> created;  // creation time, Unix milliseconds

  bool operator==(const ProcessRecord&) const = default;
};

enum class TreeSignal { Terminate, Kill };

std::vector<ProcessRecord> list_processes();
std::optional<ProcessRecord> process_by_pid(uint32_t pid);
// The process's arguments as it was started (argv[0] first); empty when they cannot be read.
std::vector<std::string> process_arguments(uint32_t pid);

// A zombie counts as dead: it runs no code and holds no port.
bool pid_is_alive(uint32_t pid);

// Signals the process and every descendant found in the listing, and its process group when this process
// created that group. Pids that must never be signalled (is_protected_pid) are skipped, and no signal ever
// goes to "every process" (-1). Errors are ignored: the tree may already be gone.
void signal_tree(uint32_t pid, TreeSignal signal);
// The same for several roots from one listing: every tree is collected before the first signal, and the
// machine's processes are read once whatever the number of roots.
void signal_trees(const std::vector<uint32_t>& roots, TreeSignal signal);

// This process's own children, from its threads' child lists; no scan of the machine's processes.
std::vector<uint32_t> own_children();
// The file name of the process's executable ("WebKitWebProcess"); empty when it cannot be read.
std::string executable_name(uint32_t pid);

// Signals a process group this process created (see note_own_process_group); nothing for any other group.
void signal_own_group(uint32_t pgid, TreeSignal signal);

// Records that a child was started in a new process group of its own (its pgid is its pid).
void note_own_process_group(int pid);
bool is_own_process_group(uint32_t pgid);
// Once its leader has been reaped: SIGKILL to what is left of the group (the leader's descendants), and the
// group is forgotten, so that a later child that happens to get the same pid is never taken for it.
void end_own_process_group(uint32_t pgid);

// Pid 0, pid 1, this process and each of its ancestors: never a target of any signal of ours.
bool is_protected_pid(uint32_t pid);

uint32_t current_pid();

// The inodes of the sockets listening on TCP `port` (IPv4 and IPv6, any address) in this network namespace.
std::vector<uint64_t> listening_socket_inodes(uint16_t port);

// Whether the process or one of its descendants holds a socket listening on TCP `port`.
bool tree_listens_on(uint32_t pid, uint16_t port);

// A socket listening on a TCP port: its inode (as /proc/<pid>/fd names it) and its cookie, a number the kernel
// gives no other socket until it restarts (0 when it could not be learnt); and where it listens.
struct ListeningSocket {
  uint64_t inode = 0;
  uint64_t cookie = 0;
  int family = 0;                    // AF_INET or AF_INET6
  std::array<uint8_t, 16> address{};  // network byte order; an IPv4 address in the first four bytes
  // IPv6 only: whether it refuses IPv4 connections (IPV6_V6ONLY); unknown where the source does not say.
  std::optional<bool> v6_only;
  bool operator==(const ListeningSocket&) const = default;
};
// The IPv4 address behind a socket address: its own for AF_INET, the embedded one of an IPv6 "::ffff:a.b.c.d";
// nothing for any other.
std::optional<std::array<uint8_t, 4>> ipv4_behind(int family, const std::array<uint8_t, 16>& address);
// The sockets listening on TCP `port` (IPv4 and IPv6, any address) in this network namespace, from the
// kernel's socket diagnostics: a few system calls whatever the number of processes. Nothing when those cannot
// be asked, as when the kernel lacks them.
std::optional<std::vector<ListeningSocket>> listening_sockets(uint16_t port);
// The same, from the socket diagnostics or else from /proc/net/tcp and tcp6 (then without cookies).
std::vector<ListeningSocket> listening_sockets_or_table(uint16_t port);
// How long since data last arrived on the open TCP connections to 127.0.0.1:`port` (IPv4, or IPv4-mapped on an
// IPv6 socket) of this network namespace that one of the `holders` has open, each counted from its opening when
// none has yet come; the least of them. Connections of other processes never count. Nothing when the holders
// have no such connection open, or the kernel's socket diagnostics cannot be asked. One socket request and a look
// at the holders' descriptors, whatever the number of processes.
std::optional<std::chrono::milliseconds> loopback_connections_quiet_for(uint16_t port,
                                                                        const std::vector<uint32_t>& holders);
// Which of `inodes` the process or one of its descendants holds open (a look at every process's parent).
std::vector<uint64_t> tree_socket_inodes(uint32_t pid, const std::vector<uint64_t>& inodes);
// The process that holds the socket `inode` open, from a look at the descriptors of every process; nothing when
// no process whose descriptors this one may read holds it.
std::optional<uint32_t> socket_holder(uint64_t inode);

// How many reads of the process table (an entry of /proc/<pid>, or the list of pids) this process has made;
// lets a caller show that a path of its own makes none.
uint64_t process_table_reads();

// A handle on one process (a pidfd): unlike its pid, it can never come to name another process. Move-only.
class ProcessHandle {
 public:
  // Nothing when the process does not exist (or has been reaped) or the kernel has no pidfds. For a pid that
  // may have been reused, the caller checks the process's identity after opening.
  static std::optional<ProcessHandle> open(uint32_t pid);
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();

  uint32_t pid() const { return pid_; }
  // Whether the process has ended (a zombie has): one poll of the handle, no look at /proc.
  bool ended() const;

 private:
  ProcessHandle(int fd, uint32_t pid) : fd_(fd), pid_(pid) {}
  int fd_ = -1;
  uint32_t pid_ = 0;
};

// Whether the process's environment holds a variable of that name; false when it cannot be read.
bool process_environment_has(uint32_t pid, std::string_view name);

}  // namespace tavrin::platform
