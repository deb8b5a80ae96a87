/*
 * Tests reading and writing of the host capacity record and its two parts, the GPU class enum and
 * the GPU device entry. Enum tests check that each class word reads, as does a single-key map, and
 * that writing gives the quoted word, which reads back to the same class. Record tests pass keyed
 * and positional inputs to host_capacity_from_value and compare with an expected record or exact
 * error text. They then check the order of the text output, the sorted keys of the value form, and
 * how non-finite numbers are written and read.
 */
#include "state/host_capacity.h"

#include <gtest/gtest.h>

#include <limits>

#include "common/json_write.h"
#include "support/matchers.h"
#include "unit/state/record_cases.h"

namespace tavrin {
namespace {

using testing::check_read_cases;
using testing::fails;
using testing::json_of;
using testing::keys_of;
using testing::ReadCase;
using testing::with;
using testing::without;

// Error template for an unknown class word; {} marks where unknown_gpu puts the word.
constexpr const char* kUnknownGpu =
    "unknown variant `{}`, expected one of `none`, `apple_metal`, `nvidia_cuda`, `amd`, `cpu_only`";

// Fills the template by replacing its first {} with the given word, which may be empty; an empty
// word leaves two backticks with nothing between them.
std::string unknown_gpu(const std::string& word) {
  std::string text = kUnknownGpu;
  return text.replace(text.find("{}"), 2, word);
}

TEST(GpuClassRead, WordsAndSingleKeyMaps) {
  struct Case {
    std::string name;
    nlohmann::json input;
    Result<GpuClass> expected;
  };
  // A word matches only exactly as listed, with no case folding and no shortened forms. The map
  // form needs exactly one key whose value is null. An empty or two-key map fails with a different
  // error from a map whose single key is an unknown word.
  const std::vector<Case> cases = {
      {"none", "none", GpuClass::none},
      {"apple_metal", "apple_metal", GpuClass::apple_metal},
      {"nvidia_cuda", "nvidia_cuda", GpuClass::nvidia_cuda},
      {"amd", "amd", GpuClass::amd},
      {"cpu_only", "cpu_only", GpuClass::cpu_only},
      {"single key holding null", json_of(R"({"amd":null})"), GpuClass::amd},
      {"single key holding a value", json_of(R"({"amd":1})"), fails("invalid type: integer `1`, expected unit")},
      {"single key, unknown word", json_of(R"({"gpu":null})"), fails(unknown_gpu("gpu"))},
      {"empty map", json_of("{}"), fails("invalid value: map, expected map with a single key")},
      {"two keys", json_of(R"({"amd":null,"none":null})"), fails("invalid value: map, expected map with a single key")},
      {"unknown word", "gpu", fails(unknown_gpu("gpu"))},
      {"other case", "None", fails(unknown_gpu("None"))},
      {"upper case", "NVIDIA_CUDA", fails(unknown_gpu("NVIDIA_CUDA"))},
      {"shortened", "cuda", fails(unknown_gpu("cuda"))},
      {"empty word", "", fails(unknown_gpu(""))},
      {"number", 2, fails("invalid type: integer `2`, expected string or map")},
      {"null", nullptr, fails("invalid type: null, expected string or map")},
      {"array", json_of(R"(["amd"])"), fails("invalid type: sequence, expected string or map")},
  };
  // Compares successes by their word and failures by their message, so both kinds of case fit one
  // EXPECT_EQ.
  auto describe = [](const Result<GpuClass>& result) {
    return result ? "word " + std::string(gpu_class_word(*result)) : "error: " + result.error();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(gpu_class_from_value(c.input)), describe(c.expected));
  }
}

TEST(GpuClassWrite, TheWordAsAString) {
  // Each of the five listed classes is written as its word in quotes and reads back to the same
  // word.
  for (auto gpu_class :
       {GpuClass::none, GpuClass::apple_metal, GpuClass::nvidia_cuda, GpuClass::amd, GpuClass::cpu_only}) {
    std::string text;
    gpu_class_to_text(gpu_class, text);
    EXPECT_EQ(text, "\"" + std::string(gpu_class_word(gpu_class)) + "\"");
    auto back = gpu_class_from_value(json_of(text));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(gpu_class_word(*back), gpu_class_word(gpu_class));
  }
}

TEST(GpuDeviceRead, NameAndFloatingMemory) {
  // Unlike GpuInfo, GpuDevice holds memory as a double, so both 12.5 and integers read; null
  // memory still fails.
  const std::vector<ReadCase<GpuDevice>> cases = {
      {"keyed", json_of(R"({"name":"RTX 4090","vram_gb":24})"), GpuDevice{"RTX 4090", 24.0}},
      {"fractional memory", json_of(R"({"name":"iGPU","vram_gb":12.5})"), GpuDevice{"iGPU", 12.5}},
      {"positional", json_of(R"(["RTX",8])"), GpuDevice{"RTX", 8.0}},
      {"one element", json_of(R"(["RTX"])"), fails("invalid length 1, expected struct GpuDevice with 2 elements")},
      {"name missing", json_of(R"({"vram_gb":1})"), fails("missing field `name`")},
      {"memory null", json_of(R"({"name":"x","vram_gb":null})"), fails("invalid type: null, expected f64")},
      {"text", json_of(R"("RTX")"), fails(R"(invalid type: string "RTX", expected struct GpuDevice)")},
  };
  check_read_cases(cases, gpu_device_from_value, gpu_device_to_text);
}

// Valid keyed capacity fixture; free_disk_gb is given as an integer and reads as 200.0.
const nlohmann::json kCapacity = json_of(R"({"os":"linux","cpu_cores":16,"total_ram_gb":31.2,"free_disk_gb":200,
  "gpu_class":"nvidia_cuda","gpu_count":1,"total_vram_gb":24.0,"gpus":[{"name":"RTX 4090","vram_gb":24.0}]})");

