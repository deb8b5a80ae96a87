/*
 * Tests the catalog recommendation for a host. disk_class sorts free space into a class,
 * recommend_models picks a hardware tier, a warm set, its total download size and an optional set,
 * and build_assessment and hardware_profile_from_capacity repackage the capacity and
 * recommendation. The machine helper fixes the core count, so each row varies only OS, GPU class
 * and count, GPU memory, RAM and free disk. All rows are checked against the built-in catalog,
 * loaded once per test.
 */
#include "dormiq-core/model_manager/catalog/recommend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dormiq-core/model_manager/catalog/assessment.h"

namespace dormiq {
namespace {

using tavrin::GpuClass;
using tavrin::HardwareTier;
using tavrin::HostCapacity;
using Ids = std::vector<std::string>;

// cpu_cores is always 8, which is why the profile test expects 8 cores.
HostCapacity machine(std::string os, GpuClass gpu, uint32_t gpus, double vram, double ram, double disk) {
  HostCapacity c;
  c.os = std::move(os);
  c.cpu_cores = 8;
  c.gpu_class = gpu;
  c.gpu_count = gpus;
  c.total_vram_gb = vram;
  c.total_ram_gb = ram;
  c.free_disk_gb = disk;
  return c;
}

// The expected warm sets in the order recommended_model_ids returns them: 3 ids totalling 7.3 GB,
// 6 totalling 20.7 and 8 totalling 37.2. The rows show llama3.2:3b alone is 2.0 GB and
// nomic-embed-text 0.3 GB (2.3 together), so granite4.1:8b is 5.0 GB.
const Ids kSmall = {"llama3.2:3b", "nomic-embed-text", "granite4.1:8b"};
const Ids kModerate = {"llama3.2:3b", "nomic-embed-text", "granite4.1:8b", "qwen2.5:7b", "gemma4:e4b",
                       "qwen2.5-coder:7b"};
const Ids kGenerous = {"llama3.2:3b", "nomic-embed-text", "granite4.1:8b",    "qwen2.5:7b",
                       "gemma4:e4b",  "phi4:14b",         "qwen2.5-coder:7b", "mistral-nemo:12b"};

// Each row: the machine, then what the recommendation over the built-in catalog must be.
TEST(RecommendModels, WorkedMachinesAndBoundaries) {
  // The boundary rows pin the tier rules: one GPU reaches T2 at 12 GB and T3 at 22 GB but stays T3
  // even at 48, while T4 takes 40 GB over two GPUs. Without a qualifying GPU, 8 to 16 GB of RAM
  // gives T1, and 7.9 or 16.1 gives T0.
  struct Case {
    std::string name;
    HostCapacity capacity;
    std::string disk;
    HardwareTier tier;
    Ids warm;
    double total;
    Ids optional;
  };
  const auto nvidia = GpuClass::nvidia_cuda;
  const auto cpu = GpuClass::cpu_only;
  const std::vector<Case> cases = {
      // The worked machines.
      {"windows cpu 16", machine("windows", cpu, 0, 0, 16, 200), "constrained", HardwareTier::T1, kSmall, 7.3, {}},
      {"windows cpu 32", machine("windows", cpu, 0, 0, 32, 200), "constrained", HardwareTier::T0, kSmall, 7.3, {}},
      {"nvidia 12", machine("windows", nvidia, 1, 12, 32, 50), "moderate", HardwareTier::T2, kModerate, 20.7,
       {"mistral-nemo:12b", "phi4:14b"}},
      {"nvidia 24", machine("windows", nvidia, 1, 24, 64, 500), "generous", HardwareTier::T3, kGenerous, 37.2,
       {"granite4.1:30b", "qwen2.5:32b"}},
      {"two nvidia 48", machine("windows", nvidia, 2, 48, 64, 500), "generous", HardwareTier::T4, kGenerous, 37.2, {}},
      {"nvidia 8", machine("windows", nvidia, 1, 8, 32, 500), "generous", HardwareTier::T0, kGenerous, 37.2,
       {"phi3:mini"}},
      {"nvidia 24 small disk", machine("windows", nvidia, 1, 24, 16, 15), "constrained", HardwareTier::T3, kSmall, 7.3,
       {"gemma4:e4b"}},
      {"1.2 GB free", machine("windows", nvidia, 1, 24, 64, 1.2), "constrained", HardwareTier::T3, {"llama3.2:3b"},
       2.0, {}},
      // Memory bounds without a qualifying GPU.
      {"ram 7.9", machine("windows", nvidia, 1, 4, 7.9, 200), "generous", HardwareTier::T0, {"llama3.2:3b", "nomic-embed-text"}, 2.3, {"phi3:mini"}},
      {"ram 8", machine("linux", GpuClass::amd, 1, 24, 8, 200), "generous", HardwareTier::T1, {"llama3.2:3b", "nomic-embed-text"}, 2.3, {}},
      {"ram 16", machine("linux", cpu, 0, 0, 16, 200), "constrained", HardwareTier::T1, kSmall, 7.3, {}},
      {"ram 16.1", machine("windows", cpu, 0, 0, 16.1, 200), "constrained", HardwareTier::T0, kSmall, 7.3, {}},
      // GPU memory bounds (memory 32, so the memory rule gives T0).
      {"vram 11.9", machine("windows", nvidia, 1, 11.9, 32, 50), "moderate", HardwareTier::T0, kModerate, 20.7,
       {"mistral-nemo:12b", "phi3:mini", "phi4:14b"}},
      {"vram 12", machine("windows", nvidia, 1, 12, 32, 50), "moderate", HardwareTier::T2, kModerate, 20.7,
       {"mistral-nemo:12b", "phi4:14b"}},
      {"vram 22", machine("windows", nvidia, 1, 22, 32, 50), "moderate", HardwareTier::T3, kModerate, 20.7,
       {"granite4.1:30b", "mistral-nemo:12b"}},
      {"two gpus 39.9", machine("windows", nvidia, 2, 39.9, 64, 500), "generous", HardwareTier::T3, kGenerous, 37.2,
       {"granite4.1:30b", "qwen2.5:32b"}},
      {"two gpus 40", machine("windows", nvidia, 2, 40, 64, 500), "generous", HardwareTier::T4, kGenerous, 37.2, {}},
      {"one gpu 48", machine("windows", nvidia, 1, 48, 64, 500), "generous", HardwareTier::T3, kGenerous, 37.2,
       {"granite4.1:30b", "qwen2.5:32b"}},
      // Disk bounds: 1.3 GB leaves exactly room for the 0.3 GB model.
      {"disk 1.3", machine("windows", nvidia, 1, 24, 64, 1.3), "constrained", HardwareTier::T3,
       {"llama3.2:3b", "nomic-embed-text"}, 2.3, {}},
      {"disk 20", machine("windows", nvidia, 1, 24, 64, 20), "moderate", HardwareTier::T3, kModerate, 20.7, {}},
      {"disk 100", machine("windows", nvidia, 1, 24, 64, 100), "generous", HardwareTier::T3, kGenerous, 37.2,
       {"granite4.1:30b", "qwen2.5:32b"}},
      // A Mac's GPU shares the memory budget (25.2 GB of 32), so the large models fit there.
      {"apple 32", machine("macos", GpuClass::apple_metal, 1, 0, 32, 500), "generous", HardwareTier::T2, kGenerous,
       37.2, {"granite4.1:30b", "qwen2.5:32b"}},
      {"apple 16", machine("macos", GpuClass::apple_metal, 1, 0, 16, 500), "generous", HardwareTier::T2,
       {"llama3.2:3b", "nomic-embed-text", "granite4.1:8b", "qwen2.5:7b", "gemma4:e4b", "qwen2.5-coder:7b",
        "mistral-nemo:12b"},
       28.2, {}},
      {"apple 36", machine("macos", GpuClass::apple_metal, 1, 0, 36, 500), "generous", HardwareTier::T3, kGenerous,
       37.2, {"granite4.1:30b", "qwen2.5:32b"}},
      // A PC without a dedicated GPU gets the small set on Linux as on Windows; a Mac does not.
      {"linux none", machine("linux", GpuClass::none, 0, -0.0, 32, 500), "constrained", HardwareTier::T0, kSmall, 7.3, {}},
      {"macos cpu", machine("macos", cpu, 0, 0, 32, 500), "generous", HardwareTier::T0, kGenerous, 37.2,
       {"phi3:mini"}},
  };
  // The catalog is a value, so the later test can clear its sets on a copy without touching this
  // one.
  const ModelCatalog catalog = load_model_catalog();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A Windows or Linux PC without a dedicated GPU is "constrained" even with 200 GB free, while
    // other rows with 200 GB or more are "generous". Elsewhere the rows put 15 GB or less in
    // "constrained" and 20 or 50 in "moderate".
    EXPECT_EQ(disk_class(c.capacity), c.disk);
    const tavrin::Recommendation r = recommend_models(c.capacity, catalog);
    EXPECT_EQ(r.tier, c.tier);
    // The warm set follows the disk class but shrinks to what memory allows. At 7.9 GB of RAM only
    // two models remain, and the 16 GB Mac drops phi4:14b from the generous set: 37.2 − 28.2 gives
    // that model 9.0 GB.
    EXPECT_EQ(recommended_model_ids(r.warm_set), c.warm);
    // A tolerance is used because the total is a sum of fractional sizes.
    EXPECT_NEAR(r.total_download_gb, c.total, 1e-9);
    EXPECT_EQ(recommended_model_ids(r.optional_set), c.optional);
  }
}

// The flag is true only for Windows or Linux with no GPU or the CPU-only class. macOS is never
// flagged, and AMD or dedicated-GPU PCs are not. Every row passes zero GPUs and zero GPU memory,
// so here the result turns on OS and GPU class alone.
TEST(RecommendModels, PcWithoutDedicatedGpuRule) {
  struct Case {
    std::string os;
    GpuClass gpu;
    bool slow;
  };
  const std::vector<Case> cases = {
      {"windows", GpuClass::none, true},        {"windows", GpuClass::cpu_only, true},
      {"linux", GpuClass::none, true},          {"linux", GpuClass::cpu_only, true},
      {"linux", GpuClass::amd, false},          {"windows", GpuClass::nvidia_cuda, false},
      {"macos", GpuClass::cpu_only, false},     {"macos", GpuClass::none, false},
      {"macos", GpuClass::apple_metal, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os + " " + std::string(tavrin::gpu_class_word(c.gpu)));
    EXPECT_EQ(pc_without_dedicated_gpu(machine(c.os, c.gpu, 0, 0, 16, 500)), c.slow);
  }
}

TEST(RecommendModels, CatalogSetsDecideWarmAndFallbacks) {
  ModelCatalog catalog = load_model_catalog();
  // No disk sets: the tier's warm set stands in.
  catalog.disk_warm_sets.clear();
  // One GPU with 24 GB is T3, and that tier's own set comes out in the same order as kGenerous.
  const auto tiered = recommend_models(machine("windows", GpuClass::nvidia_cuda, 1, 24, 64, 500), catalog);
  EXPECT_EQ(recommended_model_ids(tiered.warm_set),
            (Ids{"llama3.2:3b", "nomic-embed-text", "granite4.1:8b", "qwen2.5:7b", "gemma4:e4b", "phi4:14b",
                 "qwen2.5-coder:7b", "mistral-nemo:12b"}));
  // No required models: nothing is put first, and an empty fit falls back to the small model alone.
  catalog = load_model_catalog();
  catalog.required_models.clear();
  // With 0.5 GB free nothing fits, yet the warm set is never empty.
  const auto bare = recommend_models(machine("windows", GpuClass::nvidia_cuda, 1, 24, 64, 0.5), catalog);
  EXPECT_EQ(recommended_model_ids(bare.warm_set), Ids{"llama3.2:3b"});
  const auto plain = recommend_models(machine("windows", GpuClass::nvidia_cuda, 1, 24, 64, 50), catalog);
  // With the full catalog llama3.2:3b leads every warm set, so with no required models the order
  // here comes from the catalog itself.
  EXPECT_EQ(recommended_model_ids(plain.warm_set).front(), "nomic-embed-text");
  // NaN measurements fall to the budgets' floors instead of failing every fit.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The disk class would be moderate, but unknown memory yields the same two models as the 7.9 GB
  // RAM row.
  const auto unknown = recommend_models(machine("linux", GpuClass::amd, 1, nan, nan, 50), load_model_catalog());
  EXPECT_EQ(unknown.tier, HardwareTier::T0);
  EXPECT_EQ(recommended_model_ids(unknown.warm_set), (Ids{"llama3.2:3b", "nomic-embed-text"}));
}

// served_models is the warm set's ids, and starter_model depends on the set: gemma4:e4b for the T2
// moderate set, llama3.2:3b for the T1 small set. model_class is the tier's name as text, and the
// bool argument only sets the installed flag. Recomputing from the stored host_capacity gives an
// equal recommendation, so the capacity is kept as given.
TEST(BuildAssessment, StarterClassAndProfile) {
  const auto moderate = build_assessment(machine("linux", GpuClass::nvidia_cuda, 1, 12, 32, 50), true);
  EXPECT_EQ(moderate.served_models, kModerate);
  EXPECT_EQ(moderate.starter_model, "gemma4:e4b");
  EXPECT_EQ(moderate.model_class, "T2");
  EXPECT_TRUE(moderate.ollama_installed);
  EXPECT_EQ(moderate.recommendation, recommend_models(moderate.host_capacity, load_model_catalog()));

  const auto small = build_assessment(machine("linux", GpuClass::cpu_only, 0, 0, 16, 500), false);
  EXPECT_EQ(small.starter_model, "llama3.2:3b");
  EXPECT_EQ(small.model_class, "T1");
  EXPECT_FALSE(small.ollama_installed);
}

// RAM and each GPU's memory are rounded up to whole GB (31.9→32, 1.5→2, 23.98…→24), and whole
// values stay put (16→16). Negative memory becomes 0, NaN RAM 0, and a value past uint32 saturates
// at 4294967295. The GPU list comes from gpus, not from gpu_count, and an absent bench score is
// written as null after os, cpu_cores, ram_gb and gpus.
TEST(HardwareProfile, RoundsUpAndSaturates) {
  HostCapacity c = machine("linux", GpuClass::nvidia_cuda, 3, 0, 31.9, 10);
  c.gpus = {{"RTX", 23.98828125}, {"neg", -3}, {"huge", 1e12}};
  const tavrin::HardwareProfile p = hardware_profile_from_capacity(c);
  EXPECT_EQ(p, (tavrin::HardwareProfile{"linux", 8, 32, {{"RTX", 24}, {"neg", 0}, {"huge", 4294967295u}}, std::nullopt}));
  c.total_ram_gb = 16.0;
  EXPECT_EQ(hardware_profile_from_capacity(c).ram_gb, 16u);
  c.total_ram_gb = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(hardware_profile_from_capacity(c).ram_gb, 0u);
  c.gpus.clear();
  c.total_ram_gb = 1.5;
  EXPECT_EQ(write_hardware_profile(hardware_profile_from_capacity(c)).dump(),
            R"({"os":"linux","cpu_cores":8,"ram_gb":2,"gpus":[],"bench_score":null})");
}

}  // namespace
}  // namespace dormiq
