#include "tools/wicket/phone_link.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wicket {

PhoneLink::PhoneLink(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) return;
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  // A connected socket takes datagrams from the driver's address only.
  if (fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) == 0) m_fd = fd;
  else if (fd >= 0) close(fd);
  freeaddrinfo(found);
}

PhoneLink::~PhoneLink() {
  if (m_fd >= 0) close(m_fd);
}

void PhoneLink::Send(const std::string& bytes) {
  if (m_fd >= 0 && send(m_fd, bytes.data(), bytes.size(), 0) < 0) {
    // Nobody listening yet: the request simply gets no reply.
  }
}

std::optional<std::string> PhoneLink::Receive(int timeoutMs) {
  if (m_fd < 0) return std::nullopt;
  pollfd p{m_fd, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
  char buffer[1500];
  const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
  if (n < 0) return std::nullopt;  // e.g. the port refused an earlier datagram
  return std::string(buffer, size_t(n));
}

}  // namespace wicket
