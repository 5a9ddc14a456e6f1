#pragma once
// The phone's UDP socket: sends to the driver's address and reads what the driver sends back.
#include <cstdint>
#include <optional>
#include <string>

namespace wicket {

class PhoneLink {
public:
  PhoneLink(const std::string& host, uint16_t port);
  ~PhoneLink();
  PhoneLink(const PhoneLink&) = delete;
  PhoneLink& operator=(const PhoneLink&) = delete;

  bool Open() const { return m_fd >= 0; }
  int Descriptor() const { return m_fd; }
  void Send(const std::string& bytes);
  // The next datagram from the driver, waiting at most `timeoutMs` (0: only what is there).
  std::optional<std::string> Receive(int timeoutMs);

private:
  int m_fd = -1;
};

}  // namespace wicket
