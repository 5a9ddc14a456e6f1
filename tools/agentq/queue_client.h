#pragma once
// The agent queue's connection to the agent server: one TCP client socket and one reading
// thread. The reading thread takes the server's frames off the stream and hands each to the
// queue's state machine; the frames it answers with are written at once, in order. Cues
// arrive on any other thread and go through the same lock, so the queue's state and the
// order of frames on the wire never interleave. Every report line is kept (for tests, which
// wait for a line) and passed to an optional sink (the program prints it).
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agentserver/frame_reassembler.h"
#include "tools/agentq/agent_queue.h"

namespace agentq {

class QueueClient {
public:
  using Sink = std::function<void(const std::string&)>;

  explicit QueueClient(QueueConfig config, Sink sink = nullptr);
  ~QueueClient();
  QueueClient(const QueueClient&) = delete;
  QueueClient& operator=(const QueueClient&) = delete;

  // Connects to host:port (dotted IPv4), retrying until `waitMs` have passed, then starts
  // reading. False with `error` set when no connection was made.
  bool Connect(const std::string& host, int port, int waitMs, std::string* error);
  // Closes the connection; the server sees the queue gone. Safe to call twice.
  void Close();
  bool Connected() const { return m_connected; }

  // One cue line (see AgentQueue::Cue); false with `error` set when it is not a cue or the
  // connection is gone.
  bool Cue(const std::string& line, std::string* error = nullptr);

  std::vector<std::string> Lines() const;
  // Waits until `count` report lines begin with `prefix`, or `timeoutMs` pass.
  bool WaitForLine(const std::string& prefix, size_t count = 1, int timeoutMs = 5000);
  size_t CountLines(const std::string& prefix) const;

private:
  void ReadLoop();
  void Deliver(const Reply& reply);  // under m_lock
  void Report(const std::string& line);  // under m_lock
  size_t CountLocked(const std::string& prefix) const;

  AgentQueue m_queue;
  Sink m_sink;
  int m_fd = -1;
  std::atomic<bool> m_connected{false};
  std::thread m_reader;
  xvc::agentserver::FrameReassembler m_reassembler;
  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::string> m_lines;
};

}  // namespace agentq
