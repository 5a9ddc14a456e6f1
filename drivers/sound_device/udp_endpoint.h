#pragma once
// The driver's one UDP socket for the virtual phones, bound on all local addresses.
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

  // Binds the port and starts the worker threads. False when the socket cannot be set up.
  bool Start(uint16_t port, Handler handler);
  // Sends one datagram; sends from every thread are serialised.
  void SendTo(const std::string& bytes, PhoneAddress to);

private:
  struct Service;
  std::unique_ptr<Service> m_service;
};

}  // namespace gavotte
