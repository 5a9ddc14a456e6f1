#pragma once
// The agent server: listens for the agent-queue application, keeps at most one connection as
// the client, reassembles the client's frames and hands them to the core's event handler, and
// sends the core's frames to the client. The library keeps one behind its exports; tests may
// make their own.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "agentserver/agent_config.h"
#include "agentserver/agent_session.h"
#include "agentserver/rookery.h"

namespace xvc::agentserver {

class AgentServer final : private SessionOwner {
public:
  AgentServer();
  ~AgentServer();  // stops the server
  AgentServer(const AgentServer&) = delete;
  AgentServer& operator=(const AgentServer&) = delete;

  // Reads CTI.ini of the application directory, starts the server unless it runs already,
  // then registers handler and user value. True when this call started the server. From
  // the handler it only registers.
  bool Start(int32_t userValue, CTINetEventHandler handler);
  // Closes the listening socket and every connection without reporting them, and waits for
  // the server's threads to end. Does nothing when not started or when called on one of the
  // server's own threads (from the handler), which could never end while it waits.
  void Stop();
  // Hands the frame to the client's connection; false when there is no client.
  bool Send(std::vector<uint8_t> frame);
  // Whether a client is connected now; lets a sender that runs for every idle trunk on every
  // pass skip building a frame nobody would receive.
  bool HasClient() const { return m_hasClient.load(std::memory_order_acquire); }

private:
  struct Runtime;
  struct Connection {
    std::optional<uint32_t> peer;
    std::shared_ptr<AgentSession> session;
  };

  std::unique_ptr<Runtime> OpenRuntime(const AgentNetConfig& config);
  void DoAccept(Runtime& runtime);
  void OnAccept(Runtime& runtime, std::error_code ec, asio::ip::tcp::socket socket);
  bool OnConnection(const std::shared_ptr<AgentSession>& session);
  void Dispatch(const std::shared_ptr<AgentSession>& session, const Frame& frame);

  void OnSessionData(const std::shared_ptr<AgentSession>& session,
                     std::span<const uint8_t> bytes) override;
  void OnSessionClosed(const std::shared_ptr<AgentSession>& session) override;

  std::mutex m_startLock;  // one Start or Stop at a time

  // Held shared by a send for as long as it touches the runtime; Stop takes it alone to take
  // the runtime away.
  std::shared_mutex m_runLock;
  std::unique_ptr<Runtime> m_runtime;

  // Every accepted socket still open, the refused ones included until they are closed.
  std::mutex m_listLock;
  std::vector<Connection> m_connections;

  // The client record, the handler and the settings of the running server. Held only to look
  // at or change them: never while the handler runs or a send is started, since the core
  // calls the senders while holding the lock its handler takes.
  std::mutex m_clientLock;
  std::shared_ptr<AgentSession> m_client;
  std::atomic<bool> m_hasClient{false};  // m_client is set; written with m_client
  CTINetEventHandler m_handler = nullptr;
  int32_t m_userValue = 0;
  AgentNetConfig m_config;
};

}  // namespace xvc::agentserver
