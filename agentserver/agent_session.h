#pragma once
// One accepted TCP connection, and the only object that touches its socket. Its handlers run
// on a strand, so the receive chain (one receive of up to 4096 bytes outstanding at a time),
// the send chain and the close never run at once; frames therefore reach the owner in stream
// order. Sends come from any thread: each frame is copied into a queue and written whole, one
// after another, so frames handed over together never interleave on the wire.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <asio.hpp>

#include "agentserver/frame_reassembler.h"

namespace xvc::agentserver {

class AgentSession;

// Who hears what a session receives and when it ends; both calls run on the session's strand.
class SessionOwner {
public:
  virtual void OnSessionData(const std::shared_ptr<AgentSession>& session,
                             std::span<const uint8_t> bytes) = 0;
  // Exactly once per session, before its socket is closed.
  virtual void OnSessionClosed(const std::shared_ptr<AgentSession>& session) = 0;

protected:
  ~SessionOwner() = default;
};

class AgentSession : public std::enable_shared_from_this<AgentSession> {
public:
  static constexpr size_t kReceiveSize = 4096;

  // `sendLimit` bounds the bytes queued and not yet written: a send past it ends the session
  // (with a line in the log), since a client that stopped reading would otherwise grow the
  // host's memory without end.
  AgentSession(asio::ip::tcp::socket socket, std::optional<uint32_t> peer, SessionOwner& owner,
               size_t sendLimit);

  // Starts the receive chain.
  void Start();
  // Shuts the send side at once. Only before Start, on the thread that accepted the socket.
  void Refuse();
  // Ends the session from any thread (at once when called on its strand): the owner hears
  // OnSessionClosed, then the socket closes. Later calls do nothing.
  void Close();
  // Queues a copy of `frame` for sending. False, with the failure logged, when the session has
  // already ended or when the frame would take the queue past its bound (the session ends).
  bool Send(std::vector<uint8_t> frame);

  int Handle() const { return m_handle; }
  std::optional<uint32_t> Peer() const { return m_peer; }
  // The client's stream; used only on the session's strand.
  FrameReassembler& Reassembly() { return m_reassembly; }

private:
  void DoRead();
  void OnRead(std::error_code ec, size_t length);
  void DoWrite();
  void OnWrite(std::error_code ec);
  void Finish();

  asio::ip::tcp::socket m_socket;
  asio::strand<asio::any_io_executor> m_strand;
  const std::optional<uint32_t> m_peer;
  const int m_handle;
  SessionOwner& m_owner;
  const size_t m_sendLimit;
  std::array<uint8_t, kReceiveSize> m_receiveArea{};
  FrameReassembler m_reassembly;
  bool m_finished = false;  // strand only

  std::mutex m_sendLock;  // guards the queue, its size and the two flags below
  std::deque<std::vector<uint8_t>> m_sendQueue;
  size_t m_queuedBytes = 0;  // the front frame counts until it is written whole
  bool m_writing = false;
  bool m_open = true;
};

}  // namespace xvc::agentserver
