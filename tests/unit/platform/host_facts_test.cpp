/*
 * Checks the host facts read from a fake root folder, in the same "GPU=name|bytes", "RAM=" and
 * "DISK=" lines that parse_windows_host_output reads. HostFactsTreeTest builds a proc and sys
 * tree, and an optional PCI name database, under a temporary folder. HostFactsRoots points
 * make_host_facts at that tree. Adapter lines come from the drm class folder, named through the
 * database or a built-in vendor fallback. Memory comes from meminfo and free disk from the home
 * folder. A last test covers the PATH search that finds helper programs.
 */
#include "platform/host_facts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "onboarding/host_probe.h"
#include "platform/program_search.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tavrin::platform {
namespace {

namespace fs = std::filesystem;

// A small database in pci.ids layout: vendor lines, device lines indented by one tab, a subsystem
// line indented by two tabs, a comment line and a "C" class section. The lookups below read only
// vendor and device names from it.
constexpr std::string_view kPciIds =
    "# comment line\n"
    "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
    "\t73a5  Navi 21 [Radeon RX 6950 XT]\n"
    "\t73bf  Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]\n"
    "\t\t1002 0e3a  Radeon RX 6900 XT\n"
    "\t1638  Cezanne [Radeon Vega Series / Radeon Vega Mobile Series]\n"
    "10de  NVIDIA Corporation\n"
    "\t2684  AD102 [GeForce RTX 4090]\n"
    "8086  Intel Corporation\n"
    "\t3e92  CoffeeLake-S GT2 [UHD Graphics 630]\n"
    "C 03  Display controller\n";

// Each test gets a fresh temporary root, so cards written in one test never leak into another.
class HostFactsTreeTest : public ::testing::Test {
 protected:
  // A drm class folder: cards with PCI ids (and optional dedicated memory), plus the entries that are no adapter.
  void card(const std::string& entry, const std::string& vendor, const std::string& device,
            const std::string& vram = "") {
    const std::string base = "sys/class/drm/" + entry + "/device/";
    if (!vendor.empty()) root_.write(base + "vendor", vendor + "\n");
    if (!device.empty()) root_.write(base + "device", device + "\n");
    if (!vram.empty()) root_.write(base + "mem_info_vram_total", vram + "\n");
    // An entry with neither id gets only a modalias file, so its device folder exists but has
    // nothing to name it by.
    if (vendor.empty() && device.empty()) root_.write(base + "modalias", "platform:simple-framebuffer\n");
  }

  HostFactsRoots roots(bool with_database) const {
    HostFactsRoots r;
    r.proc = root_ / "proc";
    r.sys = root_ / "sys";
    // A database path that does not exist comes first, so the second path is only reached if a
    // missing file is skipped rather than ending the lookup.
    r.pci_ids = {root_ / "missing.ids"};
    if (with_database) r.pci_ids.push_back(root_ / "pci.ids");
    // Home is the temporary root, so the DISK figure is the free space of the filesystem holding
    // it.
    r.home = root_.path();
    return r;
  }

