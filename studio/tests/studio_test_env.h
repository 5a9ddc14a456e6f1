#pragma once
// What every studio test program shares: a private session (runtime, configuration and data
// folders, and the application directory with its CTI.ini naming two free debug ports), a
// loopback UDP peer that stands in for a running script's debug service, and the scripts of
// the tests written as GBK with CR LF line ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QString>
#include <string>
#include <vector>

#include "platform/encoding.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace studio_test {

// GBK bytes of UTF-8 source text, "\n" becoming CR LF as in script files.
inline std::string Script(const std::string& utf8) {
  std::string crlf;
  for (char c : utf8) {
    if (c == '\n') crlf += "\r\n";
    else crlf += c;
  }
  return xvc::Utf8ToGbk(crlf);
}

// A UDP socket on 127.0.0.1 that receives what the studio sends and sends it reports.
class UdpPeer {
public:
  UdpPeer() : m_fd(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in addr = Address(0);
    bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
  }
  ~UdpPeer() { close(m_fd); }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  int Port() const { return m_port; }

  // The next datagram; empty when none came within `seconds` (a lost datagram must not hang
  // the test; how long anything took is never checked).
  std::vector<uint8_t> Receive(int seconds = 10) {
    pollfd waiting{m_fd, POLLIN, 0};
    if (poll(&waiting, 1, seconds * 1000) <= 0) return {};
    std::vector<uint8_t> bytes(2048);
    const ssize_t got = recv(m_fd, bytes.data(), bytes.size(), 0);
    bytes.resize(got > 0 ? size_t(got) : 0);
    return bytes;
  }
  // Drops whatever arrived so far.
  void Drain() {
    while (!Receive(0).empty()) {
    }
  }
  void SendTo(int port, const std::vector<uint8_t>& bytes) {
    sockaddr_in addr = Address(port);
    sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }

private:
  static sockaddr_in Address(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(uint16_t(port));
    return addr;
  }

  int m_fd;
  int m_port = 0;
};

inline int32_t Int32At(const std::vector<uint8_t>& bytes, size_t at) {
  return int32_t(uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
                 uint32_t(bytes[at + 3]) << 24);
}

inline std::string TextAt(const std::vector<uint8_t>& bytes, size_t at, size_t field) {
  std::string text;
  for (size_t i = at; i < at + field && i < bytes.size() && bytes[i] != 0; ++i) text += char(bytes[i]);
  return text;
}

}  // namespace studio_test
