// Ferry: the shipped voice-bot bridge. Every bridge of the process is served by one thread of
// its own that connects (plain TCP, or TLS that checks the bot's certificate and name), makes
// the WebSocket handshake and moves frames; the exports only queue and take, under a lock, and
// never wait for the network.
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drivers/sip/rtp_packet.h"
#include "drivers/sip/sdp_answer.h"
#include "engines/bot/bot_bridge.h"
#include "engines/bot/websocket_frames.h"
#include "platform/app_dir.h"
#include "platform/profile.h"

// The host looks the functions up by name in the loaded plug-in: C linkage keeps the names
// unmangled, and default visibility exports them even if the build hides other symbols.
#define FERRY_EXPORT extern "C" __attribute__((visibility("default")))

namespace botlink {
namespace {

using Clock = std::chrono::steady_clock;
// Counted from BotOpen, so the name lookup, the connection, TLS and the WebSocket handshake share
// these ten seconds.
constexpr auto kConnectLimit = std::chrono::seconds(10);
constexpr size_t kFrameSamples = 160;           // 20 ms at 8 kHz
// In bytes, frame headers included. A 16-bit frame takes 320 bytes plus 8 of header and mask, so
// about 3,196 frames fit, some 64 seconds of the caller's audio.
constexpr size_t kMaxQueuedOut = 1 << 20;       // a bot that does not read: the bridge fails
// Counts messages, not samples: 250 of them make five seconds when each carries 20 ms.
constexpr size_t kMaxAudioEvents = 5 * 50;      // five seconds of the bot's audio waiting

struct Url {
  bool tls = false;
  std::string host, port, path;
  bool alaw = false;  // the bot asked for A-law in the query; else 16-bit PCM
};

// Splits by hand what follows the scheme. For example bot:9000?codec=alaw gives host bot, port
// 9000 and path /?codec=alaw, with A-law on. Without a colon the port follows the scheme, 443 or
// 80; an empty host, or a colon with nothing after it, is refused.
bool ParseUrl(const std::string& text, Url* url) {
  std::string rest;
  if (text.rfind("ws://", 0) == 0) {
    rest = text.substr(5);
  } else if (text.rfind("wss://", 0) == 0) {
    rest = text.substr(6);
    url->tls = true;
  } else {
    return false;
  }
  const size_t slash = rest.find_first_of("/?");
  const std::string hostPort = rest.substr(0, slash);
  url->path = slash == std::string::npos ? "/" : rest.substr(slash);
  // A request line needs a path that begins with a slash, even when the URL goes straight from the
  // host to its query.
  if (url->path[0] == '?') url->path = "/" + url->path;
  const size_t colon = hostPort.rfind(':');
  url->host = hostPort.substr(0, colon);
  url->port = colon == std::string::npos ? (url->tls ? "443" : "80") : hostPort.substr(colon + 1);
  const size_t query = url->path.find('?');
  url->alaw = query != std::string::npos && url->path.find("codec=alaw", query) != std::string::npos;
  return !url->host.empty() && !url->port.empty();
}

// Inside this namespace the struct hides the enum of the same name from the bridge header; `kind`
// holds that enum's values.
struct Event {
  int32_t kind;
  std::string data;
};

// Shared by the exports and the hub's thread, and touched under the hub's lock. The stage only
// moves forward, skipping kTls for plain URLs, and kDone is final: the bridge then stays in the
// map only so that the host can still poll its events.
struct Bridge {
  enum class Stage { kStart, kConnecting, kTls, kHandshake, kOpen, kDone };
  int64_t id = 0;
  Url url;
  std::string startText;
  Stage stage = Stage::kStart;
  Clock::time_point started = Clock::now();
  int fd = -1;
  SSL* ssl = nullptr;
  std::string key;
  std::string handshake;  // the server's answer so far
  FrameReader reader;
  std::string out;        // framed bytes waiting to be sent (written by both sides, under the lock)
  std::string callerAudio;  // A-law not yet a whole frame
  std::deque<Event> events;
  // How many of `events` are audio: Take raises it and Poll lowers it, and the two must stay in
  // step or the cap on waiting audio drifts.
  size_t audioEvents = 0;
  bool closing = false;
  // The SSL object does not own the descriptor given to it by SSL_set_fd, so both are released
  // here, the SSL object first.
  ~Bridge() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) close(fd);
  }
};

