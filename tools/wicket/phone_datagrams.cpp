/*
 * Translates between phone requests and the driver's byte layout. The encoders put a shared
 * nine-byte header before their payload, and the decoder accepts bytes only when the length in
 * that header matches what arrived.
 */
#include "tools/wicket/phone_datagrams.h"

namespace wicket {

namespace {

// One type byte, four for the phone and four for the length; an acknowledgement adds a four-byte
// type and a result byte, making 14.
constexpr size_t kHeader = 9;
constexpr size_t kAckLength = 14;

void PutLe32(std::string& out, int32_t value) {
  const uint32_t v = uint32_t(value);
  for (int shift = 0; shift < 32; shift += 8) out += char(uint8_t(v >> shift));
}
// Each char goes through uint8_t first, since a signed char such as 0xFF would otherwise spread
// ones over the higher bytes.
int32_t Le32(const std::string& s, size_t at) {
  return int32_t(uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
                 uint32_t(uint8_t(s[at + 3])) << 24);
}
std::string Header(uint8_t type, int32_t phone, int32_t length) {
  std::string out(1, char(type));
  PutLe32(out, phone);
  PutLe32(out, length);
  return out;
}

}  // namespace

std::string EncodeCall(int32_t phone, int32_t called) {
  std::string out = Header(kCall, phone, 8);
  PutLe32(out, called);
  PutLe32(out, phone);
  return out;
}

std::string EncodeHangUp(int32_t phone) { return Header(kHangUp, phone, 0); }

// The payload is always 14 bytes: \"5\" gives a count of 1, the key and nine zeros.
std::string EncodeKeys(int32_t phone, const std::string& keys) {
  std::string room = keys.substr(0, kMaxKeysPerDatagram);
  const int32_t count = int32_t(room.size());
  room.resize(kMaxKeysPerDatagram, '\0');
  std::string out = Header(kKeys, phone, int32_t(4 + kMaxKeysPerDatagram));
  PutLe32(out, count);
  return out + room;
}

std::string EncodeAck(int32_t phone, uint8_t acknowledgedType, uint8_t result) {
  std::string out = Header(kAck, phone, 5);
  PutLe32(out, acknowledgedType);
  return out + char(result);
}

std::optional<DriverDatagram> DecodeDriverDatagram(const std::string& bytes) {
  if (bytes.size() < kHeader) return std::nullopt;
  const int32_t length = Le32(bytes, 5);
  // The sign is tested first, because a negative length would become a huge size_t.
  if (length < 0 || size_t(length) + kHeader != bytes.size()) return std::nullopt;
  DriverDatagram d;
  d.type = uint8_t(bytes[0]);
  d.phone = Le32(bytes, 1);
  if (d.type == kHangUp) return d;
  if (d.type != kAck || bytes.size() != kAckLength) return std::nullopt;
  d.answeredType = uint8_t(Le32(bytes, 9));
  d.result = uint8_t(bytes[13]);
  return d;
}

}  // namespace wicket
