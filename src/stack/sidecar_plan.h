#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelt-runtime-manager/process_control.h"
#include "zelt-runtime-manager/runtime_lock.h"

namespace tavrin {

// One planned side process.
struct SidecarSpec {
  std::string name;  // "ollama", "scheduler", "node", "engine"
  std::filesystem::path run_dir;
  zelt::runtime::SidecarLaunch launch;  // what the runtime manager starts
  uint16_t probe_port = 0;
  uint64_t ready_timeout_secs = 0;
};

// The side processes of one shell process: the plan, one child slot per entry, and the shutdown mark.
struct SidecarStack {
  std::vector<SidecarSpec> specs;
  std::vector<std::optional<zelt::runtime::SidecarChild>> children;
  // Atomic so that a readiness wait running under the mutex can see a shutdown that waits for that mutex.
  std::atomic<bool> shutting_down = false;
};

// The stack once start-up shares it: every access after that holds `mutex`.
struct SharedStack {
  std::mutex mutex;
  SidecarStack stack;
};

// A stack with these specs, one empty child slot each, not shutting down.
std::shared_ptr<SharedStack> make_shared_stack(std::vector<SidecarSpec> specs = {});

inline constexpr std::string_view kAppVersion = "0.1.0";

struct ModelServerTuning {
  uint32_t max_loaded_models = 0;
  uint32_t parallel = 0;
  bool operator==(const ModelServerTuning&) const = default;
};

// Figures of a macOS host that size the model server; absent ones take the designed fallbacks.
struct HostMemoryFigures {
  std::optional<uint64_t> total_bytes;         // hw.memsize
  std::optional<std::string> vm_stat_output;   // absent when vm_stat could not run or failed
  std::optional<uint64_t> wired_limit_mb;      // iogpu.wired_limit_mb
  std::optional<uint64_t> performance_cores;   // hw.perflevel0.physicalcpu
};

ModelServerTuning tune_model_server(const HostMemoryFigures& figures);
ModelServerTuning tuning_for_budget(double budget_gb, std::optional<uint64_t> performance_cores);
// This build has no macOS system figures, so the designed fallback for other systems applies.
ModelServerTuning model_server_tuning();

std::optional<uint64_t> parse_sysctl_output(std::string_view output);
std::optional<uint64_t> vm_stat_pages(std::string_view output, std::string_view key);
uint64_t vm_stat_page_size(std::string_view output);

// ZELT_UPDATE_MANIFEST_URL, then "update_manifest_url" of "config.json", then the download host's default.
std::string update_manifest_url();

// The plan for this launch in start order (model server, scheduler, node runner, engine), with the
// executables searched relative to `exe_dir`. Missing executables only shorten it.
std::vector<SidecarSpec> build_stack_plan_in(const std::optional<std::filesystem::path>& exe_dir,
                                             std::string_view model_server_url, uint16_t model_server_port,
                                             std::string_view composition_id);
std::vector<SidecarSpec> build_stack_plan(std::string_view model_server_url, uint16_t model_server_port,
                                          std::string_view composition_id);

}  // namespace tavrin
