#pragma once
// One clock for the whole system, so that timeouts of 5, 30 or 50 seconds can be tested
// with a manual clock instead of waiting.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>

namespace xvc {

class Clock {
public:
  virtual ~Clock() = default;
  // Milliseconds since an arbitrary origin; wraps like a 32-bit tick counter.
  virtual uint32_t TickMs() = 0;
  // Calendar time (seconds since the epoch) and the milliseconds within the second.
  virtual std::time_t Now() = 0;
  virtual int NowMillis() = 0;
  virtual void SleepMs(uint32_t ms) = 0;
};

// The clock every part of the system reads. The real clock unless a test installed another.
Clock& SystemClock();
// Installs `clock` (not owned); nullptr restores the real clock.
void SetSystemClock(Clock* clock);

// A clock that only moves when told. SleepMs advances it by the slept time at once, so a
// loop that sleeps between checks reaches its deadline without waiting.
class ManualClock final : public Clock {
public:
  explicit ManualClock(std::time_t start = 1'700'000'000) : m_epochMs(int64_t(start) * 1000) {}
  uint32_t TickMs() override { return uint32_t(m_ticks.load()); }
  std::time_t Now() override { return std::time_t((m_epochMs + m_ticks.load()) / 1000); }
  int NowMillis() override { return int((m_epochMs + m_ticks.load()) % 1000); }
  void SleepMs(uint32_t ms) override { Advance(ms); }
  void Advance(uint32_t ms) { m_ticks += ms; }

private:
  int64_t m_epochMs;
  std::atomic<int64_t> m_ticks{0};
};

}  // namespace xvc
