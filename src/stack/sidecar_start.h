#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "stack/sidecar_plan.h"

namespace tavrin {

// Starts plan entry `index`, waits for its port and stores the child in its slot (stopping an older child
// only once the new one has been waited for). The caller has exclusive access to the stack.
void start_sidecar(SidecarStack& stack, size_t index);

// The child a slot holds for a port, as start_sidecar stored it: its pid and its creation time, which tell
// it apart from a later process that got the same pid.
struct HeldChild {
  uint32_t pid = 0;
  int64_t created_ms = 0;
};
// Records `pid` (as it runs now) as the child held for `port`; start_sidecar calls it for every child it stores.
void note_held_child(uint16_t port, uint32_t pid);
// The child last stored for `port` (it may have ended since), if any.
std::optional<HeldChild> held_child_on(uint16_t port);
// Whether that child still runs and it or one of its descendants holds the socket listening on `port`.
bool held_child_listens(uint16_t port);

// Stops a child (graceful, then forced, lock removed) and releases it.
void drop_sidecar_child(std::optional<zelt::runtime::SidecarChild>& slot);

// One readiness probe: the child still runs, a connection to the bind host, else 127.0.0.1, is accepted
// within `budget` (name resolution included; a set `cancel` ends it), and the socket listening on the port
// is the child's own or one of its descendants' — a squatter's listener never makes our child ready.
bool probe_ready(zelt::runtime::SidecarChild& child, const std::string& bind_host, uint16_t port,
                 std::chrono::milliseconds budget, const std::atomic<bool>* cancel = nullptr);

inline constexpr std::chrono::milliseconds kReadyPollInterval{250};
inline constexpr std::chrono::milliseconds kConnectTimeout{1000};
// The last probe after a readiness budget has run out gets this much, not a whole connect time-out.
inline constexpr std::chrono::milliseconds kFinalProbeAllowance{250};

// "composition_state.json" in the data directory's "run" folder; failures are logged.
void write_composition_state(std::string_view state, std::string_view typed_reason, bool retryable,
                             std::string_view composition_id, std::string_view app_version);

// The file's text for a write at `occurred_at` (Unix seconds with fraction).
std::string composition_state_text(std::string_view state, std::string_view typed_reason, bool retryable,
                                   std::string_view composition_id, std::string_view app_version,
                                   double occurred_at);

// Shortest decimal that reads back as the same double, never in exponent form, no point when whole.
std::string plain_shortest_decimal(double value);

}  // namespace tavrin
