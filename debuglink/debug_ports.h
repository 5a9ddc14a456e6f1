#pragma once
// Where the two ends of the debug link listen, as CTI.ini sets it, so that the engine and the
// studio can meet on ports other than the defaults (and tests can run side by side). Both
// ends read the same keys: each binds its own address and sends to the other's.
#include <string>

namespace xvc::debuglink {

inline constexpr int kDefaultCommandPort = 8888;  // the interpreter listens for commands here
inline constexpr int kDefaultReportPort = 6666;   // the studio listens for reports here
// The link steers a running host (breakpoints, following a trunk) and shows its variables, so
// nobody beyond this machine reaches it unless CTI.ini names another address.
inline constexpr const char* kLoopbackAddress = "127.0.0.1";

struct DebugPorts {
  std::string commandAddress = kLoopbackAddress;
  int commandPort = kDefaultCommandPort;
  std::string reportAddress = kLoopbackAddress;
  int reportPort = kDefaultReportPort;
};

// Reads section "CTI网络配置": keys "调试服务地址" and "调试服务UDP端口" (where the engine
// listens for commands), "调试客户端地址" and "调试客户端UDP端口" (where the studio listens for
// reports) of the profile file at `iniPath`; a missing file, key or empty value gives the
// default. An address is taken as written: one that is not a dotted IPv4 address makes the
// end that binds it fail to open, rather than listen somewhere it was not told to.
DebugPorts ReadDebugPorts(const std::string& iniPath);

// Where the other end is reached when it binds `bound`: the address itself, except that an
// end listening on every address (0.0.0.0) is reached on loopback.
std::string PeerAddressFor(const std::string& bound);

}  // namespace xvc::debuglink
