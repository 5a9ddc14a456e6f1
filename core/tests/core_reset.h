#pragma once
// Starting the core on the simulated exchange for a test, and bringing it back to idle. The
// core and the exchange live as long as the process, and only the first start reads their
// configuration: a test brings every trunk and extension back to idle and then empties the
// exchange, last, so that its log holds nothing of what the core's reset sent.
#include <string>

#include "core/core_state.h"
#include "core/halyard.h"
#include "drivers/simulated/sim_exchange.h"
#include "platform/module_loader.h"
#include "temp_dir.h"

namespace xvc::test {

// Writes a CTI.ini for the simulated exchange (`trunks` trunks, `users` extensions, the agent
// server on `agentPort`) into `home`, starts the core and loads the exchange; null when either
// fails. Only the first start of a process reads the file.
inline xvc::ModuleHandle StartCoreOnSimExchange(const TempDir& home, int trunks, int users, int agentPort) {
  home.Write("CTI.ini", "[板卡配置]\n驱动程序=SimExchange\n[模拟交换机]\n外线数=" + std::to_string(trunks) +
                            "\n内线数=" + std::to_string(users) + "\n[CTI网络配置]\n服务器端口=" +
                            std::to_string(agentPort) + "\n");
  int32_t ft, tc, fu, uc, ff, fc;
  if (!InitHalyard(&ft, &tc, &fu, &uc, &ff, &fc)) return nullptr;
  return xvc::LoadModule("SimExchange");
}

inline void ResetCoreLines(xvc::ModuleHandle simExchange) {
  halyard::ResetAllLines();
  reinterpret_cast<SimResetFn>(xvc::FindExport(simExchange, "SimReset"))();
}

}  // namespace xvc::test
