#include "drivers/sip/rtp_packet.h"

#include <array>
#include <bit>
#include <string_view>

#include "drivers/sip/sip_text.h"

namespace trellis {
namespace {

uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void PutBe32(uint8_t* p, uint32_t v) {
  PutBe16(p, uint16_t(v >> 16));
  PutBe16(p + 2, uint16_t(v));
}

// RTCP shares the port when rtcp-mux is in use; its packet types 200-204 read as a marker bit
// over payload types 72-76, which RTP therefore never uses.
bool IsRtcpType(uint8_t payloadType) { return payloadType >= 72 && payloadType <= 76; }

// Where the payload starts after the CSRC list and the header extension; 0 when either runs
// past the end.
size_t PayloadStart(const uint8_t* data, size_t length) {
  size_t offset = kRtpHeaderBytes + size_t(data[0] & 0x0F) * 4;
  if (offset > length) return 0;
  if ((data[0] & 0x10) == 0) return offset;
  if (length - offset < 4) return 0;
  offset += 4 + size_t(Be16(data + offset + 2)) * 4;
  return offset > length ? 0 : offset;
}

// The G.711 codes are sign, 3-bit segment and 4-bit step. A-law inverts the even bits and
// counts a positive sign as 1; mu-law inverts every bit, so its 0xFF is +0 and 0x7F is -0.
constexpr uint8_t kAlawInvert = 0x55;
constexpr int kUlawBias = 0x84;
constexpr int kUlawClip = 0x7FFF - kUlawBias;

constexpr int16_t DecodeAlaw(uint8_t code) {
  code ^= kAlawInvert;
  const int segment = (code >> 4) & 7;
  int magnitude = (code & 0x0F) << 4;
  magnitude += segment == 0 ? 8 : 0x108;
  if (segment > 1) magnitude <<= segment - 1;
  return int16_t((code & 0x80) ? magnitude : -magnitude);
}

constexpr int16_t DecodeUlaw(uint8_t code) {
  code = uint8_t(~code);
  const int magnitude = (((code & 0x0F) << 3) + kUlawBias) << ((code >> 4) & 7);
  return int16_t((code & 0x80) ? kUlawBias - magnitude : magnitude - kUlawBias);
}

constexpr uint8_t EncodeAlaw(int16_t sample) {
  // A-law quantizes 13 bits; a negative sample takes its one's complement so that -1 lands in
  // the smallest negative step, as the encoder of the standard does.
  int value = sample >> 3;
  uint8_t mask = 0xD5;
  if (value < 0) {
    value = ~value;
    mask = kAlawInvert;
  }
  const int segment = value < 32 ? 0 : int(std::bit_width(unsigned(value))) - 5;
  const int step = (value >> (segment < 2 ? 1 : segment)) & 0x0F;
  return uint8_t((segment << 4 | step) ^ mask);
}

constexpr uint8_t EncodeUlaw(int16_t sample) {
  int magnitude = sample;
  uint8_t mask = 0xFF;
  if (magnitude < 0) {
    magnitude = -magnitude;
    mask = 0x7F;
  }
  // The bias puts the top set bit of every value at 7 or above, so the segment is its
  // position less 7; clipping keeps it below 8.
  magnitude = (magnitude > kUlawClip ? kUlawClip : magnitude) + kUlawBias;
  const int segment = int(std::bit_width(unsigned(magnitude))) - 8;
  const int step = (magnitude >> (segment + 3)) & 0x0F;
  return uint8_t((segment << 4 | step) ^ mask);
}

// Built at compile time: the bridge converts every sample of both legs.
constexpr std::array<uint8_t, 256> kAlawToUlaw = [] {
  std::array<uint8_t, 256> table{};
  for (size_t code = 0; code < 256; ++code) table[code] = EncodeUlaw(DecodeAlaw(uint8_t(code)));
  return table;
}();
constexpr std::array<uint8_t, 256> kUlawToAlaw = [] {
  std::array<uint8_t, 256> table{};
  for (size_t code = 0; code < 256; ++code) table[code] = EncodeAlaw(DecodeUlaw(uint8_t(code)));
  return table;
}();


// A key as a character ("5", "*", "b") or as its event number ("10" is '*'); 0 otherwise.
char KeyOfValue(std::string_view value) {
  if (value.size() == 1) {
    const char c = AsciiLowerChar(value[0]);
    if ((c >= '0' && c <= '9') || c == '*' || c == '#') return c;
    if (c >= 'a' && c <= 'd') return char(c - 'a' + 'A');
    return 0;
  }
  if (value.empty() || value.size() > 3) return 0;  // longer numbers name no key
  int number = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return 0;
    number = number * 10 + (c - '0');
  }
  return number <= 15 ? EventKey(uint8_t(number)) : 0;
}

// The value of the first "Signal=" line of a dtmf-relay body; other lines (Duration) are
// ignored.
char KeyOfRelayBody(std::string_view body) {
  while (!body.empty()) {
    const size_t end = body.find('\n');
    const std::string_view line = body.substr(0, end);
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    if (EqualsNoCase(Trim(line.substr(0, equals)), "signal")) {
      return KeyOfValue(Trim(line.substr(equals + 1)));
    }
  }
  return 0;
}

}  // namespace