// Masks come from the kernel's random source, a few kilobytes at a time: one system call for a
// thousand frames rather than one each (the exports run on the host's scheduling thread).
std::string Mask() {
  static thread_local uint8_t pool[4096];
  static thread_local size_t used = sizeof pool;
  if (used + 4 > sizeof pool) {
    if (getrandom(pool, sizeof pool, 0) != ssize_t(sizeof pool)) {
      for (size_t i = 0; i < sizeof pool; ++i) pool[i] = uint8_t(i * 151 + 7);
    }
    used = 0;
  }
  std::string mask(reinterpret_cast<const char*>(pool + used), 4);
  used += 4;
  return mask;
}

std::string Frame(Opcode opcode, std::string_view payload) {
  const std::string mask = Mask();
  return EncodeFrame(opcode, payload, reinterpret_cast<const uint8_t*>(mask.data()));
}

class Hub {
public:
  // Created on the first export call, and destroyed at process exit or unload, when the destructor
  // stops the thread.
  static Hub& Get() {
    static Hub hub;
    return hub;
  }

  // Even a URL that cannot be parsed gets a handle: the bridge is registered as already failed,
  // and the reason reaches the host through BotPoll like any later failure. Ids start at 1, which
  // leaves 0 for the export to report that no bridge was made.
  int64_t Open(const std::string& url, const std::string& start) {
    auto bridge = std::make_shared<Bridge>();
    std::lock_guard lock(m_lock);
    bridge->id = ++m_next;
    bridge->startText = start;
    if (!ParseUrl(url, &bridge->url)) Fail(*bridge, "地址应为 ws:// 或 wss://: " + url);
    m_bridges[bridge->id] = bridge;
    Start();
    Wake();
    return bridge->id;
  }

  // False means the bridge is unknown or over. Audio that arrives before the bot is connected is
  // dropped yet counts as accepted, so the host may feed audio from the start.
  bool SendAudio(int64_t id, const uint8_t* alaw, size_t length) {
    std::lock_guard lock(m_lock);
    Bridge* b = Find(id);
    if (!b || b->stage == Bridge::Stage::kDone) return false;
    if (b->stage != Bridge::Stage::kOpen) return true;  // said before the bot was there
    b->callerAudio.append(reinterpret_cast<const char*>(alaw), length);
    // Whole 20 ms frames go out and the rest waits: two calls with 100 bytes each give one frame
    // of 160 and leave 40.
    while (b->callerAudio.size() >= kFrameSamples) {
      const std::string_view frame(b->callerAudio.data(), kFrameSamples);
      if (b->url.alaw) {
        Queue(*b, Frame(Opcode::kBinary, frame));
      } else {
        std::string pcm(kFrameSamples * 2, '\0');
        for (size_t i = 0; i < kFrameSamples; ++i) {
          const uint16_t v = uint16_t(trellis::AlawToLinear(uint8_t(frame[i])));
          // Low byte first, whatever the machine's own order: 0x1234 goes out as 34 12.
          pcm[2 * i] = char(v & 0xFF);
          pcm[2 * i + 1] = char(v >> 8);
        }
        Queue(*b, Frame(Opcode::kBinary, pcm));
      }
      b->callerAudio.erase(0, kFrameSamples);
    }
    Wake();
    return true;
  }

  // Unlike audio, text before the connection is open is refused and not kept, so the caller learns
  // that it has to send it again.
  bool SendText(int64_t id, const std::string& json) {
    std::lock_guard lock(m_lock);
    Bridge* b = Find(id);
    if (!b || b->stage != Bridge::Stage::kOpen) return false;
    Queue(*b, Frame(Opcode::kText, json));
    Wake();
    return true;
  }

  // Takes one event per call. The event leaves the queue even if `size` is smaller than its data,
  // and the rest is then lost, so the buffer should hold the longest message expected. An unknown
  // handle reports a failure with length 0.
  int32_t Poll(int64_t id, uint8_t* buffer, int32_t size, int32_t* length) {
    std::lock_guard lock(m_lock);
    Bridge* b = Find(id);
    if (length) *length = 0;
    if (!b) return kFailed;
    if (b->events.empty()) return kNone;
    Event e = std::move(b->events.front());
    b->events.pop_front();
    if (e.kind == kAudio) --b->audioEvents;
    // A negative size counts as 0; converted directly to size_t it would become huge and defeat
    // the limit.
    const size_t n = std::min(e.data.size(), size_t(std::max(size, 0)));
    if (buffer && n > 0) std::memcpy(buffer, e.data.data(), n);
    if (length) *length = int32_t(n);
    return e.kind;
  }