HostCapacity capacity() {
  return HostCapacity{.os = "linux",
                      .cpu_cores = 16,
                      .total_ram_gb = 31.2,
                      .free_disk_gb = 200.0,
                      .gpu_class = GpuClass::nvidia_cuda,
                      .gpu_count = 1,
                      .total_vram_gb = 24.0,
                      .gpus = {GpuDevice{"RTX 4090", 24.0}}};
}

TEST(HostCapacityRead, KeyedAndPositionalForms) {
  // Each expected record below is built by editing a fresh copy of capacity().
  HostCapacity no_gpus = capacity();
  no_gpus.gpus.clear();
  // A gpu_count of 2 with an empty gpus list expects the reader to accept a count that disagrees
  // with the list.
  no_gpus.gpu_count = 2;
  HostCapacity amd = capacity();
  amd.gpu_class = GpuClass::amd;
  HostCapacity odd = capacity();
  odd.total_ram_gb = -1.0;
  odd.gpus = {GpuDevice{"", 0.0}, GpuDevice{"x", 1e-7}};
  HostCapacity huge_disk = capacity();
  // This is exactly 2^53. The JSON input 2^53+1 has no double of its own and rounds to this value.
  huge_disk.free_disk_gb = 9007199254740992.0;
  // A missing field is reported as the first one in field order, so os is named before gpus when
  // both are missing. The positional form needs exactly eight elements: seven reports the struct's
  // length, and nine gives the fewer-elements message.
  const std::vector<ReadCase<HostCapacity>> cases = {
      {"full", kCapacity, capacity()},
      {"fields not checked against each other", with(with(kCapacity, "gpus", json_of("[]")), "gpu_count", 2), no_gpus},
      {"any numbers", with(with(kCapacity, "total_ram_gb", -1), "gpus", json_of(R"([["",0],["x",1e-7]])")), odd},
      {"integer 2^53+1 to the nearest double", with(kCapacity, "free_disk_gb", std::uint64_t{9007199254740993}),
       huge_disk},
      {"class as single key map", with(kCapacity, "gpu_class", json_of(R"({"amd":null})")), amd},
      {"positional", json_of(R"(["linux",16,31.2,200,"nvidia_cuda",1,24,[["RTX 4090",24]]])"), capacity()},
      {"gpus missing", without(kCapacity, {"gpus"}), fails("missing field `gpus`")},
      {"os and gpus missing", without(kCapacity, {"gpus", "os"}), fails("missing field `os`")},
      {"memory null", with(kCapacity, "total_ram_gb", nullptr), fails("invalid type: null, expected f64")},
      {"memory as text", with(kCapacity, "total_ram_gb", "16"), fails(R"(invalid type: string "16", expected f64)")},
      {"cores with fraction", with(kCapacity, "cpu_cores", 8.0),
       fails("invalid type: floating point `8.0`, expected u32")},
      {"cores negative", with(kCapacity, "cpu_cores", -1), fails("invalid value: integer `-1`, expected u32")},
      {"unknown class", with(kCapacity, "gpu_class", "gpu"), fails(unknown_gpu("gpu"))},
      {"class object with two keys", with(kCapacity, "gpu_class", json_of(R"({"amd":null,"none":null})")),
       fails("invalid value: map, expected map with a single key")},
      {"gpus null", with(kCapacity, "gpus", nullptr), fails("invalid type: null, expected a sequence")},
      {"gpu as one-element array", with(kCapacity, "gpus", json_of(R"([["RTX"]])")),
       fails("invalid length 1, expected struct GpuDevice with 2 elements")},
      {"gpu as text", with(kCapacity, "gpus", json_of(R"(["RTX"])")),
       fails(R"(invalid type: string "RTX", expected struct GpuDevice)")},
      {"seven elements", json_of(R"(["linux",16,31.2,200,"amd",1,24])"),
       fails("invalid length 7, expected struct HostCapacity with 8 elements")},
      {"nine elements", json_of(R"(["linux",16,31.2,200,"amd",1,24,[],0])"),
       fails("invalid length 9, expected fewer elements in array")},
      {"null", nullptr, fails("invalid type: null, expected struct HostCapacity")},
  };
  check_read_cases(cases, host_capacity_from_value, host_capacity_to_text);
}

