/*
 * Tests wake detection and the power supervisor's tick and sweep. A fake clock moves its boot-time
 * and wall-clock readings only inside the sleep callback given to power_supervisor_tick, so a test
 * makes the machine "sleep" by advancing extra time in that callback. The sleep-wake state file is
 * read back from a temporary HOME, and captured stderr shows what a sweep logs.
 */
#include "power/power_supervisor.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// Each expected count is the whole seconds elapsed minus 5: 35.5 s floors to 35 and gives 30, and
// 3600.999 s gives 3595. Exactly 35 s is not a wake, so the limit is strict.
TEST(DetectWake, OnlyTicksLongerThan35Seconds) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    std::optional<uint64_t> slept;
  };
  const std::vector<Case> cases = {
      {5s, std::nullopt},
      {35s, std::nullopt},
      {35s + 1ns, 30},
      {35500ms, 30},
      {65s, 60},
      {3600s + 999ms, 3595},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.elapsed.count());
    EXPECT_EQ(detect_wake(c.elapsed), c.slept);
  }
}

// Virtual time: the boot-time clock advances only when the supervisor sleeps.
class FakeClock final : public Clock {
 public:
  int64_t unix_ms() const override { return unix_ms_; }
  std::chrono::nanoseconds since_boot() const override { return boot_; }
  std::chrono::steady_clock::time_point steady_now() const override { return {}; }
  // Moves boot time and wall time together, cutting the wall step to whole milliseconds.
  void advance(std::chrono::nanoseconds d) {
    boot_ += d;
    unix_ms_ += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  }
  // This is 500 ms past a whole second, so after a 65 s advance the wall clock reads
  // 1'700'000'065'500 ms, which the state file writes as updated_at 1700000065.
  int64_t unix_ms_ = 1'700'000'000'500;
  std::chrono::nanoseconds boot_{1000s};
};

class PowerSupervisorTest : public ::testing::Test {
 protected:
  // Points HOME at the temporary directory so the state file is written under it.
  void SetUp() override { setenv("HOME", home_.path().c_str(), 1); }
  std::string state_file() const {
    return testing::read_text(home_.path() / "Library/Application Support/Tavrin/sleep_wake.json");
  }
  testing::TempDir home_;
};

TEST_F(PowerSupervisorTest, LongTickRecordsTheWakeThroughResuming) {
  FakeClock clock;
  auto stack = make_shared_stack();
  std::vector<std::string> seen;
  // The machine sleeps for a minute inside the 5 s wait; the file says "resuming" during the sweep.
  power_supervisor_tick(*stack, clock, [&](std::chrono::seconds d) {
    // With the 5 s wait this advances 65 s of boot time, which detect_wake reports as 60 slept
    // seconds.
    clock.advance(d + 60s);
  });
  EXPECT_EQ(state_file(), R"({"state":"running","updated_at":1700000065,"slept_seconds":60})");

  power_supervisor_tick(*stack, clock, [&](std::chrono::seconds d) { clock.advance(d); });
  EXPECT_EQ(state_file(), R"({"state":"running","updated_at":1700000065,"slept_seconds":60})");  // no wake, no write
}

TEST_F(PowerSupervisorTest, StateFileForm) {
  // The 999 ms are dropped, not rounded up.
  write_sleep_wake_state("resuming", 30, 1'700'000'000'999);
  EXPECT_EQ(state_file(), R"({"state":"resuming","updated_at":1700000000,"slept_seconds":30})");
  write_sleep_wake_state("running", 0, -5000);  // a clock before 1970
  EXPECT_EQ(state_file(), R"({"state":"running","updated_at":0,"slept_seconds":0})");
}

TEST_F(PowerSupervisorTest, SweepRestartsNothingOnceShuttingDown) {
  SidecarSpec spec;
  spec.name = "engine";
  spec.run_dir = home_.path() / "run" / "engine";
  spec.launch.program = (home_.path() / "missing-program").string();
  auto stack = make_shared_stack({spec});
  stack->stack.shutting_down = true;
  ::testing::internal::CaptureStderr();
  // With shutting_down set, the sweep neither logs nor creates the slot's run directory.
  sweep_stack(*stack);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(std::filesystem::exists(spec.run_dir));

  // Not shutting down: the empty slot is restarted (here it fails to spawn and stays empty).
  stack->stack.shutting_down = false;
  ::testing::internal::CaptureStderr();
  sweep_stack(*stack);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // rfind from position 0 is a prefix check, so the spawn error text after the prefix may vary.
  EXPECT_EQ(log.rfind("[tavrin] resweep: restarting engine\n[tavrin] FAILED to start engine: posix_spawn ", 0), 0u) << log;
  EXPECT_FALSE(stack->stack.children[0]);
}

}  // namespace
}  // namespace tavrin
