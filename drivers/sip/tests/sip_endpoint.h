#pragma once
// SIP typed by hand on loopback: a UDP socket that sends requests and reads the answers, for
// tests that play a peer nobody wrote for us (a phone, an attacker who copies its packets, a
// torture message). One socket per exchange keeps a retransmitted answer from being read as
// the answer to the next request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace trellis::test {

struct Reply {
  int code = 0;
  std::string text;
  std::string Header(const std::string& name) const {
    const std::string key = "\r\n" + name + ":";
    const size_t at = text.find(key);
    if (at == std::string::npos) return "";
    const size_t from = text.find_first_not_of(' ', at + key.size());
    return text.substr(from, text.find("\r\n", from) - from);
  }
  std::string Param(const std::string& header, const std::string& name) const {
    const std::string value = Header(header), key = name + "=\"";
    const size_t at = value.find(key);
    if (at == std::string::npos) return "";
    return value.substr(at + key.size(), value.find('"', at + key.size()) - at - key.size());
  }
};

// A UDP socket bound on a loopback address (any free port).
class Endpoint {
public:
  explicit Endpoint(const char* address = "127.0.0.1") : m_address(address) {
    m_fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n);
    m_port = ntohs(a.sin_port);
  }
  ~Endpoint() { close(m_fd); }
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  int port() const { return m_port; }
  std::string HostPort() const { return m_address + ":" + std::to_string(m_port); }

  void Send(int toPort, const std::string& text) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(toPort));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    sendto(m_fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // The next datagram within `ms`, empty when none came.
  std::string Receive(int ms = 3000) {
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return "";
    std::string buffer(65536, '\0');
    const ssize_t n = recv(m_fd, buffer.data(), buffer.size(), 0);
    return n > 0 ? buffer.substr(0, size_t(n)) : "";
  }
  // Every datagram until a final response (kept last), or until `ms` pass without one.
  std::vector<std::string> UntilFinal(int ms) {
    std::vector<std::string> got;
    for (std::string d; !(d = Receive(ms)).empty();) {
      got.push_back(d);
      if (d.rfind("SIP/2.0 ", 0) == 0 && std::atoi(d.c_str() + 8) >= 200) break;
    }
    return got;
  }
  // The next final response (1xx skipped).
  Reply Final(int ms = 3000) {
    for (;;) {
      const std::string text = Receive(ms);
      if (text.empty()) return {};
      if (text.rfind("SIP/2.0 ", 0) != 0) continue;
      const int code = std::atoi(text.c_str() + 8);
      if (code >= 200) return {code, text};
    }
  }

private:
  std::string m_address;
  int m_fd = -1;
  int m_port = 0;
};

}  // namespace trellis::test
