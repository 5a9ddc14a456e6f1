// Threads: one receiving thread per open endpoint runs an asio io_context whose only work is
// the do_read chain; every datagram is handed to the receiver on that thread, in arrival
// order. Sends run on the caller's thread (any thread, the receiver included) straight on the
// socket under the send lock, so a send never waits for the receiving thread to be free.
#include "debuglink/udp_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include <asio.hpp>

namespace xvc::debuglink {

using asio::ip::udp;

struct UdpEndpoint::Session {
  asio::io_context io;
  udp::socket socket{io};
  // One byte more than the longest datagram handed on, so a longer one shows as too long
  // instead of arriving cut to a length that might pass the length rules.
  std::array<uint8_t, kMaxDatagram + 1> buffer{};
  udp::endpoint sender;
  Receiver receiver;
  std::thread thread;
  uint16_t port = 0;

  void DoRead() {
    socket.async_receive_from(asio::buffer(buffer), sender,
                              [this](std::error_code ec, size_t length) { OnRead(ec, length); });
  }

  void OnRead(std::error_code ec, size_t length) {
    if (ec == asio::error::operation_aborted || !socket.is_open()) return;  // Stop closed the socket
    // A failed receive only starts the next one.
    if (!ec && length <= kMaxDatagram && sender.address().is_v4()) {
      receiver(std::span<const uint8_t>(buffer.data(), length), sender.address().to_v4().to_uint());
    }
    DoRead();
  }

  void Start() {
    DoRead();
    thread = std::thread([this] { io.run(); });
  }

  void Stop() {
    // Closing on the io thread keeps every use of the socket object on one thread; the pending
    // receive then ends with operation_aborted and run() returns for lack of work.
    asio::post(io, [this] {
      std::error_code ignored;
      socket.close(ignored);
    });
    if (thread.joinable()) thread.join();
  }
};

namespace {

bool BindFrom(udp::socket& socket, uint32_t address, int firstPort) {
  for (int port = firstPort; port <= 65535; ++port) {
    std::error_code ec;
    socket.bind(udp::endpoint(asio::ip::address_v4(address), uint16_t(port)), ec);
    if (!ec) return true;
    // Only a taken port is worth moving on from; an address this machine does not have would
    // fail on every port.
    if (ec != asio::error::address_in_use && ec != asio::error::access_denied) return false;
  }
  return false;
}

}  // namespace

UdpEndpoint::UdpEndpoint() {
  // asio's error categories are built on first use and destroyed at exit in reverse order.
  // Building them now makes them outlive this endpoint, so an endpoint that is itself a static
  // object can still tell a deliberate stop from an error while it closes.
  asio::system_category();
  asio::error::get_misc_category();
  asio::error::get_netdb_category();
  asio::error::get_addrinfo_category();
}

UdpEndpoint::~UdpEndpoint() { Close(); }

bool UdpEndpoint::Open(uint32_t address, int port, Receiver receiver) {
  std::lock_guard lock(m_lock);
  if (m_session || port < 0 || port > 65535) return false;
  auto session = std::make_unique<Session>();
  std::error_code ec;
  session->socket.open(udp::v4(), ec);
  if (ec) return false;
  // Failing to size the buffers leaves the system's sizes, which work as well.
  session->socket.set_option(asio::socket_base::receive_buffer_size(32768), ec);
  session->socket.set_option(asio::socket_base::send_buffer_size(65536), ec);
  if (!BindFrom(session->socket, address, port)) return false;
  session->port = session->socket.local_endpoint(ec).port();
  session->receiver = std::move(receiver);
  session->Start();
  m_session = std::move(session);
  return true;
}

void UdpEndpoint::Close() {
  std::unique_ptr<Session> session;
  {
    std::lock_guard lock(m_lock);  // waits for a send in progress
    session = std::move(m_session);
  }
  // Joined outside the lock: the receiver may be sending from the receiving thread right now.
  if (session) session->Stop();
}

bool UdpEndpoint::IsOpen() const {
  std::lock_guard lock(m_lock);
  return m_session != nullptr;
}

uint16_t UdpEndpoint::LocalPort() const {
  std::lock_guard lock(m_lock);
  return m_session ? m_session->port : 0;
}

bool UdpEndpoint::SendTo(std::span<const uint8_t> datagram, const Ipv4Endpoint& to) {
  std::lock_guard lock(m_lock);
  if (!m_session) return false;
  const int fd = m_session->socket.native_handle();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(to.port);
  address.sin_addr.s_addr = htonl(to.ip);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSendLimitMs);
  for (;;) {
    ssize_t sent = ::sendto(fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                            reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (sent >= 0) return size_t(sent) == datagram.size();
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    // The send buffer is full: wait for room, but not beyond the limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd, POLLOUT, 0};
    ::poll(&ready, 1, int(left.count()));
  }
}

}  // namespace xvc::debuglink
