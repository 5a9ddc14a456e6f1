// The host's state and what a drain needs of the engine. The state is changed from whichever
// thread makes it change (the initialisation thread, a load, the main thread asking for a
// drain); the hang-ups and the counting of calls happen on the scheduling thread, which alone
// touches the trunks, and come back through atomics.
#include <cctype>
#include <cstdlib>

#include "core/halyard.h"
#include "debugwindow/lantern.h"
#include "host/host_metrics.h"
#include "host/host_runtime.h"
#include "platform/app_dir.h"
#include "platform/profile.h"
#include "platform/text_format.h"

namespace {

// ORDER host-states
constexpr const char* kStateLines[] = {
    "主机状态: 服务中",
    "主机状态: 无流程, 不接新呼叫",
    "主机状态: 排空中, 不接新呼叫",
};
static_assert(sizeof kStateLines / sizeof kStateLines[0] == 3);

constexpr const char* kFlowSection = "流程配置";
constexpr const char* kDrainLimitKey = "停止等待秒";
constexpr int kDefaultDrainLimitSeconds = 30;
constexpr const char* kDrainLimitInvalid = "停止等待秒=%s 不是0或更大的整数, 按%d秒等待";

}  // namespace

void HostRuntime::SetState(State state) {
  std::lock_guard lock(m_stateLock);
  // Draining is for good: a load that finishes meanwhile, or the start-up, changes nothing.
  if (m_state == int(State::kDraining) || m_state == int(state)) return;
  m_state = int(state);
  int32_t value = int32_t(state);
  if (m_actChn) m_actChn(card::kWholeCard, card::kChannelClass, card::kCmdHostState, &value);
  if (m_metrics) m_metrics->State(int(state));
  AddCTIData(kStateLines[int(state)]);
}

void HostRuntime::FlowAdopted() {
  m_flowAdopted = true;
  SetState(State::kServing);
}

void HostRuntime::BeginDrain() {
  WaitUntilReady();
  SetState(State::kDraining);
  // The driver has been told: a pass that starts from here on sees every call there will be.
  m_drainFrom = m_passes.load() + 1;
}

bool HostRuntime::CallsAllEnded() const {
  if (!m_flowAdopted) return true;  // the trunks never ran: no call was ever taken
  const uint64_t countedAt = m_countedAt.load();
  return countedAt >= m_drainFrom.load() && m_calls.load() == 0;
}

int HostRuntime::CallsInProgress() const {
  return m_flowAdopted ? m_calls.load() : 0;
}

void HostRuntime::HangUpCalls() { m_hangUp = true; }

void HostRuntime::CloseCard() {
  if (CloseCardFn close = Get_CloseCard()) close();
}

int HostRuntime::DrainLimitSeconds() {
  const std::string text =
      xvc::ReadProfileString(xvc::ApplicationDirectory() + "CTI.ini", kFlowSection, kDrainLimitKey, "");
  size_t first = text.find_first_not_of(' '), last = text.find_last_not_of(' ');
  if (first == std::string::npos) return kDefaultDrainLimitSeconds;
  const std::string digits = text.substr(first, last - first + 1);
  bool whole = digits.size() <= 6;
  for (char c : digits) whole = whole && std::isdigit(static_cast<unsigned char>(c));
  if (!whole) {
    AddCTIData(xvc::Format(kDrainLimitInvalid, text.c_str(), kDefaultDrainLimitSeconds).c_str());
    return kDefaultDrainLimitSeconds;
  }
  return std::atoi(digits.c_str());
}

// On the scheduling thread, at the start of a pass: every trunk with a call of its own or held
// for another's is hung up through the driver; the passes that follow see the calls end.
void HostRuntime::HangUpOnLoop() {
  if (!m_actChn) return;
  for (int t = 0; t < m_tables.trunkCount; ++t) {
    const OneChnStatus& r = *m_tables.trunks[t];
    if (r.state == 1 || (r.state == 0 && HalyardTrunkHeld(t) != 0))
      m_actChn(r.channel, card::kChannelClass, card::kCmdHangUp, nullptr);
  }
}

// A trunk is busy with a caller of its own (in the call or in its end-of-call flow), or held by
// the core for another's call.
int HostRuntime::CountCalls() const {
  int busy = 0;
  for (int t = 0; t < m_tables.trunkCount; ++t) busy += m_tables.trunks[t]->state != 0 || HalyardTrunkHeld(t) != 0;
  return busy;
}

void HostRuntime::CountCallsOnLoop() {
  m_calls = CountCalls();
  m_countedAt = m_passes.load();  // this pass's number: the counter moves on after it
}
