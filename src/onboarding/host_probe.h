#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host_facts.h"
#include "platform/tool_runner.h"
#include "state/gpu.h"
#include "state/host_capacity.h"

namespace tavrin {

// The host-facts text read: memory and free disk in GiB (0 when not reported) and the listed adapters in order.
// The Windows query prints the same lines, so both backends share this record and its parser.
struct WindowsHostProbe {
  std::vector<GpuDevice> adapters;
  double ram_gb = 0;
  double free_disk_gb = 0;

  bool operator==(const WindowsHostProbe&) const = default;
};

// One line of `nvidia-smi --query-gpu=name,memory.total --format=csv,noheader,nounits`: the name before the first
// comma, the memory in MiB after it. Nothing for a line without a comma or with a memory field that is no number.
[[nodiscard]] std::optional<GpuDevice> parse_nvidia_smi_line(std::string_view line);
// The tool's whole output (raw bytes): the devices of its parsable lines, in order.
[[nodiscard]] std::vector<GpuDevice> parse_nvidia_smi_output(std::string_view bytes);

// "RAM=<bytes>", "DISK=<bytes>" and "GPU=<name>|<bytes>" lines; anything else is ignored. Never fails.
[[nodiscard]] WindowsHostProbe parse_windows_host_output(std::string_view text);

// The class of adapters nvidia-smi listed.
[[nodiscard]] GpuClass classify_nvidia_adapters(const std::vector<GpuDevice>& adapters);
// The class of adapters the host facts listed. Only a discrete Radeon counts as AMD; when no adapter is a dedicated
// card, their memory is shared system memory and is set to 0.
[[nodiscard]] GpuClass classify_host_adapters(std::vector<GpuDevice>& adapters);

// Finds a program by name for the tool runner (PATH on a real machine).
using ProgramLookup = std::function<std::optional<std::filesystem::path>(std::string_view)>;

// Bounds on the tools the probe starts: a stuck tool counts as a failed one.
inline constexpr std::chrono::milliseconds kNvidiaSmiTimeout{10'000};
inline constexpr std::chrono::milliseconds kRuntimeCheckTimeout{5'000};

// Measures this machine. nvidia-smi runs on every probe, and memory and free disk are read afresh each time; the
// adapter list of the host facts is read once per probe object (the process keeps one) and then reused.
// Safe to use from several threads at once.
class HostProbe {
 public:
  HostProbe(platform::ToolRunner& tools, std::shared_ptr<platform::HostFacts> facts, ProgramLookup find_program);

  // Never fails: every missing answer has a fallback (16 GiB memory, 64 GiB free disk, 4 processors, class none).
  [[nodiscard]] HostCapacity probe_host_capacity();
  // Empty when the tool is missing, fails, overruns its bound or prints nothing usable.
  [[nodiscard]] std::vector<GpuDevice> query_nvidia_gpus();
  // True when "ollama --version" starts and exits with code 0 within its bound.
  [[nodiscard]] bool is_model_runtime_installed();

 private:
  // The host facts of this moment: absent when they report no memory, no free disk and no adapter.
  std::optional<WindowsHostProbe> query_host_facts();

  platform::ToolRunner& tools_;
  std::shared_ptr<platform::HostFacts> facts_;
  ProgramLookup find_program_;
  std::once_flag adapters_once_;
  std::string adapter_lines_;
};

}  // namespace tavrin