  // An open bridge stays in the map until the thread has sent the close frame or the connection
  // has ended; at any earlier stage, or once done, there is nothing to say to the bot and it is
  // removed at once. Events not yet polled go with it.
  void Close(int64_t id) {
    std::lock_guard lock(m_lock);
    Bridge* b = Find(id);
    if (!b) return;
    if (b->stage == Bridge::Stage::kOpen) {
      Queue(*b, Frame(Opcode::kClose, std::string("\x03\xe8", 2)));  // 1000: done
      b->closing = true;  // the thread sends it and lets the bridge go
    } else {
      m_bridges.erase(id);
    }
    Wake();
  }

private:
  Hub() { m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }
  // The order matters: the flag is set before the wake-up so that the thread sees it, and the
  // bridges and the eventfd go only after the join, because the thread uses both.
  ~Hub() {
    m_stop = true;
    Wake();
    if (m_thread.joinable()) m_thread.join();
    m_bridges.clear();
    if (m_wake >= 0) close(m_wake);
  }
  // A TLS context for one bridge: the system's authorities and those of 信任证书 (read when the
  // bridge connects, so a changed setting counts from the next call on).
  static SSL_CTX* NewTlsContext() {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (!context) return nullptr;
    SSL_CTX_set_default_verify_paths(context);
    // Makes the TLS handshake itself fail when the certificate chain cannot be verified.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    const std::string ca = xvc::ReadProfileString(xvc::ApplicationDirectory() + "CTI.ini", "语音机器人", "信任证书", "");
    // Adds to the system's authorities loaded above and does not replace them.
    if (!ca.empty()) SSL_CTX_load_verify_locations(context, ca.c_str(), nullptr);
    return context;
  }
  // The caller holds the lock, so two first calls cannot start two threads, and the new thread
  // waits in Run until Open is finished.
  void Start() {
    if (!m_thread.joinable()) m_thread = std::thread([this] { Run(); });
  }
  // One wake-up until the thread has looked: a pass that feeds a hundred bridges makes one
  // system call, not a hundred.
  void Wake() {
    if (m_wakePending.exchange(true)) return;
    const uint64_t one = 1;
    if (write(m_wake, &one, sizeof one) < 0) {}
  }
  // The pointer is valid only while the lock is held; a Close from another thread may otherwise
  // free the bridge.
  Bridge* Find(int64_t id) {
    auto it = m_bridges.find(id);
    return it == m_bridges.end() ? nullptr : it->second.get();
  }
  // Going over the limit ends the whole bridge and does not just drop a frame, since a growing
  // backlog means the bot has stopped reading.
  void Queue(Bridge& b, std::string bytes) {
    if (b.out.size() + bytes.size() > kMaxQueuedOut) {
      Fail(b, "机器人不再读取");
      return;
    }
    b.out += bytes;
  }
  // The first ending wins: once a bridge is done, later errors are ignored, so the host sees a
  // single closing event. It is queued behind audio and text already received, which can still be
  // polled before it.
  void Fail(Bridge& b, const std::string& why) {
    if (b.stage == Bridge::Stage::kDone) return;
    b.stage = Bridge::Stage::kDone;
    b.events.push_back({kFailed, why});
  }
  void Closed(Bridge& b, const std::string& why) {
    if (b.stage == Bridge::Stage::kDone) return;
    b.stage = Bridge::Stage::kDone;
    b.events.push_back({kClosed, why});
  }

