#pragma once
// Fixtures of the debug-link tests: reference datagrams built by hand (independently of the
// encoder), a plain UDP socket to capture or forge datagrams on loopback, a collector for
// host callbacks and a clock that records the pacing pauses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "debuglink/sextant.h"
#include "platform/clock.h"

namespace xvc::debuglink::test {

using Bytes = std::vector<uint8_t>;

// How long a test waits for a datagram that must come before it calls the run a failure.
inline constexpr int kArrivalLimitMs = 5000;

inline Bytes Le32(int32_t value) {
  uint32_t v = uint32_t(value);
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

inline Bytes Str(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A zero-padded text field of `width` bytes.
inline Bytes Field(const std::string& text, size_t width) {
  Bytes out(text.begin(), text.end());
  out.resize(width, 0);
  return out;
}

inline Bytes Zeros(size_t count) { return Bytes(count, 0); }

// The mark "(%#@*", the type byte and the parts in order.
inline Bytes Datagram(uint8_t type, std::initializer_list<Bytes> parts = {}) {
  Bytes out = {0x28, 0x25, 0x23, 0x40, 0x2A, type};
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline Bytes Payload(const Bytes& datagram) { return Bytes(datagram.begin() + 6, datagram.end()); }

inline std::string Hex(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

inline uint32_t Ipv4(const char* text) {
  in_addr parsed{};
  inet_pton(AF_INET, text, &parsed);
  return ntohl(parsed.s_addr);
}

// A plain UDP socket on loopback, bound at construction.
class RawPeer {
public:
  explicit RawPeer(const char* ip = "127.0.0.1", uint16_t port = 0) {
    m_fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = Address(ip, port);
    m_bound = bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawPeer() { close(m_fd); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool Bound() const { return m_bound; }
  uint16_t Port() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }
  bool SendTo(const Bytes& datagram, uint16_t port, const char* ip = "127.0.0.1") const {
    sockaddr_in address = Address(ip, port);
    return sendto(m_fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address),
                  sizeof address) == ssize_t(datagram.size());
  }
  // The next datagram; nullopt when none came within the arrival limit.
  std::optional<Bytes> Receive() const {
    pollfd ready{m_fd, POLLIN, 0};
    if (poll(&ready, 1, kArrivalLimitMs) != 1) return std::nullopt;
    Bytes buffer(70000);
    ssize_t length = recv(m_fd, buffer.data(), buffer.size(), 0);
    if (length < 0) return std::nullopt;
    buffer.resize(size_t(length));
    return buffer;
  }

private:
  static sockaddr_in Address(const char* ip, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, ip, &address.sin_addr);
    return address;
  }

  int m_fd = -1;
  bool m_bound = false;
};

// A port that was free a moment ago (the system does not hand it out again right away).
inline uint16_t FreePort() {
  RawPeer probe("0.0.0.0");
  return probe.Port();
}

// One host callback as the collector saw it, with copies of everything it pointed at.
struct Received {
  int type = 0;
  bool detailSet = false;
  std::string detail;  // type 70: the function name
  bool dataSet = false;
  Bytes payload;       // the payload bytes as they arrived
  std::string name, value;  // type 70
  int32_t line = 0;         // type 70
};

inline size_t PayloadSize(int type, const void* data) {
  switch (type) {
    case 10: return 4;
    case 30: case 40: case 90: return 254;
    case 80: return 250;
    case 50: case 60: case 100: {
      const auto* head = static_cast<const VB_ValuesHeadST*>(data);
      return sizeof(VB_ValuesHeadST) + sizeof(VB_ValueST) * size_t(head->count);
    }
    default: return 0;
  }
}

// Records callbacks from the receiving thread and lets the test wait for them.
class Collector {
public:
  static void Callback(void* context, int32_t type, const char* detail, const void* data, int32_t) {
    static_cast<Collector*>(context)->Add(type, detail, data);
  }

  void Add(int32_t type, const char* detail, const void* data) {
    Received r;
    r.type = type;
    r.detailSet = detail != nullptr;
    if (detail) r.detail = detail;
    r.dataSet = data != nullptr;
    if (type == 70 && data) {
      const auto* pair = static_cast<const VB_TextPairST*>(data);
      r.name = pair->name;
      r.value = pair->value;
      r.line = pair->line;
    } else if (data) {
      const auto* bytes = static_cast<const uint8_t*>(data);
      r.payload.assign(bytes, bytes + PayloadSize(type, data));
    }
    std::lock_guard lock(m_lock);
    m_events.push_back(std::move(r));
    m_changed.notify_all();
  }

  // True once `count` callbacks have come, false when they did not come in time.
  bool WaitFor(size_t count) {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(kArrivalLimitMs),
                              [&] { return m_events.size() >= count; });
  }
  std::vector<Received> Events() {
    std::lock_guard lock(m_lock);
    return m_events;
  }
  void Clear() {
    std::lock_guard lock(m_lock);
    m_events.clear();
  }

private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<Received> m_events;
};

// A clock that only moves when slept on, and tells the test about every pause before it is
// taken, so a test can look at what was sent up to each pause.
class PacingClock final : public Clock {
public:
  std::function<void(uint32_t ms)> onSleep;
  uint32_t TickMs() override { return m_ticks; }
  std::time_t Now() override { return std::time_t(1'700'000'000 + m_ticks / 1000); }
  int NowMillis() override { return int(m_ticks % 1000); }
  void SleepMs(uint32_t ms) override {
    if (onSleep) onSleep(ms);
    m_ticks += ms;
  }

private:
  uint32_t m_ticks = 0;
};

// Installs a clock for one scope and puts the real one back even when a test fails early.
class ClockInstalled {
public:
  explicit ClockInstalled(Clock* clock) { SetSystemClock(clock); }
  ~ClockInstalled() { SetSystemClock(nullptr); }
  ClockInstalled(const ClockInstalled&) = delete;
  ClockInstalled& operator=(const ClockInstalled&) = delete;
};

}  // namespace xvc::debuglink::test
