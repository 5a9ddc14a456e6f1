#pragma once
// A TCP client that speaks one line and reads one line back, for the loopback control
// sockets of the system's test peers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "free_ports.h"

namespace xvc::test {

class LineClient {
public:
  // Retries for a while: the peer may still be starting.
  explicit LineClient(int port) {
    for (int attempt = 0; attempt < 200 && m_fd < 0; ++attempt) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(uint16_t(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        m_fd = fd;
      } else {
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  ~LineClient() {
    if (m_fd >= 0) close(m_fd);
  }
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  bool Connected() const { return m_fd >= 0; }
  // The socket, for a test that speaks something other than lines on it.
  int Fd() const { return m_fd; }
  std::string Ask(const std::string& line) {
    std::string text = line + "\n";
    if (m_fd < 0 || send(m_fd, text.data(), text.size(), MSG_NOSIGNAL) < 0) return {};
    std::string reply;
    char c;
    while (recv(m_fd, &c, 1, 0) == 1 && c != '\n') reply += c;
    return reply;
  }

private:
  int m_fd = -1;
};

}  // namespace xvc::test
