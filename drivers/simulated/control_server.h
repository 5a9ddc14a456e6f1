#pragma once
// The loopback control socket of the simulated exchange: a TCP listener on 127.0.0.1 whose
// connections carry the control protocol, for test peers in other processes.
#include <cstdint>
#include <memory>

#include "drivers/simulated/exchange.h"

namespace simexchange {

class ControlServer {
public:
  explicit ControlServer(Exchange& exchange);
  ~ControlServer();  // stops
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Listens on 127.0.0.1:`port` and starts the socket's thread. False when the port cannot be
  // bound or the server already runs.
  bool Start(uint16_t port);
  // Closes the listener and every connection and ends the thread; a line being executed is
  // finished first.
  void Stop();
  uint16_t Port() const;  // 0 when stopped

private:
  struct Session;
  struct Service;
  Exchange& m_exchange;
  std::unique_ptr<Service> m_service;
};

}  // namespace simexchange
