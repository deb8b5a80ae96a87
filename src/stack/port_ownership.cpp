#include "stack/port_ownership.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>

#include "common/log.h"

namespace tavrin {

namespace {

// An inode number can come back for a later socket; a cookie cannot.
bool same_socket(const platform::ListeningSocket& a, const platform::ListeningSocket& b) {
  if (a.cookie != 0 && b.cookie != 0) return a.cookie == b.cookie;
  return a.inode == b.inode;
}

}  // namespace

bool takes_loopback_connections(const platform::ListeningSocket& socket) {
  if (socket.family == AF_INET6 && socket.address == std::array<uint8_t, 16>{}) return socket.v6_only != true;
  // An IPv6 socket bound to "::ffff:a.b.c.d" takes that IPv4 address's connections; 0.0.0.0 takes 127.0.0.1's.
  const auto ipv4 = platform::ipv4_behind(socket.family, socket.address);
  return ipv4 && (*ipv4 == std::array<uint8_t, 4>{127, 0, 0, 1} || *ipv4 == std::array<uint8_t, 4>{});
}

std::string listener_address(const platform::ListeningSocket& socket, uint16_t port) {
  char text[INET6_ADDRSTRLEN] = "?";
  const int family = socket.family == AF_INET ? AF_INET : AF_INET6;
  if (!::inet_ntop(family, socket.address.data(), text, sizeof text)) return "?:" + std::to_string(port);
  if (family == AF_INET) return std::string(text) + ":" + std::to_string(port);
  return "[" + std::string(text) + "]:" + std::to_string(port);
}

bool listeners_all_proven(const std::vector<platform::ListeningSocket>& now,
                          const std::vector<platform::ListeningSocket>& proven) {
  if (now.empty()) return false;
  return std::ranges::all_of(now, [&proven](const platform::ListeningSocket& socket) {
    return std::ranges::any_of(proven, [&socket](const auto& known) { return same_socket(socket, known); });
  });
}

namespace {

// The listeners on `port` that the window's connections can reach; the others are no one's concern here.
std::vector<platform::ListeningSocket> reachable_listeners(uint16_t port) {
  std::vector<platform::ListeningSocket> sockets = platform::listening_sockets_or_table(port);
  std::erase_if(sockets, [](const platform::ListeningSocket& socket) { return !takes_loopback_connections(socket); });
  return sockets;
}

}  // namespace

bool PortOwnership::prove(platform::ProcessHandle process) {
  std::vector<platform::ListeningSocket> sockets = reachable_listeners(port_);
  std::vector<uint64_t> inodes;
  for (const auto& socket : sockets) inodes.push_back(socket.inode);
  const auto held = platform::tree_socket_inodes(process.pid(), inodes);
  // The tree was read by pid: only a process still running afterwards makes that pid its own throughout.
  const bool owned = !inodes.empty() && held.size() == inodes.size() && !process.ended();
  std::vector<platform::ListeningSocket> strangers;
  if (!owned) {
    for (const auto& socket : sockets)
      if (std::ranges::find(held, socket.inode) == held.end()) strangers.push_back(socket);
  }
  report_strangers(strangers);
  auto proof = owned ? std::make_shared<const Proof>(Proof{std::move(process), std::move(sockets)}) : nullptr;
  std::lock_guard lock(mutex_);
  proof_ = std::move(proof);
  return owned;
}

void PortOwnership::report_strangers(const std::vector<platform::ListeningSocket>& strangers) {
  std::lock_guard lock(report_mutex_);
  for (const auto& stranger : strangers) {
    if (std::ranges::any_of(reported_, [&](const auto& seen) { return same_socket(seen, stranger); })) continue;
    // Without this line the window would only wait: the page cannot tell why the port is refused.
    const auto holder = platform::socket_holder(stranger.inode);
    log_fmt("port {} is not proven ours while another program listens at {}{}", port_,
            listener_address(stranger, port_), holder ? fmt::format(" (pid {})", *holder) : std::string());
  }
  reported_ = strangers;
}

void PortOwnership::clear() {
  std::lock_guard lock(mutex_);
  proof_.reset();
}

void PortOwnership::drop(const std::shared_ptr<const Proof>& seen) {
  std::lock_guard lock(mutex_);
  if (proof_ == seen) proof_.reset();
}

bool PortOwnership::holds() {
  std::shared_ptr<const Proof> proof;
  {
    std::lock_guard lock(mutex_);
    proof = proof_;
  }
  if (!proof) return false;
  // Listeners first, then the owner: an owner still running after the listeners were seen was running when
  // they were, so both held at that one moment. Its sockets close before its exit shows on the handle, and
  // either way the answer is no.
  if (!listeners_all_proven(reachable_listeners(port_), proof->sockets) ||
      proof->process.ended()) {
    drop(proof);
    return false;
  }
  return true;
}

PortOwnership& port_ownership(uint16_t port) {
  static std::mutex mutex;
  // Never destroyed: threads that outlive main's return may still ask.
  static auto* records = new std::map<uint16_t, std::unique_ptr<PortOwnership>>();
  std::lock_guard lock(mutex);
  auto& record = (*records)[port];
  if (!record) record = std::make_unique<PortOwnership>(port);
  return *record;
}

}  // namespace tavrin
