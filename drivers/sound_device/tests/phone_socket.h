#pragma once
// A virtual phone for tests: a UDP socket on loopback that sends the phone's datagrams to the
// driver's port and reads what comes back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

namespace phonetest {

inline std::string Le32(int32_t value) {
  const uint32_t v = uint32_t(value);
  return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}
inline int32_t ReadLe32(const std::string& s, size_t at) {
  return int32_t(uint8_t(s[at]) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
                 uint32_t(uint8_t(s[at + 3])) << 24);
}
inline std::string Header(uint8_t type, int32_t phone, int32_t length) {
  return std::string(1, char(type)) + Le32(phone) + Le32(length);
}
inline std::string CallDatagram(int32_t phone, int32_t called) {
  return Header(0, phone, 8) + Le32(called) + Le32(phone);
}
inline std::string HangUpDatagram(int32_t phone) { return Header(1, phone, 0); }
// `count` defaults to the number of keys; a test may claim another.
inline std::string KeysDatagram(int32_t phone, const std::string& keys, std::optional<int32_t> count = {}) {
  std::string room = keys;
  room.resize(10, '\0');
  return Header(2, phone, 14) + Le32(count.value_or(int32_t(keys.size()))) + room;
}

struct Reply {
  uint8_t type;
  int32_t phone;
  int32_t length;
  int32_t answered;
  uint8_t result;
};

class PhoneSocket {
public:
  // A socket of its own on `from` (any 127.x.y.z is this machine), sending to `to`.
  explicit PhoneSocket(int driverPort, const char* from = "127.0.0.1", const char* to = "127.0.0.1") {
    m_fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    inet_pton(AF_INET, from, &self.sin_addr);
    bind(m_fd, reinterpret_cast<sockaddr*>(&self), sizeof self);
    timeval wait{10, 0};  // only a limit for a broken driver; replies come at once
    setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    m_driver.sin_family = AF_INET;
    m_driver.sin_port = htons(uint16_t(driverPort));
    inet_pton(AF_INET, to, &m_driver.sin_addr);
  }
  ~PhoneSocket() { close(m_fd); }
  PhoneSocket(const PhoneSocket&) = delete;
  PhoneSocket& operator=(const PhoneSocket&) = delete;

  void Send(const std::string& bytes) {
    sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&m_driver), sizeof m_driver);
  }
  std::optional<std::string> Receive() {
    char buffer[1500];
    const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, size_t(n));
  }
  // Sends and reads the driver's 14-byte reply.
  std::optional<Reply> Ask(const std::string& bytes) {
    Send(bytes);
    return NextReply();
  }
  std::optional<Reply> NextReply() {
    const std::optional<std::string> r = Receive();
    if (!r || r->size() != 14) return std::nullopt;
    return Reply{uint8_t((*r)[0]), ReadLe32(*r, 1), ReadLe32(*r, 5), ReadLe32(*r, 9), uint8_t((*r)[13])};
  }

private:
  int m_fd = -1;
  sockaddr_in m_driver{};
};

}  // namespace phonetest
