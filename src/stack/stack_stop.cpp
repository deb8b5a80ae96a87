#include "stack/stack_stop.h"

#include <vector>

#include "stack/sidecar_start.h"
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
    // Side by side on this thread: creating stop threads could wait on the dynamic loader while the window
    // is still being built.
    std::vector<zelt::runtime::SidecarChild*> occupied;
    for (auto& slot : stack.children)
      if (slot) occupied.push_back(&*slot);
    zelt::runtime::terminate_children(occupied, zelt::runtime::kStopGrace);
    for (auto& slot : stack.children) drop_sidecar_child(slot);
  }
  zelt::runtime::release_instance_lock(instance_lock_path);
}

}  // namespace tavrin
