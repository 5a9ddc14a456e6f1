// Threads: the accept thread runs its own io_context whose only work is the accept chain; it
// reads the peer's address, lists the connection, decides whether it becomes the client and,
// if so, calls the handler with -123 before the first receive is posted. The sockets live on
// a second io_context run by 2 × processors + 2 worker threads; each session's receives,
// sends and close run on its own strand there, so the client's frames and its loss reach the
// handler one at a time and in order. Senders run on the caller's thread: they look up the
// client and queue a copy of the frame on its session, which the workers write out.
//
// Order of the reports of one client: -123, then its frames, then -1/12345. The client record
// is dropped only after -1/12345 has been handled, so the next client's -123 cannot overtake
// it. A protocol error drops the record first and closes the socket, so the core hears nothing
// of that loss.
#include "agentserver/agent_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "agentserver/net_log.h"
#include "platform/app_dir.h"

namespace xvc::agentserver {

using asio::ip::tcp;

namespace {

constexpr int kListenBacklog = 5;
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

// True on the server's own threads, where Stop must not wait for them.
thread_local bool t_onServerThread = false;

int WorkerCount() {
  const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  return int(2 * processors + 2);
}

void RunServerThread(asio::io_context& io) {
  t_onServerThread = true;
  // An exception from one handler (memory exhausted) must not take the process down; the
  // context keeps its remaining work and run() carries on with it.
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
    }
  }
}

// The start requires the host's own name to resolve to an IPv4 address: a machine without
// one has no working IPv4 setup for the queue to reach, and the log says so at once.
bool LocalHostResolves() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) {
    LogStartFailure(StartFailure::kHostName, errno);
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(name, nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    LogStartFailure(StartFailure::kHostAddress, rc);
    return false;
  }
  freeaddrinfo(found);
  return true;
}

// A queue that vanishes without closing must be noticed quickly: probes start after the
// shortest idle time and follow at the shortest interval the system allows (one second), and
// ten unanswered probes end the connection. Failing to set them leaves the system's values.
void EnableKeepAlive(tcp::socket& socket) {
  std::error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int fd = socket.native_handle();
  const int idleSeconds = 1, intervalSeconds = 1, probes = 10;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

}  // namespace

struct AgentServer::Runtime {
  asio::io_context workerIo;
  asio::io_context acceptIo;
  asio::executor_work_guard<asio::io_context::executor_type> workerWork{workerIo.get_executor()};
  tcp::acceptor acceptor{acceptIo};
  asio::steady_timer acceptRetry{acceptIo};
  std::vector<std::thread> workers;
  std::thread acceptThread;

  // Ends what was started; the accept chain is stopped on its own thread when that runs.
  void Halt() {
    asio::post(acceptIo, [this] {
      std::error_code ignored;
      acceptor.close(ignored);
      acceptRetry.cancel();
    });
    if (acceptThread.joinable()) acceptThread.join();
    workerWork.reset();
    for (std::thread& worker : workers) worker.join();
    workers.clear();
  }
};

AgentServer::AgentServer() {
  // asio's error categories are built on first use and destroyed at exit in reverse order;
  // building them now lets a server that is itself a static object still tell a deliberate
  // stop from an error while it stops.
  asio::system_category();
  asio::error::get_misc_category();
  asio::error::get_netdb_category();
  asio::error::get_addrinfo_category();
}

AgentServer::~AgentServer() { Stop(); }

bool AgentServer::Start(int32_t userValue, CTINetEventHandler handler) {
  const AgentNetConfig config = ReadAgentNetConfig(ApplicationDirectory() + "CTI.ini");
  bool started = false;
  // A handler runs only while the server runs, so from there a start can only register; and
  // it must not wait for a Stop that is waiting for this very thread.
  if (!t_onServerThread) {
    std::lock_guard start(m_startLock);
    std::unique_lock run(m_runLock);
    if (!m_runtime) {
      {
        std::lock_guard client(m_clientLock);
        m_config = config;  // before the first accept reads it
      }
      m_runtime = OpenRuntime(config);
      started = m_runtime != nullptr;
    }
  }
  std::lock_guard client(m_clientLock);
  m_handler = handler;
  m_userValue = userValue;
  return started;
}

