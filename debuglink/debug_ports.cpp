/*
 * Builds the debug link's endpoints from the profile file: both addresses go through one helper
 * that falls back to loopback, and each port is read with its own default.
 */
#include "debuglink/debug_ports.h"

#include "platform/profile.h"

namespace xvc::debuglink {
namespace {

constexpr const char* kSection = "CTI网络配置";
constexpr const char* kCommandAddressKey = "调试服务地址";
constexpr const char* kCommandPortKey = "调试服务UDP端口";
constexpr const char* kReportAddressKey = "调试客户端地址";
constexpr const char* kReportPortKey = "调试客户端UDP端口";
constexpr const char* kAnyAddress = "0.0.0.0";

std::string ReadAddress(const std::string& iniPath, const char* key) {
  std::string address = ReadProfileString(iniPath, kSection, key, kLoopbackAddress);
  return address.empty() ? kLoopbackAddress : address;
}

}  // namespace

DebugPorts ReadDebugPorts(const std::string& iniPath) {
  DebugPorts ports;
  ports.commandAddress = ReadAddress(iniPath, kCommandAddressKey);
  ports.commandPort = ReadProfileInt(iniPath, kSection, kCommandPortKey, kDefaultCommandPort);
  ports.reportAddress = ReadAddress(iniPath, kReportAddressKey);
  ports.reportPort = ReadProfileInt(iniPath, kSection, kReportPortKey, kDefaultReportPort);
  return ports;
}

std::string PeerAddressFor(const std::string& bound) {
  return bound == kAnyAddress ? kLoopbackAddress : bound;
}

}  // namespace xvc::debuglink
