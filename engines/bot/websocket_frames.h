#pragma once
// The WebSocket protocol (RFC 6455) as the voice-bot bridge speaks it, as a client: the opening
// handshake and its check, frames made (always masked, as a client's must be) and frames read
// from a byte stream. Plain code on bytes, without sockets, so that it is tested and fuzzed
// alone; whatever a server sends is bounded (a message larger than the limit is an error, not
// a buffer that grows).
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace botlink {

enum class Opcode : uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// The request line and headers of the opening handshake for `path` on `host` (host[:port]),
// with `key` (the base64 of 16 random bytes).
std::string HandshakeRequest(std::string_view host, std::string_view path, std::string_view key);
// What the server must answer in Sec-WebSocket-Accept for `key`.
std::string AcceptFor(std::string_view key);
// Whether `response` (the status line and headers, up to the blank line) accepts the
// handshake made with `key`: 101, Upgrade: websocket, Connection: upgrade, the right accept.
// Names the reason in `why` when it does not.
bool HandshakeAccepted(std::string_view response, std::string_view key, std::string* why);

// One frame of ours: FIN set, masked with `mask`.
std::string EncodeFrame(Opcode opcode, std::string_view payload, const uint8_t mask[4]);

struct Message {
  Opcode opcode = Opcode::kText;  // kText, kBinary, kClose, kPing or kPong
  std::string payload;
};

// Reads the server's frames as they come: whole messages (fragments joined), control frames
// between the fragments of another message. A protocol error (a masked frame, reserved bits,
// an unknown opcode, a control frame fragmented or longer than 125 bytes, a continuation
// without a start, a message beyond the limit) stops the reader for good.
class FrameReader {
public:
  explicit FrameReader(size_t maxMessage = 1 << 20) : m_max(maxMessage) {}
  void Feed(std::string_view bytes);
  // The next whole message, if one has come.
  std::optional<Message> Next();
  bool Failed() const { return !m_error.empty(); }
  const std::string& Error() const { return m_error; }

private:
  bool ReadFrame();
  std::string m_buffer;
  size_t m_at = 0;
  std::deque<Message> m_ready;
  std::optional<Message> m_partial;  // a data message whose last fragment has not come
  size_t m_max;
  std::string m_error;
};

}  // namespace botlink
