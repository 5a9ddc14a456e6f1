/*
 * Looks up the debug link's two UDP port numbers in a profile file.
 */
#include "debuglink/debug_ports.h"

#include "platform/profile.h"

namespace xvc::debuglink {
namespace {

constexpr const char* kSection = "CTI网络配置";
constexpr const char* kCommandPortKey = "调试服务UDP端口";
constexpr const char* kReportPortKey = "调试客户端UDP端口";

}  // namespace

DebugPorts ReadDebugPorts(const std::string& iniPath) {
  DebugPorts ports;
  // Each key falls back on its own, so setting one port leaves the other at its default.
  ports.commandPort = ReadProfileInt(iniPath, kSection, kCommandPortKey, kDefaultCommandPort);
  ports.reportPort = ReadProfileInt(iniPath, kSection, kReportPortKey, kDefaultReportPort);
  return ports;
}

}  // namespace xvc::debuglink
