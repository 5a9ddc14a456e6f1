#pragma once
// A loopback port nobody listens on right now, so that tests and benchmarks running side by
// side do not meet on fixed ports.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace xvc::test {

inline int FreePort(int type) {
  const int fd = socket(AF_INET, type, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

inline int FreeTcpPort() { return FreePort(SOCK_STREAM); }
inline int FreeUdpPort() { return FreePort(SOCK_DGRAM); }

}  // namespace xvc::test
