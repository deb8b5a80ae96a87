/*
 * Measures this machine's graphics adapters, memory, free disk and processors for a HostCapacity.
 * probe_host_capacity asks nvidia-smi first, then parses the host facts text, which joins memory
 * and disk lines read afresh with adapter lines read once and cached. A non-empty nvidia-smi list
 * decides the GPU class and list; otherwise the host facts adapters are classified, with
 * integrated graphics reduced to CPU only. The parsers take lossy UTF-8, trim Unicode whitespace
 * and drop malformed lines, and any figure that stays missing falls back to a fixed default.
 */
#include "onboarding/host_probe.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "common/text.h"

namespace tavrin {
namespace {

// Bytes to GiB: "RAM=17179869184" becomes 16.0.
constexpr double kBytesToGb = 1.0 / (1024.0 * 1024.0 * 1024.0);

// A finite decimal floating-point number filling the whole text (a leading "+" allowed). "inf" and "nan" are
// refused: the settings record writes a non-finite number as null and would then no longer read back.
std::optional<double> parse_decimal(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // from_chars takes no "+" but does take "-", so after one "+" is stripped a second sign is
    // refused; otherwise "+-5" would read as -5.
    if (text.starts_with('+') || text.starts_with('-')) return std::nullopt;
  }
  double value = 0;
  // General format takes both fixed and scientific text, so "8192" and "8.192e3" give the same
  // value.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // The end must reach the text's end, so "12 GB" is refused rather than read as 12.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Lines split at line feeds, a carriage return before the feed dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  // A trailing line feed leaves an empty last piece, dropped so "a\nb\n" gives two lines; empty
  // lines in the middle stay.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

bool contains_any(const std::string& text, std::initializer_list<std::string_view> words) {
  for (auto word : words)
    if (text.find(word) != std::string::npos) return true;
  return false;
}

std::vector<std::string> lowered_names(const std::vector<GpuDevice>& adapters) {
  std::vector<std::string> names;
  // Lowered once here, so every rule below matches regardless of case ("GeForce" matches
  // "geforce").
  for (const auto& adapter : adapters) names.push_back(unicode_lower(utf8_lossy(adapter.name)));
  return names;
}

// The first rule any name satisfies decides; each rule is tried against every name before the next.
template <class Rule>
bool any_name(const std::vector<std::string>& names, Rule rule) {
  for (const auto& name : names)
    if (rule(name)) return true;
  return false;
}

bool names_nvidia(const std::string& name) { return contains_any(name, {"nvidia", "geforce", "rtx"}); }

}  // namespace

std::optional<GpuDevice> parse_nvidia_smi_line(std::string_view line) {
  const auto comma = line.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view memory = line.substr(comma + 1);
  // The memory field runs from the first comma to the next, and later fields are ignored: "NVIDIA
  // GeForce RTX 4090, 24564" gives 24564 / 1024 ≈ 23.99 GiB.
  memory = memory.substr(0, memory.find(','));
  auto mib = parse_decimal(trim_unicode_whitespace(memory));
  if (!mib) return std::nullopt;
  return GpuDevice{std::string(trim_unicode_whitespace(line.substr(0, comma))), *mib / 1024.0};
}

std::vector<GpuDevice> parse_nvidia_smi_output(std::string_view bytes) {
  const std::string text = utf8_lossy(bytes);
  std::vector<GpuDevice> devices;
  for (auto line : split_lines(text))
    if (auto device = parse_nvidia_smi_line(line)) devices.push_back(std::move(*device));
  return devices;
}

WindowsHostProbe parse_windows_host_output(std::string_view text) {
  WindowsHostProbe probe;
  auto gb_or_zero = [](std::string_view figure) {
    auto bytes = parse_decimal(trim_unicode_whitespace(figure));
    return bytes ? *bytes * kBytesToGb : 0.0;
  };
  for (auto raw : split_lines(text)) {
    const std::string_view line = trim_unicode_whitespace(raw);
    // "RAM=" is the shortest prefix, so shorter lines cannot match; "RAM=" with nothing after it
    // still passes and gives 0.
    if (line.size() < 4) continue;
    if (line.starts_with("RAM=")) {
      probe.ram_gb = gb_or_zero(line.substr(4));
    } else if (line.starts_with("DISK=")) {
      probe.free_disk_gb = gb_or_zero(line.substr(5));
    } else if (line.starts_with("GPU=")) {
      const std::string_view rest = line.substr(4);
      const auto bar = rest.find('|');
      // Without a bar, the whole rest is the name and the memory stays 0.
      GpuDevice device{std::string(trim_unicode_whitespace(rest.substr(0, bar))), 0.0};
      if (bar != std::string_view::npos) device.vram_gb = gb_or_zero(rest.substr(bar + 1));
      // A nameless adapter such as "GPU=|1024" is dropped.
      if (!device.name.empty()) probe.adapters.push_back(std::move(device));
    }
  }
  return probe;
}

GpuClass classify_nvidia_adapters(const std::vector<GpuDevice>& adapters) {
  const auto names = lowered_names(adapters);
  // NVIDIA is checked before AMD and AMD before Apple, so a list holding both an NVIDIA and an AMD
  // name is nvidia_cuda.
  if (any_name(names, names_nvidia)) return GpuClass::nvidia_cuda;
  if (any_name(names, [](const std::string& n) { return contains_any(n, {"amd", "radeon"}); })) return GpuClass::amd;
  if (any_name(names, [](const std::string& n) { return contains_any(n, {"apple"}); })) return GpuClass::apple_metal;
  return GpuClass::cpu_only;
}

GpuClass classify_host_adapters(std::vector<GpuDevice>& adapters) {
  const auto names = lowered_names(adapters);
  if (any_name(names, names_nvidia)) return GpuClass::nvidia_cuda;
  // Integrated Radeon graphics name themselves "Radeon" too; only the discrete lines count.
  if (any_name(names, [](const std::string& n) {
        return contains_any(n, {"amd", "radeon"}) &&
               contains_any(n, {"radeon rx ", "radeon pro ", "radeon vii", "instinct"});
      }))
    return GpuClass::amd;
  // Reached only when no adapter is NVIDIA or a discrete Radeon; zeroing makes the total VRAM 0
  // instead of counting shared memory.
  for (auto& adapter : adapters) adapter.vram_gb = 0;
  return GpuClass::cpu_only;
}

HostProbe::HostProbe(platform::ToolRunner& tools, std::shared_ptr<platform::HostFacts> facts,
                     ProgramLookup find_program)
    : tools_(tools), facts_(std::move(facts)), find_program_(std::move(find_program)) {}

std::vector<GpuDevice> HostProbe::query_nvidia_gpus() {
  auto tool = find_program_("nvidia-smi");
  if (!tool) return {};
  auto ran = tools_.run(tool->string(), {"--query-gpu=name,memory.total", "--format=csv,noheader,nounits"},
                        kNvidiaSmiTimeout);
  // A crash (signal), a non-zero exit or no answer within the bound reads as no NVIDIA GPU.
  if (!ran || ran->status.signal != 0 || ran->status.code != 0) return {};
  return parse_nvidia_smi_output(ran->stdout_bytes);
}

bool HostProbe::is_model_runtime_installed() {
  auto tool = find_program_("ollama");
  if (!tool) return false;
  auto ran = tools_.run(tool->string(), {"--version"}, kRuntimeCheckTimeout);
  return ran && ran->status.signal == 0 && ran->status.code == 0;
}

std::optional<WindowsHostProbe> HostProbe::query_host_facts() {
  // call_once makes concurrent first probes read the adapter list once; the others wait and then
  // reuse it.
  std::call_once(adapters_once_, [this] { adapter_lines_ = facts_->adapter_lines(); });
  // Free disk shrinks by gigabytes while models download, so it is never taken from an earlier probe.
  WindowsHostProbe probe = parse_windows_host_output(utf8_lossy(facts_->memory_and_disk_lines() + adapter_lines_));
  // The parser gives 0 for anything unreported or unparsable, so all three checks failing means
  // the host facts said nothing usable.
  if (!(probe.ram_gb > 0) && !(probe.free_disk_gb > 0) && probe.adapters.empty()) return std::nullopt;
  return probe;
}

HostCapacity HostProbe::probe_host_capacity() {
  HostCapacity capacity;
  std::vector<GpuDevice> nvidia = query_nvidia_gpus();
  const std::optional<WindowsHostProbe> facts = query_host_facts();
  // When nvidia-smi lists devices, the host facts supply only memory and disk; their adapters are
  // ignored.
  if (!nvidia.empty()) {
    capacity.gpu_class = classify_nvidia_adapters(nvidia);
    capacity.gpus = std::move(nvidia);
  } else if (!facts) {
    // none means no adapter information at all, unlike cpu_only, which means the host facts
    // answered but listed no usable GPU.
    capacity.gpu_class = GpuClass::none;
  } else {
    capacity.gpus = facts->adapters;
    capacity.gpu_class = classify_host_adapters(capacity.gpus);
  }
  capacity.gpu_count = static_cast<std::uint32_t>(capacity.gpus.size());
  if (capacity.gpu_class == GpuClass::apple_metal && capacity.gpu_count == 0) capacity.gpu_count = 1;
  // From negative zero, so that no adapter at all reads -0.0.
  capacity.total_vram_gb = -0.0;
  for (const auto& device : capacity.gpus) capacity.total_vram_gb += device.vram_gb;
  // Finite figures can still add up past the largest double; the total must stay a number that reads back.
  if (!std::isfinite(capacity.total_vram_gb)) capacity.total_vram_gb = std::numeric_limits<double>::max();
  capacity.os = std::string(platform::host_os_word());
  const unsigned cores = facts_->logical_processors();
  // Zero means the count is unknown.
  capacity.cpu_cores = cores == 0 ? 4 : cores;
  // A reported 0 counts as missing, so both the absent case and the zero case use the default.
  capacity.total_ram_gb = facts && facts->ram_gb > 0 ? facts->ram_gb : 16.0;
  capacity.free_disk_gb = facts && facts->free_disk_gb > 0 ? facts->free_disk_gb : 64.0;
  return capacity;
}

}  // namespace tavrin
