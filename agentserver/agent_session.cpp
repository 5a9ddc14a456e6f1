#include "agentserver/agent_session.h"

#include <cerrno>
#include <utility>

#include "agentserver/net_log.h"

namespace xvc::agentserver {

AgentSession::AgentSession(asio::ip::tcp::socket socket, std::optional<uint32_t> peer,
                           SessionOwner& owner)
    : m_socket(std::move(socket)),
      m_strand(asio::make_strand(m_socket.get_executor())),
      m_peer(peer),
      m_handle(int(m_socket.native_handle())),
      m_owner(owner) {}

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
  bool startChain = false;
  {
    std::lock_guard lock(m_sendLock);
    open = m_open;
    if (open) {
      m_sendQueue.push_back(std::move(frame));
      startChain = !m_writing;  // otherwise the running chain takes it
      m_writing = true;
    }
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
