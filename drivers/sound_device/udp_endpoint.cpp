// Threads: one asio io_context run by 2 x (processors) + 2 worker threads. A single receive is
// outstanding at any time; the worker that completes it hands the datagram to the signalling
// handler, sends the reply and posts the next receive. Sends from the workers and from the
// driver's callers (hang-up) go through one lock. The threads live until the endpoint is
// destroyed, which the driver leaves to the end of the process.
#include "drivers/sound_device/udp_endpoint.h"

#include <array>
#include <mutex>
#include <thread>
#include <vector>

#include <asio.hpp>

namespace gavotte {

using asio::ip::udp;

namespace {
constexpr size_t kMaxDatagram = 1500;
constexpr int kReceiveBufferBytes = 81920000;
constexpr int kSendBufferBytes = 122880000;
}  // namespace

struct UdpEndpoint::Service {
  asio::io_context io;
  udp::socket socket{io};
  std::array<uint8_t, kMaxDatagram> input{};
  udp::endpoint sender;
  Handler handler;
  std::mutex sendLock;
  std::vector<std::thread> workers;

  void DoReceive() {
    socket.async_receive_from(asio::buffer(input), sender, [this](std::error_code ec, size_t length) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) {
        const PhoneAddress from{sender.address().is_v4() ? sender.address().to_v4().to_uint() : 0, sender.port()};
        if (std::optional<std::string> reply = handler(input.data(), length, from)) Send(*reply, sender);
      }
      DoReceive();
    });
  }

  void Send(const std::string& bytes, const udp::endpoint& to) {
    std::lock_guard lock(sendLock);
    std::error_code ignored;  // a phone that went away is no fault of the driver
    socket.send_to(asio::buffer(bytes), to, 0, ignored);
  }
};

UdpEndpoint::UdpEndpoint() = default;

UdpEndpoint::~UdpEndpoint() {
  if (!m_service) return;
  m_service->io.stop();
  for (std::thread& t : m_service->workers) t.join();
}

bool UdpEndpoint::Start(uint32_t address, uint16_t port, Handler handler) {
  auto service = std::make_unique<Service>();
  service->handler = std::move(handler);
  std::error_code ec;
  service->socket.open(udp::v4(), ec);
  if (!ec) service->socket.bind(udp::endpoint(asio::ip::address_v4(address), port), ec);
  if (ec) return false;
  // The kernel caps these at its own limits; a smaller buffer is no reason to give up.
  std::error_code ignored;
  service->socket.set_option(asio::socket_base::receive_buffer_size(kReceiveBufferBytes), ignored);
  service->socket.set_option(asio::socket_base::send_buffer_size(kSendBufferBytes), ignored);
  service->DoReceive();
  const unsigned workers = 2 * std::max(1u, std::thread::hardware_concurrency()) + 2;
  try {
    for (unsigned i = 0; i < workers; ++i) service->workers.emplace_back([s = service.get()] { s->io.run(); });
  } catch (const std::system_error&) {
    service->io.stop();
    for (std::thread& t : service->workers) t.join();
    return false;
  }
  m_service = std::move(service);
  return true;
}

uint16_t UdpEndpoint::LocalPort() const {
  if (!m_service) return 0;
  std::error_code ec;
  return m_service->socket.local_endpoint(ec).port();
}

void UdpEndpoint::SendTo(const std::string& bytes, PhoneAddress to) {
  if (!m_service || !to.Known()) return;
  m_service->Send(bytes, udp::endpoint(asio::ip::address_v4(to.ipv4), to.port));
}

}  // namespace gavotte
