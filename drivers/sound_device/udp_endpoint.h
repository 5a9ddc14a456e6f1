#pragma once
// The driver's one UDP socket for the virtual phones, bound on the address CTI.ini names.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "drivers/sound_device/phone_signalling.h"

namespace gavotte {

class UdpEndpoint {
public:
  // Called on a worker thread for every datagram received; returns the reply, if any.
  using Handler = std::function<std::optional<std::string>(const uint8_t*, size_t, PhoneAddress)>;

  UdpEndpoint();
  ~UdpEndpoint();
  UdpEndpoint(const UdpEndpoint&) = delete;
  UdpEndpoint& operator=(const UdpEndpoint&) = delete;

  // Binds `address` (IPv4, host byte order) and `port` and starts the worker threads. False
  // when the socket cannot be set up (the address is not one of this machine's, the port is
  // taken).
  bool Start(uint32_t address, uint16_t port, Handler handler);
  // The bound port, 0 before a successful start.
  uint16_t LocalPort() const;
  // Sends one datagram; sends from every thread are serialised.
  void SendTo(const std::string& bytes, PhoneAddress to);

private:
  struct Service;
  std::unique_ptr<Service> m_service;
};

}  // namespace gavotte
