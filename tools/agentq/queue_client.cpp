/*
 * Turns bytes from a TCP stream into queue events and writes the queue's answers back. Connect
 * opens the socket and starts ReadLoop on its own thread; received bytes pass through the
 * reassembler to the queue, and Deliver reports and sends the reply. Cue takes the same way out
 * from the caller's thread. Deliver and Report expect m_lock to be held already, and the mutex is
 * not recursive.
 */
#include "tools/agentq/queue_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace agentq {

namespace {

// Each attempt gets a new socket, because one whose connect failed cannot be relied on for another
// try. TCP_NODELAY sends small frames without waiting for more data.
int ConnectOnce(const sockaddr_in& server) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0) return fd;
  close(fd);
  return -1;
}

// send may take only part of the bytes, so the loop goes on from `sent`. MSG_NOSIGNAL turns a
// vanished peer into an error return instead of a SIGPIPE that would end the process.
bool SendAll(int fd, const Bytes& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += size_t(n);
  }
  return true;
}

}  // namespace

QueueClient::QueueClient(QueueConfig config, Sink sink) : m_queue(std::move(config)), m_sink(std::move(sink)) {}

QueueClient::~QueueClient() { Close(); }

bool QueueClient::Connect(const std::string& host, int port, int waitMs, std::string* error) {
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(uint16_t(port));
  if (port <= 0 || port > 65535 || inet_pton(AF_INET, host.c_str(), &server.sin_addr) != 1) {
    if (error) *error = "bad server address " + host + ":" + std::to_string(port);
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  // The first attempt comes before the deadline is looked at, so a `waitMs` of 0 still tries once.
  int fd = ConnectOnce(server);
  while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fd = ConnectOnce(server);
  }
  if (fd < 0) {
    if (error) *error = "cannot connect to " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
    return false;
  }
  {
    std::lock_guard guard(m_lock);
    m_fd = fd;
    m_connected = true;
    Report("connected to " + host + ":" + std::to_string(port));
  }
  // Started only after m_fd is set, since the reader uses it without the lock.
  m_reader = std::thread(&QueueClient::ReadLoop, this);
  return true;
}

void QueueClient::Close() {
  {
    std::lock_guard guard(m_lock);
    // Shutting the socket down wakes the reader; the descriptor is closed after it has left.
    if (m_fd >= 0) shutdown(m_fd, SHUT_RDWR);
  }
  // Joined with the lock released: the reader needs it to report the disconnection, and holding it
  // here would deadlock.
  if (m_reader.joinable()) m_reader.join();
  std::lock_guard guard(m_lock);
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
  m_connected = false;
}

void QueueClient::ReadLoop() {
  uint8_t buffer[4096];
  for (;;) {
    // Waits without the lock, so cues can be sent while the server is silent.
    const ssize_t got = recv(m_fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    std::lock_guard guard(m_lock);
    if (got <= 0) {
      Report("disconnected");
      break;
    }
    std::vector<xvc::agentserver::Frame> frames;
    const auto verdict = m_reassembler.Feed({buffer, size_t(got)}, frames);
    // Frames completed by this read are answered before a protocol error ends the connection.
    for (const auto& frame : frames) Deliver(m_queue.OnFrame(frame));
    if (verdict == xvc::agentserver::FrameReassembler::Verdict::kProtocolError) {
      Report("protocol error from the server; disconnecting");
      shutdown(m_fd, SHUT_RDWR);
      break;
    }
  }
  m_connected = false;
  m_changed.notify_all();
}

bool QueueClient::Cue(const std::string& line, std::string* error) {
  std::lock_guard guard(m_lock);
  if (!m_connected) {
    if (error) *error = "not connected";
    return false;
  }
  const auto reply = m_queue.Cue(line, error);
  if (!reply) return false;
  Deliver(*reply);
  return true;
}

void QueueClient::Deliver(const Reply& reply) {
  for (const std::string& line : reply.report) Report(line);
  for (const Bytes& frame : reply.frames)
    if (!SendAll(m_fd, frame)) Report("send failed");
}

// The sink runs with m_lock held, so it must not call Cue, Lines or CountLines on this client.
void QueueClient::Report(const std::string& line) {
  m_lines.push_back(line);
  if (m_sink) m_sink(line);
  m_changed.notify_all();
}

std::vector<std::string> QueueClient::Lines() const {
  std::lock_guard guard(m_lock);
  return m_lines;
}

size_t QueueClient::CountLocked(const std::string& prefix) const {
  size_t count = 0;
  for (const std::string& line : m_lines)
    if (line.rfind(prefix, 0) == 0) ++count;
  return count;
}

size_t QueueClient::CountLines(const std::string& prefix) const {
  std::lock_guard guard(m_lock);
  return CountLocked(prefix);
}

// Lines already stored count too, so a line that came before the call is not missed.
bool QueueClient::WaitForLine(const std::string& prefix, size_t count, int timeoutMs) {
  std::unique_lock lock(m_lock);
  return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return CountLocked(prefix) >= count; });
}

}  // namespace agentq
