#pragma once
// The one object of the debug link that owns a socket: an IPv4 UDP socket, the receiving
// thread that hands every datagram to a receiver, and the lock that serialises sends.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

namespace xvc::debuglink {

struct Ipv4Endpoint {
  uint32_t ip;  // host byte order
  uint16_t port;
};

class UdpEndpoint {
public:
  // Called on the receiving thread with each datagram and its sender's IPv4 address.
  using Receiver = std::function<void(std::span<const uint8_t> datagram, uint32_t senderIp)>;

  // The longest datagram handed on; a longer one is dropped whole rather than cut.
  static constexpr size_t kMaxDatagram = 1500;
  static constexpr int kSendLimitMs = 60'000;

  UdpEndpoint();
  ~UdpEndpoint();  // ends the receiving thread and closes the socket
  UdpEndpoint(const UdpEndpoint&) = delete;
  UdpEndpoint& operator=(const UdpEndpoint&) = delete;

  // Binds `address` (IPv4, host byte order; 127.0.0.1 unless the embedding program was told
  // otherwise, so that only this machine reaches the link) on `port`; when that port is
  // taken, the next one, and so on up to 65535. Port 0 lets the system choose. Then starts
  // the receiving thread. False when the socket cannot be created, the address is not one of
  // this machine's, no port up to 65535 can be bound, or when already open.
  bool Open(uint32_t address, int port, Receiver receiver);
  // Stops the receiving thread and closes the socket; waits for a send in progress.
  void Close();
  bool IsOpen() const;
  // The bound port, 0 when closed.
  uint16_t LocalPort() const;

  // Sends one datagram under the send lock and waits at most kSendLimitMs for the socket to
  // take it. False when closed, on any send error or on timeout; nothing is retried.
  bool SendTo(std::span<const uint8_t> datagram, const Ipv4Endpoint& to);

private:
  struct Session;
  // Guards the session and serialises sends; Close takes it, so it waits for a send.
  mutable std::mutex m_lock;
  std::unique_ptr<Session> m_session;
};

}  // namespace xvc::debuglink