std::unique_ptr<AgentServer::Runtime> AgentServer::OpenRuntime(const AgentNetConfig& config) {
  if (!LocalHostResolves()) return nullptr;

  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>();
  } catch (const std::system_error& e) {
    LogStartFailure(StartFailure::kCompletionPort, e.code().value());
    return nullptr;
  }

  std::error_code ec;
  runtime->acceptor.open(tcp::v4(), ec);
  if (ec) {
    LogStartFailure(StartFailure::kCreateSocket, ec.value());
    return nullptr;
  }
  // Connections of an earlier run still winding down must not keep the port from a restart.
  runtime->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  // A port beyond 16 bits would otherwise be cut to a different port than the one configured.
  if (config.port < 0 || config.port > 65535) {
    LogStartFailure(StartFailure::kBind, EINVAL);
    return nullptr;
  }
  const std::optional<uint32_t> address = ListenAddress(config);
  if (!address) {
    LogBadListenAddress(config.listenAddress);
    return nullptr;
  }
  if (config.queueAddress.empty() && !config.listenAddress.empty() && config.listenAddress != "127.0.0.1")
    LogListenAddressUnused(config.listenAddress);
  runtime->acceptor.bind(tcp::endpoint(asio::ip::address_v4(*address), uint16_t(config.port)), ec);
  if (ec) {
    LogStartFailure(StartFailure::kBind, ec.value());
    return nullptr;
  }
  runtime->acceptor.listen(kListenBacklog, ec);
  if (ec) {
    LogStartFailure(StartFailure::kListen, ec.value());
    return nullptr;
  }

  try {
    for (int i = WorkerCount(); i > 0; --i) {
      runtime->workers.emplace_back(RunServerThread, std::ref(runtime->workerIo));
    }
  } catch (const std::system_error& e) {
    LogStartFailure(StartFailure::kWorkerThread, e.code().value());
    runtime->Halt();
    return nullptr;
  }
  DoAccept(*runtime);
  try {
    runtime->acceptThread = std::thread(RunServerThread, std::ref(runtime->acceptIo));
  } catch (const std::system_error& e) {
    LogStartFailure(StartFailure::kListenThread, e.code().value());
    runtime->Halt();
    return nullptr;
  }
  return runtime;
}

void AgentServer::Stop() {
  if (t_onServerThread) return;
  std::lock_guard start(m_startLock);
  Runtime* running = nullptr;
  {
    std::shared_lock run(m_runLock);
    running = m_runtime.get();
  }
  if (running == nullptr) return;

  // No new connection from here on; then no send and no handler call; then every socket
  // closes, unlisted, so none is reported.
  asio::post(running->acceptIo, [running] {
    std::error_code ignored;
    running->acceptor.close(ignored);
    running->acceptRetry.cancel();
  });
  if (running->acceptThread.joinable()) running->acceptThread.join();

  std::unique_ptr<Runtime> runtime;
  {
    std::unique_lock run(m_runLock);
    runtime = std::move(m_runtime);
  }
  {
    std::lock_guard client(m_clientLock);
    m_client.reset();
    m_hasClient = false;
  }
  std::vector<Connection> connections;
  {
    std::lock_guard list(m_listLock);
    connections.swap(m_connections);
  }
  for (const Connection& connection : connections) connection.session->Close();
  connections.clear();  // what is still pending holds its session until the workers finish
  runtime->Halt();
}

bool AgentServer::Send(std::vector<uint8_t> frame) {
  std::shared_lock run(m_runLock);
  std::shared_ptr<AgentSession> client;
  {
    std::lock_guard lock(m_clientLock);
    client = m_client;
  }
  if (!client || !m_runtime || frame.empty()) return false;
  return client->Send(std::move(frame));
}

void AgentServer::DoAccept(Runtime& runtime) {
  runtime.acceptor.async_accept(runtime.workerIo,
                                [this, &runtime](std::error_code ec, tcp::socket socket) {
                                  OnAccept(runtime, ec, std::move(socket));
                                });
}

