#include "agentserver/agent_session.h"

#include <cerrno>
#include <utility>

#include "agentserver/agent_config.h"
#include "agentserver/net_log.h"

namespace xvc::agentserver {

AgentSession::AgentSession(asio::ip::tcp::socket socket, std::optional<uint32_t> peer,
                           SessionOwner& owner, size_t sendLimit)
    : m_socket(std::move(socket)),
      m_strand(asio::make_strand(m_socket.get_executor())),
      m_peer(peer),
      m_handle(int(m_socket.native_handle())),
      m_owner(owner),
      m_sendLimit(sendLimit) {}

void AgentSession::Start() {
  asio::post(m_strand, [self = shared_from_this()] { self->DoRead(); });
}

void AgentSession::Refuse() {
  std::error_code ignored;
  m_socket.shutdown(asio::socket_base::shutdown_send, ignored);
}

void AgentSession::Close() {
  asio::dispatch(m_strand, [self = shared_from_this()] { self->Finish(); });
}

bool AgentSession::Send(std::vector<uint8_t> frame) {
  bool open = false;
  bool overflow = false;
  bool startChain = false;
  {
    std::lock_guard lock(m_sendLock);
    open = m_open;
    overflow = open && m_queuedBytes + frame.size() > m_sendLimit;
    if (overflow) {
      m_open = false;  // nothing more is queued for a client that is being dropped
    } else if (open) {
      m_queuedBytes += frame.size();
      m_sendQueue.push_back(std::move(frame));
      startChain = !m_writing;  // otherwise the running chain takes it
      m_writing = true;
    }
  }
  if (overflow) {
    LogSendQueueFull(DottedAddress(m_peer), m_handle, m_sendLimit);
    // Posted, never run here: the sender may hold the lock that the loss report takes.
    asio::post(m_strand, [self = shared_from_this()] { self->Finish(); });
    return false;
  }
  if (!open) {
    LogSendFailure(ENOTCONN);
    return false;
  }
  if (startChain) asio::post(m_strand, [self = shared_from_this()] { self->DoWrite(); });
  return true;
}

void AgentSession::DoRead() {
  if (m_finished) return;
  m_socket.async_read_some(
      asio::buffer(m_receiveArea),
      asio::bind_executor(m_strand, [self = shared_from_this()](std::error_code ec, size_t length) {
        self->OnRead(ec, length);
      }));
}

void AgentSession::OnRead(std::error_code ec, size_t length) {
  if (ec == asio::error::operation_aborted || m_finished) return;  // closed on purpose
  if (ec || length == 0) {
    Finish();  // the peer closed, reset or vanished
    return;
  }
  m_owner.OnSessionData(shared_from_this(), std::span<const uint8_t>(m_receiveArea.data(), length));
  DoRead();  // does nothing when the owner closed the session
}

void AgentSession::DoWrite() {
  if (m_finished) return;
  const std::vector<uint8_t>* front = nullptr;
  {
    std::lock_guard lock(m_sendLock);
    front = &m_sendQueue.front();  // stays in place while later frames are queued behind it
  }
  asio::async_write(
      m_socket, asio::buffer(*front),
      asio::bind_executor(m_strand, [self = shared_from_this()](std::error_code ec, size_t) {
        self->OnWrite(ec);
      }));
}

void AgentSession::OnWrite(std::error_code ec) {
  if (ec == asio::error::operation_aborted || m_finished) return;
  if (ec) {
    LogSendFailure(ec.value());  // the frame is lost, and so is the connection
    Finish();
    return;
  }
  {
    std::lock_guard lock(m_sendLock);
    m_queuedBytes -= m_sendQueue.front().size();
    m_sendQueue.pop_front();
    if (m_sendQueue.empty()) {
      m_writing = false;
      return;
    }
  }
  DoWrite();
}

void AgentSession::Finish() {
  if (m_finished) return;
  m_finished = true;
  {
    std::lock_guard lock(m_sendLock);
    m_open = false;
  }
  m_owner.OnSessionClosed(shared_from_this());
  std::error_code ignored;
  m_socket.close(ignored);  // outstanding operations end with operation_aborted
}

}  // namespace xvc::agentserver
