/*
 * Checks the host probe in two layers: first the plain parsers and classifiers for nvidia-smi
 * lines, host-fact text and adapter names, then HostProbe itself, driven by FakeTools and
 * FakeFacts. Most tests are tables that pair an input with the exact record expected, and
 * SCOPED_TRACE names the failing row. The HostProbe tests clear the fake answers and build a fresh
 * probe for each case. A probe reads the adapter list once and reuses it, while nvidia-smi and the
 * memory and disk facts are read again on every call. One test writes each probed capacity to the
 * settings record and reads it back.
 */
#include "onboarding/host_probe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "common/json_write.h"
#include "onboarding/fake_host.h"
#include "state/app_settings.h"

namespace tavrin {
namespace {

using testing::FakeFacts;
using testing::FakeTools;
using testing::exited;
using testing::kNvidiaSmi;
using testing::kOllamaVersion;
using Devices = std::vector<GpuDevice>;

// Bytes per GiB. The host facts give sizes in bytes, so expected figures divide by this:
// 17163091968 / kGiB for the RX 6800 XT, and 34359738368 / kGiB = 32.
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// Memory is taken as MiB and divided by 1024, so 24564 gives 23.98828125. Text after a second
// comma is ignored and blanks are trimmed. A leading plus or an exponent is accepted, but units,
// hex, brackets, a missing figure and any non-finite value give no device.
TEST(NvidiaSmiLines, NameBeforeTheFirstCommaMemoryInMibAfterIt) {
  struct Case {
    std::string line;
    std::optional<GpuDevice> device;
  };
  // 1e999 overflows to infinity when read, so it is refused just like the spelled-out infinities.
  const std::vector<Case> cases = {
      {"NVIDIA GeForce RTX 4090, 24564", GpuDevice{"NVIDIA GeForce RTX 4090", 23.98828125}},
      {" , 8192", GpuDevice{"", 8.0}},
      {"NVIDIA A100, 40960, extra", GpuDevice{"NVIDIA A100", 40.0}},
      {"\tTesla T4 ,\t15360 ", GpuDevice{"Tesla T4", 15.0}},
      {"X, +512", GpuDevice{"X", 0.5}},
      {"X, 1e3", GpuDevice{"X", 1000.0 / 1024.0}},
      {"NVIDIA GeForce GT 710, [N/A]", std::nullopt},
      {"NVIDIA GeForce GT 710", std::nullopt},
      {"X, ", std::nullopt},
      {"X, 12 MiB", std::nullopt},
      {"X, 0x200", std::nullopt},
      // Not numbers a record can keep: the settings would be written with null and refused at the next start.
      {"X, inf", std::nullopt},
      {"X, -inf", std::nullopt},
      {"X, +Infinity", std::nullopt},
      {"X, nan", std::nullopt},
      {"X, NAN", std::nullopt},
      {"X, 1e999", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_nvidia_smi_line(c.line), c.device);
  }
  // Output is split into lines with a trailing CR dropped, and unusable lines are skipped. The
  // invalid UTF-8 byte 0xFF becomes U+FFFD (EF BF BD) in the device name.
  EXPECT_EQ(parse_nvidia_smi_output("A, 1024\r\nB, [N/A]\r\n\xff""C, 2048\n"),
            (Devices{{"A", 1.0}, {"\xEF\xBF\xBD""C", 2.0}}));
}

// Lines have the form KEY=value. RAM and DISK are bytes turned into GiB, and GPU=name|bytes adds
// an adapter. Keys are case-sensitive, blanks around a line or value are trimmed, a later RAM line
// replaces an earlier one, and a figure that is unreadable or not finite reads as 0.
TEST(HostFactsText, ReadsRamDiskAndAdapterLines) {
  struct Case {
    std::string name;
    std::string text;
    // The probe record lists adapters, then RAM in GiB, then free disk in GiB, as the first row
    // shows: 32.0 and 100.0.
    WindowsHostProbe probe;
  };
  // A blank adapter name drops the whole line. Because only the first bar splits, "A|1073741824|x"
  // leaves "1073741824|x" as the figure, which is unreadable and so reads 0.
  const std::vector<Case> cases = {
      {"all three", "RAM=34359738368\r\nDISK=107374182400\r\nGPU=AMD Radeon RX 6800 XT|17163091968\r\n",
       {{{"AMD Radeon RX 6800 XT", 17163091968 / kGiB}}, 32.0, 100.0}},
      {"blanks around a line", "   RAM=1073741824   \n\tDISK= 2147483648 \n", {{}, 1.0, 2.0}},
      {"a later RAM line wins", "RAM=1073741824\nRAM=2147483648\n", {{}, 2.0, 0.0}},
      {"figures that are no number", "RAM=lots\nDISK=\nGPU=X|n/a\n", {{{"X", 0.0}}, 0.0, 0.0}},
      {"adapter without a bar", "GPU=Intel(R) UHD Graphics 630\n", {{{"Intel(R) UHD Graphics 630", 0.0}}, 0.0, 0.0}},
      {"adapter with an empty name", "GPU= |1073741824\nGPU=|5\n", {{}, 0.0, 0.0}},
      {"only the first bar splits", "GPU=A|1073741824|x\nGPU=B | 1073741824 \n", {{{"A", 0.0}, {"B", 1.0}}, 0.0, 0.0}},
      {"unknown, short and lower-case lines", "DISK\nram=5\nGPU\nVRAM=1\nOS=linux\n", {{}, 0.0, 0.0}},
      {"nothing", "", {{}, 0.0, 0.0}},
      {"figures that are not finite", "RAM=inf\nDISK=nan\nGPU=X|-inf\nGPU=Y|NaN\n", {{{"X", 0.0}, {"Y", 0.0}}, 0.0, 0.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_windows_host_output(c.text), c.probe);
  }
}

// The same names are classified under two rules. When nvidia-smi listed them, any Radeon or Apple
// name counts as a GPU. When the host listed them, integrated Radeon and Apple fall to cpu_only,
// and only dedicated AMD names count. Intel Arc is cpu_only under both rules, and matching ignores
// case.
TEST(AdapterClasses, NvidiaListedAndHostListedRules) {
  struct Case {
    std::vector<std::string> names;
    GpuClass nvidia_listed;
    GpuClass host_listed;
  };
  const std::vector<Case> cases = {
      {{"NVIDIA GeForce RTX 4090"}, GpuClass::nvidia_cuda, GpuClass::nvidia_cuda},
      {{"Intel(R) UHD Graphics 630", "NVIDIA GeForce RTX 3060"}, GpuClass::nvidia_cuda, GpuClass::nvidia_cuda},
      {{"Quadro RTX 4000"}, GpuClass::nvidia_cuda, GpuClass::nvidia_cuda},
      {{"AMD Radeon RX 6800 XT"}, GpuClass::amd, GpuClass::amd},
      {{"AMD Radeon VII"}, GpuClass::amd, GpuClass::amd},
      {{"AMD Instinct MI100"}, GpuClass::amd, GpuClass::amd},
      {{"AMD Radeon Pro W6800"}, GpuClass::amd, GpuClass::amd},
      {{"AMD Radeon(TM) Graphics"}, GpuClass::amd, GpuClass::cpu_only},
      {{"AMD Radeon Vega 8 Graphics"}, GpuClass::amd, GpuClass::cpu_only},
      {{"Radeon RX580"}, GpuClass::amd, GpuClass::cpu_only},  // no blank after "rx"
      {{"Apple M2"}, GpuClass::apple_metal, GpuClass::cpu_only},
      {{"Intel(R) Arc(TM) A770"}, GpuClass::cpu_only, GpuClass::cpu_only},
      {{"ÄMD RADEON RX 7900"}, GpuClass::amd, GpuClass::amd},  // full Unicode lower-casing
      {{}, GpuClass::cpu_only, GpuClass::cpu_only},
  };
  // Every device is given 2 GiB, so the loop below can see whether the host rule cleared the
  // memory.
  for (const auto& c : cases) {
    std::string label;
    Devices devices;
    for (const auto& n : c.names) {
      label += n + ";";
      devices.push_back({n, 2.0});
    }
    SCOPED_TRACE(label);
    EXPECT_EQ(classify_nvidia_adapters(devices), c.nvidia_listed);
    // The host rule also changes the devices it is given: every vram_gb is expected to be 0 after
    // a cpu_only result and to stay 2 otherwise.
    const GpuClass host = classify_host_adapters(devices);
    EXPECT_EQ(host, c.host_listed);
    // Memory of integrated graphics is system memory: it is not counted as a card's.
    for (const auto& d : devices) EXPECT_EQ(d.vram_gb, host == GpuClass::cpu_only ? 0.0 : 2.0);
  }
}

// Each probe() call builds a new HostProbe on the same fakes, so answers set before the call apply
// to that probe. programs_in_usr_bin makes every lookup succeed, which leaves only FakeTools to
// decide whether a tool runs.
class HostProbeTest : public ::testing::Test {
 protected:
  HostProbe probe() { return HostProbe(tools_, facts_, testing::programs_in_usr_bin()); }

  FakeTools tools_;
  std::shared_ptr<FakeFacts> facts_ = std::make_shared<FakeFacts>();
};

// The os is always "linux" and the 8 cores come from the FakeFacts default. Usable nvidia-smi
// lines replace the host adapters, and vram is their sum. A non-zero exit, an error or a missing
// answer falls back to the host adapters. Missing, zero or negative RAM and disk fall back to 16
// and 64. Only when no fact is given at all is the class none rather than cpu_only.
TEST_F(HostProbeTest, FillsTheCapacityFromTheToolAndTheHostFacts) {
  struct Case {
    std::string name;
    std::optional<Result<platform::ToolOutput>> nvidia;
    std::string memory_and_disk;
    std::string adapters;
    HostCapacity capacity;
  };
  // 34359738368 bytes is 32 GiB and 214748364800 bytes is 200 GiB.
  const std::string ram32 = "RAM=34359738368\nDISK=214748364800\n";
  auto cap = [](GpuClass gpu, Devices gpus, double vram, double ram, double disk) {
    HostCapacity c;
    c.os = "linux";
    c.cpu_cores = 8;
    c.gpu_class = gpu;
    c.gpu_count = static_cast<uint32_t>(gpus.size());
    c.gpus = std::move(gpus);
    c.total_vram_gb = vram;
    c.total_ram_gb = ram;
    c.free_disk_gb = disk;
    return c;
  };
  // In the "nvidia-smi fails" row, exit code 9 discards output that would otherwise parse.
  const std::vector<Case> cases = {
      {"nvidia-smi answers; memory still from the facts", exited(0, "NVIDIA GeForce RTX 4090, 24564\n"), ram32,
       "GPU=Intel(R) UHD Graphics 630|1073741824\n",
       cap(GpuClass::nvidia_cuda, {{"NVIDIA GeForce RTX 4090", 23.98828125}}, 23.98828125, 32.0, 200.0)},
      {"unusable nvidia-smi lines leave the adapters to the facts", exited(0, "GT 710, [N/A]\n"), ram32,
       "GPU=AMD Radeon RX 6800 XT|17179869184\n",
       cap(GpuClass::amd, {{"AMD Radeon RX 6800 XT", 16.0}}, 16.0, 32.0, 200.0)},
      {"nvidia-smi fails", exited(9, "NVIDIA GeForce RTX 4090, 24564\n"), ram32, "",
       cap(GpuClass::cpu_only, {}, -0.0, 32.0, 200.0)},
      {"nvidia-smi overruns its bound", Result<platform::ToolOutput>(error("timed out after 10000 ms")), ram32, "",
       cap(GpuClass::cpu_only, {}, -0.0, 32.0, 200.0)},
      {"integrated and dedicated adapters", std::nullopt, ram32,
       "GPU=Intel(R) UHD Graphics 630|1073741824\nGPU=NVIDIA GeForce RTX 3060|4294967296\n",
       cap(GpuClass::nvidia_cuda, {{"Intel(R) UHD Graphics 630", 1.0}, {"NVIDIA GeForce RTX 3060", 4.0}}, 5.0, 32.0,
           200.0)},
      {"integrated Radeon only", std::nullopt, ram32, "GPU=AMD Radeon(TM) Graphics|536870912\n",
       cap(GpuClass::cpu_only, {{"AMD Radeon(TM) Graphics", 0.0}}, 0.0, 32.0, 200.0)},
      {"memory only", std::nullopt, "RAM=34359738368\n", "", cap(GpuClass::cpu_only, {}, -0.0, 32.0, 64.0)},
      {"no facts at all", std::nullopt, "", "", cap(GpuClass::none, {}, -0.0, 16.0, 64.0)},
      {"zero figures fall back", std::nullopt, "RAM=0\nDISK=-5\n", "GPU=X|0\n",
       cap(GpuClass::cpu_only, {{"X", 0.0}}, 0.0, 16.0, 64.0)},
      {"inf and nan from nvidia-smi leave the adapters to the facts", exited(0, "NVIDIA A, inf\nNVIDIA B, nan\n"),
       ram32, "GPU=AMD Radeon RX 6800 XT|17179869184\n",
       cap(GpuClass::amd, {{"AMD Radeon RX 6800 XT", 16.0}}, 16.0, 32.0, 200.0)},
      {"inf among finite nvidia-smi lines", exited(0, "NVIDIA A, inf\nNVIDIA B, 8192\n"), ram32, "",
       cap(GpuClass::nvidia_cuda, {{"NVIDIA B", 8.0}}, 8.0, 32.0, 200.0)},
      {"inf and nan figures in the facts fall back", std::nullopt, "RAM=inf\nDISK=nan\n", "GPU=X|inf\n",
       cap(GpuClass::cpu_only, {{"X", 0.0}}, 0.0, 16.0, 64.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the answers makes a row without an nvidia entry behave as a tool that cannot start.
    tools_.answers.clear();
    if (c.nvidia) tools_.answers.emplace(kNvidiaSmi, *c.nvidia);
    facts_->memory_and_disk = c.memory_and_disk;
    facts_->adapters = c.adapters;
    HostProbe p = probe();  // a fresh probe object reads the adapters anew
    const HostCapacity got = p.probe_host_capacity();
    EXPECT_EQ(got, c.capacity);
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign is checked on its own. An empty device
    // list sums to -0.0, while zero-memory adapters give 0.0, because -0.0 + 0.0 = 0.0.
    EXPECT_EQ(std::signbit(got.total_vram_gb), std::signbit(c.capacity.total_vram_gb));
  }
}

// Whatever the tool prints, the capacity is kept in the settings record, and that record must read back.
TEST_F(HostProbeTest, EveryProbedCapacityReadsBackFromTheSettingsRecord) {
  // Each line is 1.7e308 MiB, about 1.66e305 GiB. Two thousand of them sum to about 3.3e308, which
  // is past the largest double of about 1.8e308. The total must still come out finite.
  std::string many_huge;
  for (int i = 0; i < 2000; ++i) many_huge += "NVIDIA X, 1.7e308\n";  // each finite, their sum is not
  const std::vector<std::pair<std::string, std::string>> outputs = {
      {"inf", "NVIDIA A, inf\n"},
      {"nan", "NVIDIA A, nan\nNVIDIA B, 1024\n"},
      {"a sum past the largest double", many_huge},
  };
  // Every output is written through app_settings_to_value and write_json, then parsed back. A
  // non-finite figure would be written as null and refused on reading.
  for (const auto& [name, output] : outputs) {
    SCOPED_TRACE(name);
    tools_.answers.clear();
    tools_.answers.emplace(kNvidiaSmi, exited(0, output));
    facts_->memory_and_disk = "RAM=inf\nDISK=nan\n";
    HostProbe p = probe();
    AppSettings settings;
    settings.host_capacity = p.probe_host_capacity();
    EXPECT_TRUE(std::isfinite(settings.host_capacity->total_vram_gb));
    const std::string text = write_json(app_settings_to_value(settings));
    auto read_back = app_settings_from_value(nlohmann::json::parse(text));
    // On failure this prints the reader's error and the first 400 characters of the written text.
    ASSERT_TRUE(read_back) << read_back.error() << "\n" << text.substr(0, 400);
    EXPECT_EQ(read_back->host_capacity, settings.host_capacity);
  }
}

// An Apple name in nvidia-smi output gives apple_metal with a count of 1. A report of 0 logical
// processors is replaced by 4 cores.
TEST_F(HostProbeTest, AppleAdapterCountsAtLeastOneAndZeroProcessorsCountFour) {
  tools_.answers.emplace(kNvidiaSmi, exited(0, "Apple M2, 8192\n"));
  facts_->processors = 0;
  HostProbe p = probe();
  const HostCapacity got = p.probe_host_capacity();
  EXPECT_EQ(got.gpu_class, GpuClass::apple_metal);
  EXPECT_EQ(got.gpu_count, 1u);
  EXPECT_EQ(got.cpu_cores, 4u);
}

// nvidia-smi exits 1, so the adapters come from the facts. The second probe must see the new disk
// figure but keep the adapter list from the first read.
TEST_F(HostProbeTest, LaterProbesRerunTheToolAndMemoryButReuseTheAdapters) {
  tools_.answers.emplace(kNvidiaSmi, exited(1));
  facts_->adapters = "GPU=AMD Radeon RX 6800 XT|17179869184\n";
  facts_->memory_and_disk = "RAM=34359738368\nDISK=214748364800\n";
  HostProbe p = probe();
  EXPECT_EQ(p.probe_host_capacity().free_disk_gb, 200.0);
  // Downloads took 100 GiB and the card went away: the disk figure follows, the adapter list is the first one.
  facts_->memory_and_disk = "RAM=34359738368\nDISK=107374182400\n";
  facts_->adapters = "";
  const HostCapacity second = p.probe_host_capacity();
  EXPECT_EQ(second.free_disk_gb, 100.0);
  EXPECT_EQ(second.gpu_class, GpuClass::amd);
  // nvidia-smi ran once per probe and memory was read twice, but the adapters were read only once.
  EXPECT_EQ(tools_.count(kNvidiaSmi), 2u);
  EXPECT_EQ(facts_->adapter_reads, 1);
  EXPECT_EQ(facts_->memory_reads, 2);
  // Every recorded call used kNvidiaSmiTimeout.
  for (const auto& call : tools_.calls) EXPECT_EQ(call.timeout, kNvidiaSmiTimeout);
}

// Six threads make the first probe on one object at the same moment. The adapters must still be
// read exactly once, and every thread must see amd. FakeTools locks its mutex in run, so the
// recording of concurrent calls stays consistent.
TEST_F(HostProbeTest, ConcurrentFirstProbesReadTheAdaptersOnce) {
  facts_->adapters = "GPU=AMD Radeon RX 6800 XT|17179869184\n";
  HostProbe p = probe();
  std::vector<std::thread> threads;
  std::vector<GpuClass> classes(6);
  for (size_t i = 0; i < classes.size(); ++i)
    threads.emplace_back([&, i] { classes[i] = p.probe_host_capacity().gpu_class; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(facts_->adapter_reads, 1);
  for (auto c : classes) EXPECT_EQ(c, GpuClass::amd);
}

// Only exit code 0 counts as installed. A non-zero exit, a kill (exit 137 with signal 9), an
// overrun error or a tool that cannot start all count as not installed. Each check makes exactly
// one call, with kRuntimeCheckTimeout.
TEST_F(HostProbeTest, RuntimeCheckIsTheExitCodeOfOllamaVersion) {
  struct Case {
    std::string name;
    std::optional<Result<platform::ToolOutput>> answer;
    bool installed;
  };
  const std::vector<Case> cases = {
      {"exits 0", exited(0, "ollama version is 0.5.7\n"), true},
      {"exits 1", exited(1), false},
      {"killed", platform::ToolOutput{{128 + 9, 9}, ""}, false},
      {"overruns", Result<platform::ToolOutput>(error("timed out after 5000 ms")), false},
      {"cannot start", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing calls makes calls[0] belong to this row.
    tools_.answers.clear();
    tools_.calls.clear();
    if (c.answer) tools_.answers.emplace(kOllamaVersion, *c.answer);
    EXPECT_EQ(probe().is_model_runtime_installed(), c.installed);
    ASSERT_EQ(tools_.calls.size(), 1u);
    EXPECT_EQ(tools_.calls[0].line, kOllamaVersion);
    EXPECT_EQ(tools_.calls[0].timeout, kRuntimeCheckTimeout);
  }
  // A program that is not on the search path is not started at all.
  tools_.calls.clear();
  // A lookup that finds nothing, so neither check may start a tool.
  HostProbe nowhere(tools_, facts_, [](std::string_view) { return std::optional<std::filesystem::path>(); });
  EXPECT_FALSE(nowhere.is_model_runtime_installed());
  EXPECT_TRUE(nowhere.query_nvidia_gpus().empty());
  EXPECT_TRUE(tools_.calls.empty());
}

}  // namespace
}  // namespace tavrin