  testing::TempDir root_;
};

TEST_F(HostFactsTreeTest, AdaptersFromSysfsClassedLikeTheSameCardsElsewhere) {
  root_.write("pci.ids", std::string(kPciIds));
  card("card1", "0x8086", "0x3e92");
  card("card0", "0x1002", "0x73bf", "17163091968");
  // Connector folders and renderD128 carry the same ids as card0, yet none of them appears in the
  // expected lines, so each physical card is listed once.
  card("card0-DP-1", "0x1002", "0x73bf");  // a connector of card0
  card("card0-HDMI-A-1", "0x1002", "0x73bf");
  card("renderD128", "0x1002", "0x73bf");
  // This entry and the drm version file below are not adapters and must be left out.
  card("card2", "", "");  // a firmware frame buffer, no PCI ids
  card("card10", "0x1002", "0x1638", "536870912");
  root_.write("sys/class/drm/version", "drm 1.1.0 20060810\n");

  // Lines come out as card0, card1, card10, by entry name and not in the order the cards were
  // written. The "|bytes" suffix appears only where mem_info_vram_total exists. Names are vendor
  // then device from the database, and the two-tab subsystem line is not used.
  const std::string expected =
      "GPU=Advanced Micro Devices, Inc. [AMD/ATI] Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]|17163091968\n"
      "GPU=Intel Corporation CoffeeLake-S GT2 [UHD Graphics 630]\n"
      "GPU=Advanced Micro Devices, Inc. [AMD/ATI] Cezanne [Radeon Vega Series / Radeon Vega Mobile Series]|536870912\n";
  EXPECT_EQ(make_host_facts(roots(true))->adapter_lines(), expected);

  // The same cards, named as another system names them, get the same class.
  struct Case {
    std::string name;
    std::string lines;
    GpuClass gpu;
  };
  // Each case parses adapter lines as they come from another system, so sysfs names must reach the
  // same GpuClass. The rows show that a large dedicated card classes as discrete, and integrated
  // parts alone give cpu_only.
  const std::vector<Case> cases = {
      {"this tree", expected, GpuClass::amd},
      {"as named elsewhere",
       "GPU=AMD Radeon RX 6800 XT|17163091968\nGPU=Intel(R) UHD Graphics 630|1073741824\nGPU=AMD Radeon(TM) "
       "Graphics|536870912\n",
       GpuClass::amd},
      {"integrated only, this tree",
       "GPU=Intel Corporation CoffeeLake-S GT2 [UHD Graphics 630]\nGPU=Advanced Micro Devices, Inc. [AMD/ATI] Cezanne "
       "[Radeon Vega Series / Radeon Vega Mobile Series]|536870912\n",
       GpuClass::cpu_only},
      {"integrated only, as named elsewhere", "GPU=Intel(R) UHD Graphics 630|1073741824\nGPU=AMD Radeon(TM) Graphics|536870912\n",
       GpuClass::cpu_only},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto adapters = parse_windows_host_output(c.lines).adapters;
    EXPECT_EQ(classify_host_adapters(adapters), c.gpu);
  }
}

// Without a database, a vendor the code knows still gets its name with "Device <id>". An unknown
// vendor falls back to "PCI device vendor:device".
TEST_F(HostFactsTreeTest, WithoutTheNameDatabaseTheMainVendorsAreStillNamed) {
  card("card0", "0x10de", "0x2684");
  card("card1", "0x1002", "0x73bf", "17163091968");
  card("card2", "0x1af4", "0x1050");
  EXPECT_EQ(make_host_facts(roots(false))->adapter_lines(),
            "GPU=NVIDIA Corporation Device 2684\n"
            "GPU=Advanced Micro Devices, Inc. [AMD/ATI] Device 73bf|17163091968\n"
            "GPU=PCI device 1af4:1050\n");
  // With the database a device it does not list keeps its vendor's name.
  root_.write("pci.ids", std::string(kPciIds));
  // Rewriting card1 with device 7480, which the database lacks, shows that the vendor name
  // survives a missing device entry while the vram file from before stays in place.
  card("card1", "0x1002", "0x7480");
  EXPECT_EQ(make_host_facts(roots(true))->adapter_lines(),
            "GPU=NVIDIA Corporation AD102 [GeForce RTX 4090]\n"
            "GPU=Advanced Micro Devices, Inc. [AMD/ATI] Device 7480|17163091968\n"
            "GPU=PCI device 1af4:1050\n");
}

TEST_F(HostFactsTreeTest, MemoryFromMeminfoAndFreeDiskOfTheHomeFolder) {
  // There is no drm folder at all, so there are no adapter lines and no error.
  EXPECT_EQ(make_host_facts(roots(false))->adapter_lines(), "");  // no drm folder at all
  // No meminfo: no RAM line, but the disk is still measured.
  const std::string without = make_host_facts(roots(false))->memory_and_disk_lines();
  ASSERT_TRUE(without.starts_with("DISK=")) << without;
  const auto probe = parse_windows_host_output(without);
  EXPECT_GT(probe.free_disk_gb, 0.0);
  EXPECT_EQ(probe.ram_gb, 0.0);

  // MemTotal is in kB and RAM is printed in bytes: 16314444 × 1024 = 16705990656. MemFree and
  // SwapTotal are ignored.
  root_.write("proc/meminfo", "MemFree:         1000 kB\nMemTotal:       16314444 kB\nSwapTotal: 0 kB\n");
  const std::string lines = make_host_facts(roots(false))->memory_and_disk_lines();
  EXPECT_TRUE(lines.starts_with("RAM=16705990656\nDISK=")) << lines;

  HostFactsRoots gone = roots(false);
  // If the home folder is missing, no DISK line is written and the RAM line still stands.
  gone.home = root_ / "no-such-folder";
  EXPECT_EQ(make_host_facts(gone)->memory_and_disk_lines(), "RAM=16705990656\n");
  // A MemTotal value that does not parse gives no RAM line. With home also missing, the result is
  // empty.
  root_.write("proc/meminfo", "MemTotal: many kB\n");
  EXPECT_EQ(make_host_facts(gone)->memory_and_disk_lines(), "");
}

// Checks that only absolute PATH entries are searched and that only executable regular files
// count.
TEST(ProgramSearch, FindsExecutableFilesOnAbsolutePathEntriesOnly) {
  testing::TempDir dirs;
  // This tool exists but has no execute bit, so the search must pass over it.
  const fs::path plain = dirs.write("plain/tool", "not executable");
  const fs::path runnable = dirs.write("run/tool", "#!/bin/sh\nexit 0\n");
  ::chmod(runnable.c_str(), 0755);
  // This folder has execute bits, so it shows that the mode alone is not enough to count as a
  // program.
  fs::create_directories(dirs / "run/sub-tool");
  ::chmod((dirs / "run/sub-tool").c_str(), 0755);
  struct Case {
    std::string name;
    std::optional<std::string> path;
    std::string program;
    std::optional<fs::path> found;
  };
  const std::string d = dirs.path().string();
  // "first executable wins" puts the non-executable copy first: the search skips it and returns
  // the runnable copy in the later entry.
  const std::vector<Case> cases = {
      {"first executable wins", d + "/plain:" + d + "/run", "tool", runnable},
      {"folders are not programs", d + "/run", "sub-tool", std::nullopt},
      {"empty entries are not the current folder", ":" + d + "/plain", "tool", std::nullopt},
      {"no PATH", std::nullopt, "tool", std::nullopt},
      {"names with a slash are not searched", d, "run/tool", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv path("PATH", c.path);
    EXPECT_EQ(find_program_in_path(c.program), c.found);
  }
  // A relative entry is skipped even when it names the right folder from here.
  const fs::path here = fs::current_path();
  fs::current_path(dirs.path());
  {
    testing::ScopedEnv path("PATH", std::string("run"));
    EXPECT_EQ(find_program_in_path("tool"), std::nullopt);
  }
  // The working folder is restored here, since EXPECT does not abort the test and later tests in
  // the process depend on it.
  fs::current_path(here);
}

}  // namespace
}  // namespace tavrin::platform
