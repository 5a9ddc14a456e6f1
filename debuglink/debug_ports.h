#pragma once
// The two UDP ports of the debug link as CTI.ini sets them, so that the engine and the studio
// can meet on ports other than the defaults (and tests can run side by side).
#include <string>

namespace xvc::debuglink {

inline constexpr int kDefaultCommandPort = 8888;  // the interpreter listens for commands here
inline constexpr int kDefaultReportPort = 6666;   // the studio listens for reports here

struct DebugPorts {
  int commandPort = kDefaultCommandPort;
  int reportPort = kDefaultReportPort;
};

// Reads section "CTI网络配置", keys "调试服务UDP端口" (command port) and "调试客户端UDP端口"
// (report port) of the profile file at `iniPath`; a missing file or key gives the default.
DebugPorts ReadDebugPorts(const std::string& iniPath);

}  // namespace xvc::debuglink
