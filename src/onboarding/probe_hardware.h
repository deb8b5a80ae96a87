#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "onboarding/host_probe.h"
#include "state/app_state.h"
#include "state/host_capacity.h"
#include "state/recommendation.h"

namespace tavrin {

// Shown on a PC without a dedicated graphics card.
[[nodiscard]] std::string_view local_speed_note();

struct ProbeHardwareReply {
  HostCapacity capacity;
  Recommendation recommendation;
  bool ollama_installed = false;  // a model runtime is there to download models into
  bool local_slow = false;
  std::optional<std::string> local_note;  // set exactly when local_slow

  bool operator==(const ProbeHardwareReply&) const = default;
};

// Measures the machine, recommends models for it and keeps both in the in-memory settings (the settings file is
// written by whoever saves the record next). `model_server_url` is the model server start-up launched, if any: then
// a runtime is known to be there and "ollama" is not asked. Blocks for the probe's tools.
[[nodiscard]] ProbeHardwareReply probe_hardware(AppState& state, HostProbe& probe,
                                                const std::optional<std::string>& model_server_url);

// {"capacity":…,"recommendation":…,"ollama_installed":…,"local_slow":…,"local_note":… or null}
[[nodiscard]] std::string encode_probe_hardware_reply(const ProbeHardwareReply& reply);

}  // namespace tavrin
