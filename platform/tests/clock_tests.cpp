#include "platform/clock.h"

#include <gtest/gtest.h>

#include <time.h>

#include <ctime>

namespace xvc {
namespace {

// Puts the real clock back even when an assertion ends the test early.
struct RealClockAfterwards {
  ~RealClockAfterwards() { SetSystemClock(nullptr); }
};

TEST(Clock, InstalledClockIsTheSystemClockUntilRemoved) {
  RealClockAfterwards restore;
  Clock& real = SystemClock();
  ManualClock manual;
  SetSystemClock(&manual);
  EXPECT_EQ(&SystemClock(), &manual);
  SetSystemClock(nullptr);
  EXPECT_EQ(&SystemClock(), &real);
}

TEST(Clock, ManualClockMovesOnlyWhenSleptOrAdvanced) {
  RealClockAfterwards restore;
  ManualClock manual(1'700'000'000);
  SetSystemClock(&manual);
  SystemClock().SleepMs(1'500);
  EXPECT_EQ(SystemClock().TickMs(), 1'500u);
  EXPECT_EQ(SystemClock().Now(), 1'700'000'001);
  EXPECT_EQ(SystemClock().NowMillis(), 500);
  manual.Advance(0xFFFF'FFFFu);
  EXPECT_EQ(SystemClock().TickMs(), 1'499u);  // wraps like a 32-bit tick counter
}

std::time_t CalendarSeconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

TEST(Clock, RealClockReadsTheCalendar) {
  Clock& real = SystemClock();
  std::time_t before = CalendarSeconds();
  std::time_t now = real.Now();
  std::time_t after = CalendarSeconds();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
  int millis = real.NowMillis();
  EXPECT_GE(millis, 0);
  EXPECT_LT(millis, 1000);
}

// sleep_for waits at least the time asked, measured on the steady clock that TickMs reads,
// so this lower bound holds however loaded the machine is; it shows TickMs counts milliseconds.
TEST(Clock, RealTicksAdvanceAtLeastBySleptMilliseconds) {
  Clock& real = SystemClock();
  uint32_t start = real.TickMs();
  real.SleepMs(20);
  EXPECT_GE(uint32_t(real.TickMs() - start), 20u);
}

}  // namespace
}  // namespace xvc
