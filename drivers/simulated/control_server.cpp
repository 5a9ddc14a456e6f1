// Threads: one thread runs an asio io_context that owns the listener and every connection.
// Each connection reads a line, executes it against the exchange (which takes its own lock)
// and writes the reply before it reads the next line, so replies come back in the order of
// the commands. Stop closes everything on that thread, which then runs out of work and ends.
#include "drivers/simulated/control_server.h"

#include <list>
#include <string>
#include <thread>

#include <asio.hpp>

#include "drivers/simulated/control_protocol.h"

namespace simexchange {

using asio::ip::tcp;

namespace {
// A peer that sends a longer line is not speaking the protocol; its connection is closed.
constexpr size_t kMaxLine = 4096;
}  // namespace

struct ControlServer::Session : std::enable_shared_from_this<Session> {
  Session(tcp::socket s, Exchange& e) : socket(std::move(s)), exchange(e), input(kMaxLine) {}

  void DoRead() {
    asio::async_read_until(socket, input, '\n',
                           [self = shared_from_this()](std::error_code ec, size_t length) {
                             self->OnRead(ec, length);
                           });
  }

  void OnRead(std::error_code ec, size_t length) {
    if (ec) return;  // closed by the peer, too long a line, or Stop: the session ends
    std::string line(asio::buffers_begin(input.data()), asio::buffers_begin(input.data()) + length - 1);
    input.consume(length);
    reply = ExecuteControlLine(exchange, line) + "\n";
    asio::async_write(socket, asio::buffer(reply), [self = shared_from_this()](std::error_code ec, size_t) {
      if (!ec) self->DoRead();
    });
  }

  tcp::socket socket;
  Exchange& exchange;
  asio::streambuf input;
  std::string reply;
};

struct ControlServer::Service {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::list<std::weak_ptr<Session>> sessions;  // io thread only
  std::thread thread;
  uint16_t port = 0;

  void DoAccept(Exchange& exchange) {
    acceptor.async_accept([this, &exchange](std::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (!ec) {
        auto session = std::make_shared<Session>(std::move(socket), exchange);
        sessions.remove_if([](const std::weak_ptr<Session>& s) { return s.expired(); });
        sessions.push_back(session);
        session->DoRead();
      }
      DoAccept(exchange);
    });
  }

  void Close() {
    std::error_code ignored;
    acceptor.close(ignored);
    for (auto& weak : sessions) {
      if (auto session = weak.lock()) session->socket.close(ignored);
    }
  }
};

ControlServer::ControlServer(Exchange& exchange) : m_exchange(exchange) {
  // asio's error categories are built on first use and destroyed at exit in reverse order.
  // Building them now makes them outlive this server, which is a static object of the
  // driver, so its connections can still close cleanly while the process ends.
  asio::system_category();
  asio::error::get_misc_category();
  asio::error::get_netdb_category();
  asio::error::get_addrinfo_category();
}

ControlServer::~ControlServer() { Stop(); }

bool ControlServer::Start(uint16_t port) {
  if (m_service) return false;
  auto service = std::make_unique<Service>();
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  std::error_code ec;
  service->acceptor.open(endpoint.protocol(), ec);
  // A port given back by a card closed a moment ago is taken again at once.
  if (!ec) service->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) service->acceptor.bind(endpoint, ec);
  if (!ec) service->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return false;
  service->port = service->acceptor.local_endpoint(ec).port();
  service->DoAccept(m_exchange);
  try {
    Service* raw = service.get();
    service->thread = std::thread([raw] { raw->io.run(); });
  } catch (...) {
    return false;
  }
  m_service = std::move(service);
  return true;
}

void ControlServer::Stop() {
  if (!m_service) return;
  Service* service = m_service.get();
  asio::post(service->io, [service] { service->Close(); });
  if (service->thread.joinable()) service->thread.join();
  m_service.reset();
}

uint16_t ControlServer::Port() const { return m_service ? m_service->port : 0; }

}  // namespace simexchange
