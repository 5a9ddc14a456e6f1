#pragma once
// The far end's media for the driver's tests: a UDP socket on loopback that a SIP peer names in
// its SDP, so the test sends exactly the RTP it wants (audio, RFC 4733 events on any payload
// type, packets from a wrong address) and sees every packet the driver sends, with its arrival
// time. It learns the driver's RTP address from the driver's first packet.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace trellis::test {

struct ReceivedPacket {
  std::chrono::steady_clock::time_point at;
  bool marker;
  uint8_t payloadType;
  uint16_t sequence;
  uint32_t timestamp;
  uint32_t ssrc;
  std::vector<uint8_t> payload;
};

inline int BoundUdpSocket(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  *port = ntohs(a.sin_port);
  return fd;
}

class RtpPeer {
public:
  RtpPeer() {
    m_fd = BoundUdpSocket(&m_port);
    m_thread = std::thread([this] { Receive(); });
  }
  ~RtpPeer() {
    m_stop = true;
    m_thread.join();
    close(m_fd);
  }
  uint16_t port() const { return m_port; }

  // Where to send before the driver has sent anything (a phone that speaks first).
  void SendTo(uint16_t driverPort) {
    std::lock_guard lock(m_lock);
    m_driver = sockaddr_in{};
    m_driver.sin_family = AF_INET;
    m_driver.sin_port = htons(driverPort);
    m_driver.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  // True once the driver's first packet told where it sends from.
  bool WaitForDriver(int seconds = 10) {
    for (int i = 0; i < seconds * 100 && !m_haveDriver; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return m_haveDriver;
  }
  std::vector<ReceivedPacket> Packets() {
    std::lock_guard lock(m_lock);
    return m_packets;
  }

  // Sends an RTP packet with this peer's SSRC from this socket (or from `otherFd`).
  void Send(bool marker, uint8_t pt, uint16_t seq, uint32_t ts, const uint8_t* payload, size_t n, int otherFd = -1) {
    std::vector<uint8_t> p(12 + n);
    p[0] = 0x80;
    p[1] = uint8_t((marker ? 0x80 : 0) | pt);
    p[2] = uint8_t(seq >> 8);
    p[3] = uint8_t(seq);
    for (int i = 0; i < 4; ++i) p[4 + i] = uint8_t(ts >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) p[8 + i] = uint8_t(kSsrc >> (24 - 8 * i));
    if (n) std::memcpy(p.data() + 12, payload, n);
    SendRaw(p.data(), p.size(), otherFd);
  }
  void SendRaw(const uint8_t* data, size_t n, int otherFd = -1) {
    sockaddr_in to;
    {
      std::lock_guard lock(m_lock);
      to = m_driver;
    }
    sendto(otherFd >= 0 ? otherFd : m_fd, data, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  // One key as a telephone does it: three updates, then the end packet three times, all with
  // the timestamp of the event's start.
  void SendKey(uint8_t pt, uint8_t event) {
    const uint32_t ts = m_timestamp;
    for (int i = 0; i < 6; ++i) {
      const bool end = i >= 3;
      const uint16_t duration = uint16_t(160 * (end ? 4 : i + 1));
      const uint8_t payload[4] = {event, uint8_t((end ? 0x80 : 0) | 10), uint8_t(duration >> 8), uint8_t(duration)};
      Send(i == 0, pt, m_sequence++, ts, payload, 4);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_timestamp += 160 * 8;
  }
  // 20 ms of audio in the stream's timeline.
  void SendAudio(uint8_t pt, const uint8_t* samples, size_t n = 160) {
    Send(false, pt, m_sequence++, m_timestamp, samples, n);
    m_timestamp += uint32_t(n);
  }

private:
  static constexpr uint32_t kSsrc = 0x11223344;
  void Receive() {
    uint8_t buffer[2048];
    while (!m_stop) {
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t n = sizeof from;
      const ssize_t got = recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &n);
      if (got < 12) continue;
      ReceivedPacket r;
      r.at = std::chrono::steady_clock::now();
      r.marker = buffer[1] & 0x80;
      r.payloadType = buffer[1] & 0x7F;
      r.sequence = uint16_t(buffer[2] << 8 | buffer[3]);
      r.timestamp = uint32_t(buffer[4]) << 24 | uint32_t(buffer[5]) << 16 | uint32_t(buffer[6]) << 8 | buffer[7];
      r.ssrc = uint32_t(buffer[8]) << 24 | uint32_t(buffer[9]) << 16 | uint32_t(buffer[10]) << 8 | buffer[11];
      r.payload.assign(buffer + 12, buffer + got);
      std::lock_guard lock(m_lock);
      m_packets.push_back(std::move(r));
      if (!m_haveDriver) {
        m_driver = from;
        m_haveDriver = true;
      }
    }
  }
  int m_fd = -1;
  uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_haveDriver{false};
  std::mutex m_lock;
  sockaddr_in m_driver{};
  std::vector<ReceivedPacket> m_packets;
  std::thread m_thread;
  uint16_t m_sequence = 1000;
  uint32_t m_timestamp = 50000;
};

}  // namespace trellis::test