TEST(HostCapacityWrite, FieldOrderFloatsWithPointAndNonFiniteAsNull) {
  HostCapacity record = capacity();
  // An integral total_ram_gb and a device with an empty name and zero memory check that floats are
  // written with a decimal point, as 16.0 and 0.0.
  record.total_ram_gb = 16;
  record.gpus.push_back(GpuDevice{"", 0});
  std::string text;
  host_capacity_to_text(record, text);
  EXPECT_EQ(text, R"({"os":"linux","cpu_cores":16,"total_ram_gb":16.0,"free_disk_gb":200.0,)"
                  R"("gpu_class":"nvidia_cuda","gpu_count":1,"total_vram_gb":24.0,)"
                  R"("gpus":[{"name":"RTX 4090","vram_gb":24.0},{"name":"","vram_gb":0.0}]})");
  // The written text reads back to the edited record.
  EXPECT_THAT(host_capacity_from_value(json_of(text)), IsOkAndHolds(record));

  auto value = host_capacity_to_value(record);
  EXPECT_EQ(keys_of(value), (std::vector<std::string>{"cpu_cores", "free_disk_gb", "gpu_class", "gpu_count", "gpus",
                                                      "os", "total_ram_gb", "total_vram_gb"}));
  EXPECT_EQ(keys_of(value.at("gpus").at(0)), (std::vector<std::string>{"name", "vram_gb"}));

  // A non-finite field is written as null in both the text and value forms. The reader does not
  // accept null for a double, so this text no longer reads back.
  record.total_vram_gb = std::numeric_limits<double>::infinity();
  std::string infinite;
  host_capacity_to_text(record, infinite);
  EXPECT_NE(infinite.find(R"("total_vram_gb":null)"), std::string::npos) << infinite;
  EXPECT_TRUE(host_capacity_to_value(record).at("total_vram_gb").is_null());
  EXPECT_THAT(host_capacity_from_value(json_of(infinite)), ErrorIs("invalid type: null, expected f64"));
}

}  // namespace
}  // namespace tavrin
