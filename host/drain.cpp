#include "host/drain.h"

#include <chrono>
#include <thread>

#include "debugwindow/lantern.h"
#include "host/host_runtime.h"
#include "platform/text_format.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDrainBegins = "开始排空: 不接新呼叫, 等待%d个通话结束, 最多%d秒";
constexpr const char* kAllEnded = "通话已全部结束, 主机退出";
constexpr const char* kWaitOver = "等待已满%d秒, 挂断余下的%d个通话, 主机退出";
constexpr const char* kStopNow = "再次收到停止请求, 挂断余下的%d个通话, 主机退出";
constexpr const char* kFlowsCut = "还有%d个通话的挂机流程没有结束, 不再等待";
// After the hang-ups, the end-of-call flows (a row written to the database, say) get this
// long. Kept short: the service manager's stop time must cover the whole wait and this.
constexpr auto kEndingFlowsGrace = std::chrono::seconds(5);
constexpr auto kPoll = std::chrono::milliseconds(20);

// Waits until the calls have all ended, `until` has come or `stopNow` turns true; true when
// the calls ended.
bool WaitForCalls(const HostRuntime& host, Clock::time_point until, const std::function<bool()>& stopNow) {
  while (!host.CallsAllEnded()) {
    if (Clock::now() >= until || (stopNow && stopNow())) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

// The count of the first pass after the drain began, so that the line says how many calls
// the drain waits for (none while no pass has run: a host without a flow has no calls).
int FirstCount(const HostRuntime& host) {
  const auto until = Clock::now() + std::chrono::seconds(2);
  while (host.CallsInProgress() < 0 && !host.CallsAllEnded() && Clock::now() < until) std::this_thread::sleep_for(kPoll);
  return host.CallsInProgress() < 0 ? 0 : host.CallsInProgress();
}

}  // namespace

void DrainHost(HostRuntime& host, const std::function<bool()>& stopNow) {
  const int limit = HostRuntime::DrainLimitSeconds();
  host.BeginDrain();
  AddCTIData(xvc::Format(kDrainBegins, FirstCount(host), limit).c_str());
  if (WaitForCalls(host, Clock::now() + std::chrono::seconds(limit), stopNow)) {
    AddCTIData(kAllEnded);
    return;
  }
  const int left = host.CallsInProgress();
  AddCTIData((stopNow && stopNow() ? xvc::Format(kStopNow, left) : xvc::Format(kWaitOver, limit, left)).c_str());
  host.HangUpCalls();
  if (!WaitForCalls(host, Clock::now() + kEndingFlowsGrace, nullptr))
    AddCTIData(xvc::Format(kFlowsCut, host.CallsInProgress()).c_str());
}
