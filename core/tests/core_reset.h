#pragma once
// The core and the simulated exchange live as long as the process, and only the first start
// reads their configuration: a test brings every trunk and extension back to idle and then
// empties the exchange, last, so that its log holds nothing of what the core's reset sent.
#include <mutex>

#include "core/core_state.h"
#include "core/halyard.h"
#include "drivers/simulated/sim_exchange.h"
#include "platform/module_loader.h"

namespace xvc::test {

inline void ResetCoreLines(xvc::ModuleHandle simExchange) {
  halyard::Core& core = halyard::TheCore();
  for (int t = 0; t < core.trunkCount; ++t) {
    ResetTrunkOperation(t);
    core.trunks[size_t(t)].runState = 0;
    core.trunks[size_t(t)].callOutOwner = -1;
    core.trunks[size_t(t)].heldByExtension = false;
  }
  {
    std::lock_guard guard(core.lock);
    core.freeUsers.clear();
    for (int k = 0; k < core.userCount; ++k) {
      core.users[size_t(k)] = halyard::UserChannel{};
      core.users[size_t(k)].index = k;
      core.freeUsers.push_back(core.firstUser + k);
    }
  }
  reinterpret_cast<SimResetFn>(xvc::FindExport(simExchange, "SimReset"))();
}

}  // namespace xvc::test
