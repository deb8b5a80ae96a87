// "instance.lock": the reader on any text, what it reads written back and read again, and the verdict on what it
// read against a dead, a live unknown and a live foreign holder.

#include "fuzz_support.h"
#include "zelt-runtime-manager/instance_lock.h"

using zelt::runtime::LockVerdict;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto content = zelt::runtime::parse_instance_lock(tavrin::fuzz::as_text(data, size));
  if (content.pid) {
    const std::string written = zelt::runtime::instance_lock_text(*content.pid, content.created);
    const auto again = zelt::runtime::parse_instance_lock(written);
    FUZZ_CHECK(again.pid == content.pid && again.created == content.created, written);
  }
  const std::optional<std::string> own_exe = "/opt/tavrin/tavrin";
  FUZZ_CHECK(zelt::runtime::judge_instance_lock(content, false, std::nullopt, own_exe) == LockVerdict::Stale,
             "a dead holder kept the lock");
  // Doubt counts as held: a live holder whose record cannot be read.
  if (content.pid)
    FUZZ_CHECK(zelt::runtime::judge_instance_lock(content, true, std::nullopt, own_exe) == LockVerdict::Held,
               "a live holder without a record lost the lock");
  // A live holder that runs this shell, started at a plausible time, and one that runs another program.
  zelt::runtime::ProcessRecord holder;
  holder.pid = content.pid.value_or(0);
  holder.exe = *own_exe;
  holder.created = 1'765'000'000'000;
  const auto verdict = zelt::runtime::judge_instance_lock(content, true, holder, own_exe);
  if (content.pid && content.created == holder.created) FUZZ_CHECK(verdict == LockVerdict::Held, "own start time");
  holder.exe = "/usr/bin/other";
  if (content.pid)
    FUZZ_CHECK(zelt::runtime::judge_instance_lock(content, true, holder, own_exe) == LockVerdict::Stale,
               "a foreign program kept the lock");
  return 0;
}