void AgentServer::OnAccept(Runtime& runtime, std::error_code ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted || !runtime.acceptor.is_open()) return;
  if (ec) {
    // Out of descriptors or memory: try again shortly instead of spinning on the failure.
    runtime.acceptRetry.expires_after(kAcceptRetryDelay);
    runtime.acceptRetry.async_wait([this, &runtime](std::error_code waited) {
      if (!waited) DoAccept(runtime);
    });
    return;
  }

  std::optional<uint32_t> peer;
  std::error_code peerError;
  const tcp::endpoint remote = socket.remote_endpoint(peerError);
  if (peerError) {
    LogPeerNameFailure(peerError.value());
  } else if (remote.address().is_v4()) {
    peer = remote.address().to_v4().to_uint();
  }
  EnableKeepAlive(socket);

  SessionOwner& owner = *this;
  auto session = std::make_shared<AgentSession>(std::move(socket), peer, owner, m_config.sendLimitBytes);
  {
    std::lock_guard list(m_listLock);
    m_connections.push_back({peer, session});
  }
  const bool isClient = OnConnection(session);
  LogConnected(DottedAddress(peer), session->Handle());
  if (isClient) {
    session->Start();
  } else {
    session->Close();
  }
  DoAccept(runtime);
}

bool AgentServer::OnConnection(const std::shared_ptr<AgentSession>& session) {
  CTINetEventHandler handler = nullptr;
  int32_t userValue = 0;
  {
    std::lock_guard lock(m_clientLock);
    if (m_client || !AdmitsPeer(m_config, session->Peer())) {
      session->Refuse();
      return false;
    }
    m_client = session;
    m_hasClient = true;
    handler = m_handler;
    userValue = m_userValue;
  }
  if (handler) handler(userValue, kEventClientAccepted, nullptr, 0);
  return true;
}

void AgentServer::OnSessionData(const std::shared_ptr<AgentSession>& session,
                                std::span<const uint8_t> bytes) {
  {
    std::lock_guard lock(m_clientLock);
    if (m_client != session) return;  // only the client is read; anyone else is being closed
  }
  // One list per thread, reused, so a busy client costs no allocation per receive. Sessions
  // of one thread never interleave here: the handler cannot feed the reassembler.
  thread_local std::vector<Frame> frames;
  frames.clear();
  const auto verdict = session->Reassembly().Feed(bytes, frames);
  for (const Frame& frame : frames) Dispatch(session, frame);
  if (verdict == FrameReassembler::Verdict::kProtocolError) {
    {
      std::lock_guard lock(m_clientLock);
      if (m_client == session) {
        m_client.reset();
        m_hasClient = false;
      }
    }
    session->Close();
  }
}

void AgentServer::Dispatch(const std::shared_ptr<AgentSession>& session, const Frame& frame) {
  const std::optional<AgentEvent> event = EventForFrame(frame);
  if (!event) return;
  CTINetEventHandler handler = nullptr;
  int32_t userValue = 0;
  {
    std::lock_guard lock(m_clientLock);
    if (m_client != session || m_handler == nullptr) return;
    handler = m_handler;
    userValue = m_userValue;
  }
  handler(userValue, event->code, event->payload, event->argument);
}

void AgentServer::OnSessionClosed(const std::shared_ptr<AgentSession>& session) {
  {
    std::lock_guard list(m_listLock);
    auto listed = std::find_if(m_connections.begin(), m_connections.end(),
                               [&](const Connection& c) { return c.session == session; });
    if (listed == m_connections.end()) return;  // reported already, or the server is stopping
    m_connections.erase(listed);
  }
  CTINetEventHandler handler = nullptr;
  int32_t userValue = 0;
  bool wasClient = false;
  {
    std::lock_guard lock(m_clientLock);
    wasClient = m_client == session;
    handler = m_handler;
    userValue = m_userValue;
  }
  if (wasClient) {
    if (handler) handler(userValue, kEventAgentLost, nullptr, kAllTrunks);
    std::lock_guard lock(m_clientLock);
    if (m_client == session) {
      m_client.reset();
      m_hasClient = false;
    }
  }
  // Written last, so the line marks a connection whose loss the core has already heard of.
  LogDisconnected(DottedAddress(session->Peer()), session->Handle());
}

}  // namespace xvc::agentserver