  // Plain or TLS bytes; -1 with errno EAGAIN when the socket is not ready, 0 at the end.
  ssize_t Receive(Bridge& b, char* buffer, size_t size) {
    if (!b.ssl) return recv(b.fd, buffer, size, 0);
    const int n = SSL_read(b.ssl, buffer, int(size));
    if (n > 0) return n;
    const int e = SSL_get_error(b.ssl, n);
    // TLS may need to write in order to read, and the other way round; both count as not ready,
    // and the next pass tries again.
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      errno = EAGAIN;
      return -1;
    }
    return e == SSL_ERROR_ZERO_RETURN ? 0 : -1;
  }
  ssize_t Transmit(Bridge& b, const char* data, size_t size) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE could
    // end the host process.
    if (!b.ssl) return send(b.fd, data, size, MSG_NOSIGNAL);
    const int n = SSL_write(b.ssl, data, int(size));
    if (n > 0) return n;
    const int e = SSL_get_error(b.ssl, n);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      errno = EAGAIN;
      return -1;
    }
    return -1;
  }

  // Called with the lock held and returns with it held, though it is let go during the lookup. A
  // Close can remove the bridge from the map in that gap, so the caller must hold its own
  // shared_ptr.
  void Connect(Bridge& b) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // The name is looked up here, on the bridge's thread: a slow resolver holds other bridges
    // for a moment, never the host.
    m_lock.unlock();
    const int status = getaddrinfo(b.url.host.c_str(), b.url.port.c_str(), &hints, &found);
    // Run's unique_lock does not know that the mutex was released, so it must be locked again
    // before any return.
    m_lock.lock();
    if (status != 0 || !found) {
      Fail(b, "找不到机器人 " + b.url.host);
      return;
    }
    b.fd = socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, found->ai_protocol);
    // A non-blocking connect normally reports EINPROGRESS, and the outcome is read later in Step.
    // errno is examined here, before freeaddrinfo has a chance to change it.
    const bool started = b.fd >= 0 && (connect(b.fd, found->ai_addr, found->ai_addrlen) == 0 || errno == EINPROGRESS);
    freeaddrinfo(found);
    if (!started) {
      Fail(b, "连不上机器人 " + b.url.host + ":" + b.url.port);
      return;
    }
    b.stage = Bridge::Stage::kConnecting;
  }

  void StartHandshake(Bridge& b) {
    std::string random(16, '\0');
    if (getrandom(random.data(), random.size(), 0) != ssize_t(random.size())) random = "xvc-bridge-nonce";
    b.key = trellis::Base64Encode(random);
    // The key is kept because the bot's answer is checked against it. The request goes ahead of
    // whatever is in `out`, since no frame may precede the handshake.
    b.out = HandshakeRequest(b.url.host + ":" + b.url.port, b.url.path, b.key) + b.out;
    b.stage = Bridge::Stage::kHandshake;
  }

  // Moves one bridge as far as it can go without waiting, falling through from stage to stage.
  // `revents` matters only while connecting; later stages try their reads and writes on every pass
  // and take EAGAIN to mean nothing to do yet.
  void Step(Bridge& b, short revents) {
    if (b.stage == Bridge::Stage::kStart) Connect(b);
    if (b.stage == Bridge::Stage::kConnecting) {
      if (!(revents & (POLLOUT | POLLERR | POLLHUP))) return;
      int error = 0;
      socklen_t length = sizeof error;
      // A finished connect also makes the socket writable when it failed; SO_ERROR tells the two
      // apart.
      if (getsockopt(b.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        Fail(b, "连不上机器人 " + b.url.host + ":" + b.url.port);
        return;
      }
      if (!b.url.tls) {
        StartHandshake(b);
      } else {
        SSL_CTX* context = NewTlsContext();
        b.ssl = context ? SSL_new(context) : nullptr;
        if (context) SSL_CTX_free(context);  // the connection holds its own reference
        if (!b.ssl) {
          Fail(b, "TLS 无法开始");
          return;
        }
        SSL_set_fd(b.ssl, b.fd);
        // Names the host in the TLS greeting, so that a server with several certificates can
        // choose the right one.
        SSL_set_tlsext_host_name(b.ssl, b.url.host.c_str());
        // Chain verification alone would accept a valid certificate issued for another host; this
        // ties it to the name in the URL.
        SSL_set1_host(b.ssl, b.url.host.c_str());
        b.stage = Bridge::Stage::kTls;
      }
    }
    if (b.stage == Bridge::Stage::kTls) {
      // Called again on each pass until it returns 1, continuing where the last call stopped.
      const int done = SSL_connect(b.ssl);
      if (done == 1) {
        StartHandshake(b);
      } else {
        const int e = SSL_get_error(b.ssl, done);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
          const long verified = SSL_get_verify_result(b.ssl);
          Fail(b, verified != X509_V_OK ? std::string("机器人的证书不可信: ") + X509_verify_cert_error_string(verified)
                                        : "与机器人的 TLS 失败");
        }
        return;
      }
    }
    // Write what waits, then read what came.
    while (!b.out.empty()) {
      const ssize_t n = Transmit(b, b.out.data(), b.out.size());
      if (n <= 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) Fail(b, "与机器人的连接断了");
        break;
      }
      // A write may take only part of the bytes; the rest stays at the front for the next round.
      b.out.erase(0, size_t(n));
    }
    if (b.stage == Bridge::Stage::kDone) return;
    char buffer[16384];
    // Reads until nothing is left, not just once per pass: TLS can hold decrypted bytes that poll
    // does not see on the socket.
    for (;;) {
      const ssize_t n = Receive(b, buffer, sizeof buffer);
      if (n == 0) {
        Closed(b, "机器人关闭了连接");
        return;
      }
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) Fail(b, "与机器人的连接断了");
        return;
      }
      if (b.stage == Bridge::Stage::kHandshake) {
        b.handshake.append(buffer, size_t(n));
        const size_t end = b.handshake.find("\r\n\r\n");
        // The answer may come in pieces, so they are collected up to the empty line that ends the
        // headers; without a limit a peer that never sends that line would grow the buffer.
        if (end == std::string::npos) {
          if (b.handshake.size() > 16384) Fail(b, "机器人的握手回答太长");
          continue;
        }
        std::string why;
        if (!HandshakeAccepted(b.handshake.substr(0, end), b.key, &why)) {
          Fail(b, why);
          return;
        }
        b.stage = Bridge::Stage::kOpen;
        // The bot may send frames right behind its answer. If the empty line is found at offset
        // 120, the frames begin at 124.
        b.reader.Feed(std::string_view(b.handshake).substr(end + 4));
        // Appended under the same lock that opens the stage, so no SendText or SendAudio can slip
        // in ahead of it. It goes out on the next pass, which asks for POLLOUT because `out` is no
        // longer empty.
        b.out += Frame(Opcode::kText, b.startText);
      } else {
        b.reader.Feed(std::string_view(buffer, size_t(n)));
      }
      while (auto m = b.reader.Next()) Take(b, *m);
      // Checked after the loop, so that complete messages ahead of a broken frame are still
      // delivered.
      if (b.reader.Failed()) {
        Fail(b, b.reader.Error());
        return;
      }
      if (b.stage == Bridge::Stage::kDone) return;
    }
  }

  void Take(Bridge& b, const Message& m) {
    switch (m.opcode) {
      case Opcode::kText:
        b.events.push_back({kText, m.payload});
        break;
      case Opcode::kBinary: {
        std::string alaw;
        if (b.url.alaw) {
          alaw = m.payload;
        } else {
          // Two bytes, low one first, make one sample: 34 12 is 0x1234, or 4660. An odd byte at
          // the end is ignored.
          for (size_t i = 0; i + 1 < m.payload.size(); i += 2)
            alaw += char(trellis::LinearToAlaw(int16_t(uint8_t(m.payload[i]) | uint8_t(m.payload[i + 1]) << 8)));
        }
        if (b.audioEvents >= kMaxAudioEvents) break;  // faster than it can be played: dropped
        b.events.push_back({kAudio, std::move(alaw)});
        ++b.audioEvents;
        break;
      }
      case Opcode::kPing:
        // A pong has to carry the ping's own payload back.
        b.out += Frame(Opcode::kPong, m.payload);
        break;
      case Opcode::kClose:
        b.out += Frame(Opcode::kClose, m.payload.substr(0, 2));
        // The first two bytes are the status code and the rest is the reason: 03 E8 followed by
        // "bye" reports "bye". A close without a reason gets the fixed text.
        Closed(b, m.payload.size() > 2 ? m.payload.substr(2) : "机器人结束了连接");
        break;
      default:
        break;
    }
  }

  // Holds the lock throughout, except while it waits in poll and while Connect looks up a name.
  // Everything read from the map before such a gap must be looked up again after it.
  void Run() {
    std::unique_lock lock(m_lock);
    while (!m_stop) {
      std::vector<pollfd> fds{{m_wake, POLLIN, 0}};
      // Runs parallel to `fds`; the 0 belongs to the eventfd and is no bridge's id.
      std::vector<int64_t> ids{0};
      for (auto& [id, b] : m_bridges) {
        // A finished bridge keeps its descriptor until it is closed, and polling an ended
        // connection would return at once every time.
        if (b->stage == Bridge::Stage::kDone) continue;
        if (b->stage != Bridge::Stage::kStart && Clock::now() - b->started > kConnectLimit &&
            b->stage != Bridge::Stage::kOpen) {
          Fail(*b, "机器人没有在 10 秒内接通");
          continue;
        }
        short want = POLLIN;
        // POLLOUT is asked for only when there is something to wait for; an idle socket is nearly
        // always writable and would make the loop spin. A bridge still at kStart has descriptor
        // -1, which poll skips.
        if (b->stage == Bridge::Stage::kConnecting || !b->out.empty()) want |= POLLOUT;
        fds.push_back({b->fd, want, 0});
        ids.push_back(id);
      }
      lock.unlock();
      // The 50 ms limit makes the connect deadline get checked even when no socket stirs.
      poll(fds.data(), fds.size(), 50);
      lock.lock();
      if (fds[0].revents & POLLIN) {
        uint64_t ignored = 0;
        if (read(m_wake, &ignored, sizeof ignored) < 0) {}
        // After the read: what was queued before is handled below, what comes after wakes again.
        m_wakePending = false;
      }
      // A bridge closed meanwhile stays alive while it is stepped (Connect lets the lock go).
      for (size_t i = 1; i < fds.size(); ++i) {
        // Looked up by id because the host may have closed the bridge during poll or during
        // another bridge's name lookup.
        auto it = m_bridges.find(ids[i]);
        if (it == m_bridges.end()) continue;
        std::shared_ptr<Bridge> held = it->second;
        Step(*held, fds[i].revents);
      }
      // Bridges opened since the descriptors were gathered. They are copied out first because
      // Connect lets the lock go, and the map may change while one is stepped.
      std::vector<std::shared_ptr<Bridge>> fresh;
      for (auto& [id, b] : m_bridges)
        if (b->stage == Bridge::Stage::kStart) fresh.push_back(b);
      for (auto& b : fresh) Step(*b, 0);
      // Closes that have gone out.
      for (auto it = m_bridges.begin(); it != m_bridges.end();) {
        Bridge& b = *it->second;
        // Done counts as well as sent: a connection that broke will never empty `out`, and the
        // bridge would otherwise stay forever.
        if (b.closing && (b.out.empty() || b.stage == Bridge::Stage::kDone)) {
          it = m_bridges.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  // Guards the map, the id counter and the contents of every bridge. The two atomics below can
  // also be used without it, as the destructor does.
  std::mutex m_lock;
  std::map<int64_t, std::shared_ptr<Bridge>> m_bridges;
  int64_t m_next = 0;
  int m_wake = -1;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_wakePending{false};
  std::thread m_thread;
};

}  // namespace
}  // namespace botlink

using botlink::Hub;

FERRY_EXPORT int64_t BotOpen(const char* url, const char* startJson) {
  try {
    // A null URL becomes an empty one, which fails to parse and so yields a handle whose first
    // event is the failure.
    return Hub::Get().Open(url ? url : "", startJson ? startJson : "{}");
  } catch (...) {
    return 0;
  }
}

FERRY_EXPORT int32_t BotSendAudio(int64_t bridge, const uint8_t* alaw, int32_t length) {
  try {
    // A null pointer is accepted together with length 0; a negative length is refused before it
    // could become a huge size_t.
    if (length < 0 || (length > 0 && !alaw)) return 0;
    return Hub::Get().SendAudio(bridge, alaw, size_t(length)) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

FERRY_EXPORT int32_t BotSendText(int64_t bridge, const char* json) {
  try {
    return Hub::Get().SendText(bridge, json ? json : "") ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

FERRY_EXPORT int32_t BotPoll(int64_t bridge, uint8_t* buffer, int32_t size, int32_t* length) {
  try {
    return Hub::Get().Poll(bridge, buffer, size, length);
  } catch (...) {
    return botlink::kFailed;
  }
}

FERRY_EXPORT void BotClose(int64_t bridge) {
  try {
    Hub::Get().Close(bridge);
  } catch (...) {
  }
}
