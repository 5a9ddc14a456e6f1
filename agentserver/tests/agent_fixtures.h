#pragma once
// Fixtures of the agent-server tests: reference frames built by hand (independently of the
// encoder), a plain TCP client that plays the agent queue on loopback, a recorder for the
// handler calls, and bounded waits for what arrives on other threads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace xvc::agentserver::test {

using Bytes = std::vector<uint8_t>;

// How long a test waits for something that must come before it calls the run a failure.
inline constexpr int kArrivalLimitMs = 5000;

inline Bytes Le32(int32_t value) {
  const uint32_t v = uint32_t(value);
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// A zero-padded text field of `width` bytes.
inline Bytes Field(const std::string& text, size_t width) {
  Bytes out(text.begin(), text.end());
  out.resize(width, 0);
  return out;
}

inline Bytes Zeros(size_t count) { return Bytes(count, 0); }

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The tag "KJ*&(", the type, the length as given (right or wrong) and the payload.
inline Bytes WireFrame(uint8_t type, const Bytes& payload, int32_t length) {
  return Concat({Bytes{0x4B, 0x4A, 0x2A, 0x26, 0x28, type}, Le32(length), payload});
}
inline Bytes WireFrame(uint8_t type, const Bytes& payload) {
  return WireFrame(type, payload, int32_t(payload.size()));
}

// A payload of `size` bytes that starts with the trunk and is otherwise counted bytes, so a
// shifted or cut payload shows.
inline Bytes TrunkPayload(int32_t trunk, size_t size) {
  Bytes out = Le32(trunk);
  for (size_t i = out.size(); i < size; ++i) out.push_back(uint8_t(0x40 + i));
  out.resize(size);
  return out;
}

// Polls `done` every few milliseconds until it holds or the arrival limit passes.
inline bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kArrivalLimitMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline int CountOf(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A port that was free a moment ago, for the server to be configured with.
inline uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// The agent queue's end of the connection: a plain blocking TCP socket.
class QueueClient {
public:
  // Connects from `from` (any 127.x.y.z address works on loopback) to `to`:port.
  QueueClient(uint16_t port, const char* from = "127.0.0.1", const char* to = "127.0.0.1") {
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, from, &source.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    inet_pton(AF_INET, to, &server.sin_addr);
    m_connected = bind(m_fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0 &&
                  connect(m_fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
  }
  ~QueueClient() { Close(); }
  QueueClient(const QueueClient&) = delete;
  QueueClient& operator=(const QueueClient&) = delete;

  bool Connected() const { return m_connected; }

  bool Send(const Bytes& bytes) {
    return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }

  // Exactly `count` bytes, or fewer when the connection ends or nothing comes in time.
  Bytes Read(size_t count) {
    Bytes out;
    uint8_t buffer[4096];
    while (out.size() < count && Readable()) {
      const ssize_t got = recv(m_fd, buffer, std::min(sizeof buffer, count - out.size()), 0);
      if (got <= 0) break;
      out.insert(out.end(), buffer, buffer + got);
    }
    return out;
  }

  // True when the server closes the connection in time (an orderly end or a reset).
  bool WaitClosed() {
    uint8_t buffer[256];
    while (Readable()) {
      const ssize_t got = recv(m_fd, buffer, sizeof buffer, 0);
      if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
      if (got < 0) return false;
    }
    return false;
  }

  void Close() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
  }

private:
  bool Readable() {
    pollfd ready{m_fd, POLLIN, 0};
    return poll(&ready, 1, kArrivalLimitMs) == 1;
  }

  int m_fd = -1;
  bool m_connected = false;
};

// One handler call as the core would see it; the payload is copied during the call.
struct Event {
  int32_t user;
  int32_t code;
  bool hasPayload;
  Bytes payload;
  int32_t argument;

  bool operator==(const Event&) const = default;
};

inline Event Accepted(int32_t user = 0) { return {user, -123, false, {}, 0}; }
inline Event Lost(int32_t argument, int32_t user = 0) { return {user, -1, false, {}, argument}; }
inline Event Message(int32_t code, const Bytes& payload, int32_t user = 0) {
  return {user, code, true, payload, int32_t(payload.size())};
}

// Collects handler calls from the server's threads.
class Recorder {
public:
  void Add(int32_t user, int32_t code, const void* payload, int32_t argument) {
    Event event{user, code, payload != nullptr, {}, argument};
    if (payload != nullptr && argument > 0) {
      const auto* bytes = static_cast<const uint8_t*>(payload);
      event.payload.assign(bytes, bytes + argument);
    }
    std::lock_guard lock(m_lock);
    m_events.push_back(std::move(event));
    m_changed.notify_all();
  }

  // Waits until at least `count` calls have arrived; returns all calls seen by then.
  std::vector<Event> WaitFor(size_t count) {
    std::unique_lock lock(m_lock);
    m_changed.wait_for(lock, std::chrono::milliseconds(kArrivalLimitMs),
                       [&] { return m_events.size() >= count; });
    return m_events;
  }

  void Clear() {
    std::lock_guard lock(m_lock);
    m_events.clear();
  }

  std::vector<Event> Seen() {
    std::lock_guard lock(m_lock);
    return m_events;
  }

private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<Event> m_events;
};

}  // namespace xvc::agentserver::test
