// A side process's "runtime.lock": the strict reader on any text, and a lock that reads must come back unchanged
// from the text the shell writes. The match against a command line runs on the input as well.

#include "fuzz_support.h"
#include "zelt-runtime-manager/runtime_lock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = tavrin::fuzz::as_text(data, size);
  const auto lock = zelt::runtime::parse_runtime_lock(text);
  if (!lock) return 0;
  const std::string written = zelt::runtime::runtime_lock_text(*lock);
  const auto again = zelt::runtime::parse_runtime_lock(written);
  FUZZ_CHECK(again.has_value(), "written lock does not read: " + tavrin::fuzz::excerpt(written));
  FUZZ_CHECK(*again == *lock, "written lock reads as another: " + tavrin::fuzz::excerpt(written));
  // The lock names its own binary, so its own path must match a command line that starts with it.
  if (!lock->binary_path.empty())
    FUZZ_CHECK(zelt::runtime::lock_matches_process(lock->binary_path + " serve", *lock),
               tavrin::fuzz::excerpt(lock->binary_path));
  (void)zelt::runtime::lock_matches_process(text, *lock);
  return 0;
}
