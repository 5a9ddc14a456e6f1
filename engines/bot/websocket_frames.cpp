/*
 * Turns a client's messages into WebSocket bytes and a server's bytes back into messages.
 * HandshakeAccepted recomputes the expected answer through AcceptFor, so it needs the same key
 * that went into HandshakeRequest. Received bytes then go to Feed in pieces of any size; it runs
 * ReadFrame until no whole frame is left or an error occurs, and finished messages queue up for
 * Next. After the first protocol error Feed ignores its input, but messages already queued can
 * still be taken.
 */
#include "engines/bot/websocket_frames.h"

#include <openssl/sha.h>

#include <cctype>

#include "drivers/sip/sdp_answer.h"  // Base64Encode

namespace botlink {
namespace {

// RFC 6455 fixes this text for both sides; with one character changed, no correct server's accept
// value would match.
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The value of header `name` (lower case) in `headers`, trimmed; empty when absent.
std::string Header(std::string_view headers, std::string_view name) {
  // The first matching line wins and a line without a colon is skipped. On the last line `end` is
  // the size of the text, so `at` steps past it and the loop stops.
  size_t at = 0;
  while (at < headers.size()) {
    size_t end = headers.find("\r\n", at);
    if (end == std::string_view::npos) end = headers.size();
    const std::string_view line = headers.substr(at, end - at);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && Lower(line.substr(0, colon)) == name) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      return std::string(value);
    }
    at = end + 2;
  }
  return "";
}

}  // namespace

std::string HandshakeRequest(std::string_view host, std::string_view path, std::string_view key) {
  return "GET " + std::string(path.empty() ? "/" : path) + " HTTP/1.1\r\nHost: " + std::string(host) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + std::string(key) +
         "\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

std::string AcceptFor(std::string_view key) {
  // The hash runs over the key's base64 text as sent, not over the bytes it encodes. The 20 digest
  // bytes become 28 base64 characters.
  const std::string joined = std::string(key) + std::string(kGuid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  return trellis::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

bool HandshakeAccepted(std::string_view response, std::string_view key, std::string* why) {
  const size_t lineEnd = response.find("\r\n");
  const std::string_view status = response.substr(0, lineEnd);
  if (status.rfind("HTTP/1.1 101", 0) != 0) {
    *why = "服务器拒绝了 WebSocket: " + std::string(status.substr(0, 80));
    return false;
  }
  const std::string_view headers = lineEnd == std::string_view::npos ? "" : response.substr(lineEnd + 2);
  // Connection may be a list such as "keep-alive, Upgrade", so it is searched, while Upgrade must
  // match whole. Case is ignored in both, but not in the accept value below, because base64
  // distinguishes case.
  if (Lower(Header(headers, "upgrade")) != "websocket" ||
      Lower(Header(headers, "connection")).find("upgrade") == std::string::npos) {
    *why = "服务器的回答不是 WebSocket 升级";
    return false;
  }
  if (Header(headers, "sec-websocket-accept") != AcceptFor(key)) {
    *why = "服务器的 Sec-WebSocket-Accept 不对";
    return false;
  }
  return true;
}

std::string EncodeFrame(Opcode opcode, std::string_view payload, const uint8_t mask[4]) {
  std::string out;
  out.reserve(payload.size() + 14);
  out += char(0x80 | uint8_t(opcode));
  const uint64_t n = payload.size();
  // The length takes the shortest of three forms: 5 bytes of text start 81 85, and 300 bytes start
  // 81 FE 01 2C, as 300 is 0x012C. The 14 reserved above is the largest header: 2 bytes, 8 of
  // length, 4 of mask.
  if (n < 126) {
    out += char(0x80 | n);
  } else if (n <= 0xFFFF) {
    out += char(0x80 | 126);
    out += char(n >> 8);
    out += char(n & 0xFF);
  } else {
    out += char(0x80 | 127);
    for (int i = 7; i >= 0; --i) out += char((n >> (8 * i)) & 0xFF);
  }
  out.append(reinterpret_cast<const char*>(mask), 4);
  for (size_t i = 0; i < payload.size(); ++i) out += char(uint8_t(payload[i]) ^ mask[i % 4]);
  return out;
}

void FrameReader::Feed(std::string_view bytes) {
  if (Failed()) return;
  m_buffer.append(bytes);
  while (!Failed() && ReadFrame()) {
  }
  // What has been read goes; the rest waits for more.
  if (m_at > 0) {
    m_buffer.erase(0, m_at);
    m_at = 0;
  }
}

std::optional<Message> FrameReader::Next() {
  if (m_ready.empty()) return std::nullopt;
  Message m = std::move(m_ready.front());
  m_ready.pop_front();
  return m;
}

// Takes one frame starting at m_at. False means either that more bytes are needed or that m_error
// is set; Failed tells them apart. An incomplete frame leaves m_at alone, so the next Feed parses
// its header again.
bool FrameReader::ReadFrame() {
  const size_t left = m_buffer.size() - m_at;
  if (left < 2) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(m_buffer.data() + m_at);
  const bool fin = p[0] & 0x80;
  const uint8_t opcode = p[0] & 0x0F;
  if (p[0] & 0x70) {
    m_error = "WebSocket 帧用了保留位";
    return false;
  }
  if (p[1] & 0x80) {
    m_error = "服务器的 WebSocket 帧不应加掩码";
    return false;
  }
  uint64_t length = p[1] & 0x7F;
  size_t header = 2;
  if (length == 126) {
    if (left < 4) return false;
    length = uint64_t(p[2]) << 8 | p[3];
    header = 4;
  } else if (length == 127) {
    if (left < 10) return false;
    length = 0;
    for (int i = 0; i < 8; ++i) length = length << 8 | p[2 + i];
    header = 10;
  }
  const bool control = opcode >= 8;
  if (opcode != 0 && opcode != 1 && opcode != 2 && opcode != 8 && opcode != 9 && opcode != 10) {
    m_error = "未知的 WebSocket 操作码 " + std::to_string(opcode);
    return false;
  }
  if (control && (!fin || length > 125)) {
    m_error = "WebSocket 控制帧被分片或过长";
    return false;
  }
  const size_t already = m_partial ? m_partial->payload.size() : 0;
  // Judged from the header, before the payload is waited for. Testing length by itself first also
  // keeps the sum from wrapping. With the default limit of 1048576, a fragment of 400000 after
  // 700000 held bytes is refused.
  if (length > m_max || (!control && already + length > m_max)) {
    m_error = "WebSocket 消息超过 " + std::to_string(m_max) + " 字节";
    return false;
  }
  if (left < header + length) return false;
  const std::string_view payload(m_buffer.data() + m_at + header, size_t(length));
  m_at += header + size_t(length);
  // m_partial is not touched here, so a ping between two fragments comes out of Next before the
  // message it interrupts.
  if (control) {
    m_ready.push_back({Opcode(opcode), std::string(payload)});
    return true;
  }
  if (opcode == 0) {
    if (!m_partial) {
      m_error = "WebSocket 续帧前没有开始帧";
      return false;
    }
    m_partial->payload.append(payload);
  } else {
    if (m_partial) {
      m_error = "WebSocket 消息还没结束又开始了新消息";
      return false;
    }
    m_partial = Message{Opcode(opcode), std::string(payload)};
  }
  if (fin) {
    m_ready.push_back(std::move(*m_partial));
    m_partial.reset();
  }
  return true;
}

}  // namespace botlink