std::optional<RtpHeader> ParseRtp(const uint8_t* data, size_t length) {
  if (data == nullptr || length < kRtpHeaderBytes || (data[0] >> 6) != 2) return std::nullopt;
  RtpHeader header;
  header.marker = (data[1] & 0x80) != 0;
  header.payloadType = data[1] & 0x7F;
  if (IsRtcpType(header.payloadType)) return std::nullopt;
  header.sequence = Be16(data + 2);
  header.timestamp = Be32(data + 4);
  header.ssrc = Be32(data + 8);
  header.payloadOffset = PayloadStart(data, length);
  if (header.payloadOffset == 0) return std::nullopt;
  header.payloadLength = length - header.payloadOffset;
  if (data[0] & 0x20) {
    // The last byte counts the padding, itself included, so it is at least 1 and lies
    // within what follows the headers.
    const size_t padding = data[length - 1];
    if (padding == 0 || padding > header.payloadLength) return std::nullopt;
    header.payloadLength -= padding;
  }
  return header;
}

size_t WriteRtpHeader(uint8_t* out, bool marker, uint8_t payloadType, uint16_t sequence,
                      uint32_t timestamp, uint32_t ssrc) {
  out[0] = 0x80;
  out[1] = uint8_t((marker ? 0x80 : 0) | (payloadType & 0x7F));
  PutBe16(out + 2, sequence);
  PutBe32(out + 4, timestamp);
  PutBe32(out + 8, ssrc);
  return kRtpHeaderBytes;
}

std::optional<TelephoneEvent> ParseTelephoneEvent(const uint8_t* payload, size_t length) {
  if (payload == nullptr || length < 4) return std::nullopt;
  TelephoneEvent event;
  event.event = payload[0];
  event.end = (payload[1] & 0x80) != 0;
  event.volume = payload[1] & 0x3F;  // 0x40 is reserved
  event.duration = Be16(payload + 2);
  return event;
}

char EventKey(uint8_t event) {
  if (event <= 9) return char('0' + event);
  if (event == 10) return '*';
  if (event == 11) return '#';
  if (event <= 15) return char('A' + event - 12);
  return 0;
}

char KeyEventFilter::Accept(uint32_t ssrc, uint32_t timestamp, const TelephoneEvent& event) {
  const char key = EventKey(event.event);
  if (key == 0) return 0;
  for (size_t i = 0; i < m_count; ++i) {
    if (m_seen[i].ssrc == ssrc && m_seen[i].timestamp == timestamp) return 0;
  }
  m_seen[m_next] = {ssrc, timestamp};
  m_next = (m_next + 1) % kMemory;
  if (m_count < kMemory) ++m_count;
  return key;
}

int16_t AlawToLinear(uint8_t code) { return DecodeAlaw(code); }
int16_t UlawToLinear(uint8_t code) { return DecodeUlaw(code); }
uint8_t LinearToAlaw(int16_t sample) { return EncodeAlaw(sample); }
uint8_t LinearToUlaw(int16_t sample) { return EncodeUlaw(sample); }
uint8_t AlawToUlaw(uint8_t code) { return kAlawToUlaw[code]; }
uint8_t UlawToAlaw(uint8_t code) { return kUlawToAlaw[code]; }

char ParseDtmfRelay(const char* body, size_t length, bool relayForm) {
  if (body == nullptr) return 0;
  const std::string_view text(body, length);
  return relayForm ? KeyOfRelayBody(text) : KeyOfValue(Trim(text));
}

}  // namespace trellis
