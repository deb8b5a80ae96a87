#pragma once

#include <filesystem>
#include <functional>

#include "stack/sidecar_plan.h"

namespace tavrin {

// The exit of the windowed shell: marks the stack as shutting down, stops the agent, stops every child slot
// side by side (graceful, then forced after 3 s), empties the slots, and releases the instance lock.
void stop_stack_at_exit(SharedStack& shared, const std::filesystem::path& instance_lock_path,
                        const std::function<void()>& stop_agent);

}  // namespace tavrin
