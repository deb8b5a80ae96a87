#include "shell/stack_stop.h"

#include <system_error>
#include <thread>
#include <vector>

#include "shell/sidecar_start.h"
#include "zelt-runtime-manager/instance_lock.h"

namespace tavrin {

void stop_stack_at_exit(SharedStack& shared, const std::filesystem::path& instance_lock_path,
                        const std::function<void()>& stop_agent) {
  // Set before taking the mutex: a sweep holding it sees the flag and ends its work early.
  shared.stack.shutting_down.store(true);
  stop_agent();
  {
    std::lock_guard lock(shared.mutex);
    SidecarStack& stack = shared.stack;
    stack.shutting_down.store(true);
    std::vector<std::thread> stoppers;
    for (auto& slot : stack.children) {
      if (!slot) continue;
      try {
        stoppers.emplace_back([&child = *slot] { zelt::runtime::stop_child(child); });
      } catch (const std::system_error&) {
        zelt::runtime::stop_child(*slot);  // no thread to be had: stop it here rather than leave it running
      }
    }
    for (auto& t : stoppers) t.join();
    for (auto& slot : stack.children) drop_sidecar_child(slot);
  }
  zelt::runtime::release_instance_lock(instance_lock_path);
}

}  // namespace tavrin
