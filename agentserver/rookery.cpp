// The exported C surface of Rookery. Each export forwards to the one agent server of the
// process, which is stopped (threads ended, sockets closed) when the library is unloaded or
// the process exits. No exception leaves an export.
#include "agentserver/rookery.h"

#include <array>

#include "agentserver/agent_frame.h"
#include "agentserver/agent_server.h"

namespace xvc::agentserver {
namespace {

// Built at the first call, after the library's own static objects (asio's among them), so at
// unload or exit it is destroyed first and its threads end while everything they use exists.
AgentServer& ProcessAgentServer() {
  static AgentServer server;
  return server;
}

template <typename Call>
auto Guarded(Call call, decltype(call()) onFailure) noexcept {
  try {
    return call();
  } catch (...) {
    return onFailure;
  }
}

}  // namespace
}  // namespace xvc::agentserver

using namespace xvc::agentserver;

extern "C" {

ROOKERY_API bool StartCTINet(int32_t userValue, CTINetEventHandler handler) {
  return Guarded([&] { return ProcessAgentServer().Start(userValue, handler); }, false);
}

ROOKERY_API void CTIStopNet(void) {
  Guarded([] { ProcessAgentServer().Stop(); return true; }, false);
}

ROOKERY_API bool CTIQueueConnected(void) {
  return Guarded([] { return ProcessAgentServer().HasClient(); }, false);
}

ROOKERY_API bool CTINeedUser(int32_t trunk, const char* calledNumber, const char* callerNumber,
                             const char* text3, const char* text4, const char* text5) {
  return Guarded(
      [&] {
        const std::array<const char*, 5> texts = {calledNumber, callerNumber, text3, text4, text5};
        return ProcessAgentServer().Send(NeedUserFrame(trunk, texts));
      },
      false);
}

ROOKERY_API bool CTIWillTurnUser(int32_t trunk, int32_t value) {
  return Guarded([&] { return ProcessAgentServer().Send(WillTurnUserFrame(trunk, value)); }, false);
}

ROOKERY_API bool CTIDownUser(int32_t trunk) {
  return Guarded(
      [&] {
        AgentServer& server = ProcessAgentServer();
        return server.HasClient() && server.Send(DownUserFrame(trunk));
      },
      false);
}

ROOKERY_API bool CTIToUserOK(int32_t trunk) {
  return Guarded([&] { return ProcessAgentServer().Send(ToUserOkFrame(trunk)); }, false);
}

}  // extern "C"
