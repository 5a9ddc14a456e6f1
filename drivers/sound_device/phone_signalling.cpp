#include "drivers/sound_device/phone_signalling.h"

#include <cstring>

namespace gavotte {

namespace {

constexpr size_t kHeader = 9;  // type, phone number, payload length
constexpr size_t kCallLength = 17;
constexpr size_t kKeysLength = 23;
constexpr size_t kAckLength = 14;

int32_t Le32(const uint8_t* p) {
  return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

void PutLe32(std::string& out, int32_t value) {
  const uint32_t v = uint32_t(value);
  for (int shift = 0; shift < 32; shift += 8) out += char(uint8_t(v >> shift));
}

// A fixed length for the types whose payload is read; hang-up accepts any payload.
bool LengthFits(uint8_t type, size_t length) {
  switch (type) {
    case kCall: return length == kCallLength;
    case kHangUp: return true;
    case kKeys: return length == kKeysLength;
    case kAck: return length == kAckLength;
    default: return false;
  }
}

ChannelRecord* ChannelOf(std::vector<ChannelRecord>& channels, const PhoneMap& phones, int32_t phone) {
  const auto it = phones.find(phone);
  if (it == phones.end() || it->second < 0 || size_t(it->second) >= channels.size()) return nullptr;
  return &channels[size_t(it->second)];
}

bool Call(std::vector<ChannelRecord>& channels, PhoneMap& phones, int32_t phone, int32_t called,
          PhoneAddress from) {
  ChannelRecord* channel = ChannelOf(channels, phones, phone);
  if (channel == nullptr) {
    for (ChannelRecord& c : channels) {
      if (c.lineState == 0) {
        channel = &c;
        phones[phone] = c.index;
        break;
      }
    }
  }
  if (channel == nullptr) return false;  // every channel busy
  // The phone's own channel may carry another phone's call by now (that phone took it while
  // this one was on-hook): that call keeps its numbers, and this phone is refused.
  if (channel->lineState == 1 && channel->caller != phone) return false;
  channel->caller = phone;
  channel->called = called;
  channel->lineState = 1;
  channel->phone = from;
  return true;
}

bool Keys(ChannelRecord* channel, int32_t count, const uint8_t* keys) {
  // A count beyond the datagram's room for characters cannot be honoured; it is refused and
  // the buffer stays as it was.
  if (channel == nullptr || count < 0 || count > kMaxKeysPerDatagram) return false;
  if (channel->lineState != 1) {
    channel->digitCount = 0;
    return true;
  }
  if (channel->digitCount + count > kMaxDigits) channel->digitCount = 0;
  std::memcpy(channel->digits + channel->digitCount, keys, size_t(count));
  channel->digitCount += count;
  return true;
}

}  // namespace

std::optional<std::string> HandleDatagram(std::vector<ChannelRecord>& channels, PhoneMap& phones,
                                          const uint8_t* data, size_t length, PhoneAddress from) {
  if (length < kHeader) return std::nullopt;
  const int32_t payload = Le32(data + 5);
  if (payload < 0 || size_t(payload) + kHeader != length) return std::nullopt;
  const uint8_t type = data[0];
  if (!LengthFits(type, length) || type == kAck) return std::nullopt;

  // The call datagram carries the phone's number twice; the copy in the payload is the one used.
  const int32_t phone = type == kCall ? Le32(data + 13) : Le32(data + 1);
  bool done = false;
  switch (type) {
    case kCall:
      done = Call(channels, phones, phone, Le32(data + 9), from);
      break;
    case kHangUp:
      if (ChannelRecord* channel = ChannelOf(channels, phones, phone)) {
        channel->lineState = 0;
        done = true;
      }
      break;
    case kKeys:
      done = Keys(ChannelOf(channels, phones, phone), Le32(data + 9), data + 13);
      break;
  }
  return EncodeReply(phone, type, done);
}

std::string EncodeReply(int32_t phone, uint8_t answeredType, bool done) {
  std::string out(1, char(kAck));
  PutLe32(out, phone);
  PutLe32(out, 5);
  PutLe32(out, answeredType);
  out += char(done ? 1 : 0);
  return out;
}

std::string EncodeHangUp(int32_t phone) {
  std::string out(1, char(kHangUp));
  PutLe32(out, phone);
  PutLe32(out, 0);
  return out;
}

}  // namespace gavotte
