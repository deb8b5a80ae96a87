// Edge coverage for AFL++ from g++'s -fsanitize-coverage=trace-pc: each hooked block is hashed to a slot of AFL's
// map and paired with the block before it, as AFL's own instrumentation does. This file itself is not hooked.

#include <cstdint>

extern "C" uint8_t* __afl_area_ptr;  // afl-compiler-rt: AFL's shared map, or a private one outside afl-fuzz

namespace {
thread_local uintptr_t previous_block = 0;
constexpr uintptr_t kMapMask = (1u << 16) - 1;  // AFL's default map of 64 KiB
}  // namespace

extern "C" __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  const uintptr_t block = (pc * 0x9E3779B97F4A7C15ull) >> 48;
  ++__afl_area_ptr[(block ^ previous_block) & kMapMask];
  previous_block = block >> 1;
}
