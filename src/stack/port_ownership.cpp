#include "stack/port_ownership.h"

#include <algorithm>
#include <map>

namespace tavrin {

bool listeners_all_proven(const std::vector<platform::ListeningSocket>& now,
                          const std::vector<platform::ListeningSocket>& proven) {
  if (now.empty()) return false;
  return std::ranges::all_of(now, [&proven](const platform::ListeningSocket& socket) {
    return std::ranges::any_of(proven, [&socket](const platform::ListeningSocket& known) {
      // An inode number can come back for a later socket; a cookie cannot.
      if (socket.cookie != 0 && known.cookie != 0) return socket.cookie == known.cookie;
      return socket.inode == known.inode;
    });
  });
}

bool PortOwnership::prove(platform::ProcessHandle process) {
  std::vector<platform::ListeningSocket> sockets = platform::listening_sockets_or_table(port_);
  std::vector<uint64_t> inodes;
  for (const auto& socket : sockets) inodes.push_back(socket.inode);
  const auto held = platform::tree_socket_inodes(process.pid(), inodes);
  // The tree was read by pid: only a process still running afterwards makes that pid its own throughout.
  const bool owned = !inodes.empty() && held.size() == inodes.size() && !process.ended();
  auto proof = owned ? std::make_shared<const Proof>(Proof{std::move(process), std::move(sockets)}) : nullptr;
  std::lock_guard lock(mutex_);
  proof_ = std::move(proof);
  return owned;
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
  if (!listeners_all_proven(platform::listening_sockets_or_table(port_), proof->sockets) ||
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
