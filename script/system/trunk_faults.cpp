// The system's side of a flow that ends for a fault: per trunk, whether this call's fault was
// said already, and how long a goto has waited for a missing label. The texts are the
// runtime's (flow_faults.cpp).
#include "platform/clock.h"
#include "script/runtime/flow_faults.h"
#include "script/system/vsystem.h"

CRunFuncBase* CVSystem::FlowFault(int t, const CRunFuncBase& func, const OneHangRunST* rec,
                                  const std::string& reason) {
  if (t < 0 || t >= trunkCount) return nullptr;
  if (m_faultShown.size() < size_t(trunkCount)) m_faultShown.resize(size_t(trunkCount), 0);
  if (m_faultShown[size_t(t)] || !faultSink) return nullptr;
  m_faultShown[size_t(t)] = 1;
  faultSink(faultContext, flow_fault::Line(t, func, rec, reason).c_str());
  return nullptr;
}

bool CVSystem::LabelMayWait(int t, const OneHangRunST* rec) {
  if (t < 0 || t >= trunkCount) return false;
  if (m_labelWait.size() < size_t(trunkCount)) {
    m_labelWait.resize(size_t(trunkCount), nullptr);
    m_labelWaitSince.resize(size_t(trunkCount), 0);
  }
  const uint32_t now = xvc::SystemClock().TickMs();
  if (m_labelWait[size_t(t)] != rec) {
    m_labelWait[size_t(t)] = rec;
    m_labelWaitSince[size_t(t)] = now;
    return true;
  }
  // Modulo 2^32, so the wait stays right across the tick counter's wrap.
  return uint32_t(now - m_labelWaitSince[size_t(t)]) <= kMissingLabelMs;
}
