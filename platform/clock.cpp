/*
 * Hands out one process-wide clock: a null pointer selects the static real one, and an installed
 * one must outlive its use.
 */
#include "platform/clock.h"

#include <chrono>
#include <thread>

namespace xvc {
namespace {

class RealClock final : public Clock {
public:
  uint32_t TickMs() override {
    auto since = std::chrono::steady_clock::now().time_since_epoch();
    // The cast keeps the low 32 bits, so ticks wrap after about 49.7 days; unsigned subtraction
    // still yields shorter intervals correctly.
    return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  }
  std::time_t Now() override { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); }
  int NowMillis() override {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000);
  }
  void SleepMs(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

RealClock g_realClock;
std::atomic<Clock*> g_installedClock{nullptr};

}  // namespace

Clock& SystemClock() {
  // Acquire pairs with the release store in SetSystemClock, making the installed clock's
  // construction visible here.
  Clock* installed = g_installedClock.load(std::memory_order_acquire);
  return installed != nullptr ? *installed : g_realClock;
}

void SetSystemClock(Clock* clock) { g_installedClock.store(clock, std::memory_order_release); }

}  // namespace xvc
