// The engine's side of the debug link: the commands the studio sends arrive on the link's
// receiving thread and only store the debug switch, the followed trunk and breakpoint bytes,
// which the scheduling thread reads at its next step.
#include <cstring>

#include "debuglink/datagram.h"
#include "debuglink/debug_ports.h"
#include "debuglink/sextant.h"
#include "platform/app_dir.h"
#include "script/system/vsystem.h"

namespace {

namespace dl = xvc::debuglink;

void SetBreakpoint(const std::map<std::string, SourceLineMap>& index, const char* file, int line, uint8_t value) {
  auto it = index.find(file ? file : "");
  if (it == index.end()) return;
  if (OneHangRunST* rec = it->second.Find(line)) rec->breakpoint = value;
}

void ClearFile(const SourceLineMap& lines) {
  lines.ForEach([](int, OneHangRunST* rec) { rec->breakpoint = 0; });
}

}  // namespace

void CVSystem::DebugCommand(void* context, int32_t type, const char*, const void* data, int32_t) {
  auto& system = *static_cast<CVSystem*>(context);
  std::lock_guard guard(system.m_programLock);
  // Files and lines are those of the program the followed trunk's call runs.
  const int followed = system.debugTrunk;
  const auto& index = followed >= 0 && followed < system.trunkCount
                          ? *system.MainsOf(system.VoiceVersion(followed)).lines
                          : system.lineIndex;
  switch (type) {
    case dl::kFollowTrunk: {
      VB_FollowTrunkST follow;
      std::memcpy(&follow, data, sizeof follow);
      system.debugTrunk = follow.trunk;
      system.debugOn = 1;
      break;
    }
    case dl::kStopFollowing:
      system.debugOn = 0;
      system.debugTrunk = -1;
      break;
    case dl::kSetBreakpoint: {
      VB_SetStopST stop;
      std::memcpy(&stop, data, sizeof stop);
      SetBreakpoint(index, stop.file, stop.line, 1);
      break;
    }
    case dl::kClearBreakpoint: {
      VB_ClearStopST stop;
      std::memcpy(&stop, data, sizeof stop);
      SetBreakpoint(index, stop.file, stop.line, 0);
      break;
    }
    case dl::kClearFileBreakpoints: {
      VB_ClearFileST clear;
      std::memcpy(&clear, data, sizeof clear);
      if (clear.file[0] == '\0') {
        for (const auto& [path, lines] : index) ClearFile(lines);
      } else if (auto it = index.find(clear.file); it != index.end()) {
        ClearFile(it->second);
      }
      break;
    }
    default:
      break;  // reports are not for the engine
  }
}

// Reports go to the address the studio binds (CTI.ini's, loopback by default), not to
// whoever sent the last command: a stranger who reached the command socket would otherwise
// have the engine's variables sent wherever it liked.
void CVSystem::StartDebugLink() {
  const auto ports = xvc::debuglink::ReadDebugPorts(xvc::ApplicationDirectory() + "CTI.ini");
  VB_CTISetVSAddr(xvc::debuglink::PeerAddressFor(ports.reportAddress).c_str(), ports.reportPort);
  debugLinkAddress = ports.commandAddress;
  debugLinkPort = ports.commandPort;
  debugLinkOpen = VB_InitCTIDebugAt(ports.commandAddress.c_str(), ports.commandPort,
                                    &CVSystem::DebugCommand, this);
}

void CVSystem::StopDebugLink() { VB_InitCTIDebug(0, nullptr, nullptr); }
