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

ChannelRecord* ChannelOf(std::vector<ChannelRecord>& channels, const PhoneTable& phones, int32_t phone) {
  const std::optional<int> index = phones.ChannelOf(phone);
  if (!index || *index < 0 || size_t(*index) >= channels.size()) return nullptr;
  return &channels[size_t(*index)];
}

// Whether a datagram about `channel` from `phone` at `from` must be ignored: the channel has
// a call up that is not this phone's, or that this phone made from another address or port.
// Only the phone that made a call may press keys in it or hang it up, or a stranger who can
// guess a number (or reach the port from another program) could steer or end the call.
bool Stray(const ChannelRecord* channel, int32_t phone, PhoneAddress from) {
  return channel != nullptr && channel->lineState == 1 && (channel->caller != phone || !(channel->phone == from));
}

bool Call(std::vector<ChannelRecord>& channels, PhoneTable& phones, int32_t phone, int32_t called,
          PhoneAddress from, bool takeNewCalls) {
  ChannelRecord* channel = ChannelOf(channels, phones, phone);
  if (!takeNewCalls) return channel != nullptr && channel->lineState == 1 && channel->caller == phone;
  if (channel == nullptr) {
    ChannelRecord* free = nullptr;
    for (ChannelRecord& c : channels) {
      if (c.lineState == 0) {
        free = &c;
        break;
      }
    }
    if (free == nullptr) return false;  // every channel busy
    const auto callUp = [&](int32_t p, int c) {
      return c >= 0 && size_t(c) < channels.size() && channels[size_t(c)].lineState == 1 &&
             channels[size_t(c)].caller == p;
    };
    if (!phones.Assign(phone, free->index, callUp)) return false;
    channel = free;
  }
  // The phone's own channel may carry another phone's call by now (that phone took it while
  // this one was on-hook): that call keeps its numbers, and this phone is refused.
  if (channel->lineState == 1 && channel->caller != phone) return false;
  phones.Touch(phone);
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

std::optional<std::string> HandleDatagram(std::vector<ChannelRecord>& channels, PhoneTable& phones,
                                          const uint8_t* data, size_t length, PhoneAddress from,
                                          bool takeNewCalls) {
  if (length < kHeader) return std::nullopt;
  const int32_t payload = Le32(data + 5);
  if (payload < 0 || size_t(payload) + kHeader != length) return std::nullopt;
  const uint8_t type = data[0];
  if (!LengthFits(type, length) || type == kAck) return std::nullopt;

  // The call datagram carries the phone's number twice; the copy in the payload is the one used.
  const int32_t phone = type == kCall ? Le32(data + 13) : Le32(data + 1);
  ChannelRecord* own = ChannelOf(channels, phones, phone);
  // Another phone calling while the channel is busy is not about this call: it is refused
  // below, with an answer, as it always was.
  const bool anotherPhoneCalls = type == kCall && own != nullptr && own->caller != phone;
  if (!anotherPhoneCalls && Stray(own, phone, from)) {
    phones.CountStray();
    return std::nullopt;
  }
  bool done = false;
  switch (type) {
    case kCall:
      done = Call(channels, phones, phone, Le32(data + 9), from, takeNewCalls);
      break;
    case kHangUp:
      if (own != nullptr) {
        own->lineState = 0;
        done = true;
      }
      break;
    case kKeys:
      done = Keys(own, Le32(data + 9), data + 13);
      break;
  }
  return EncodeReply(phone, type, done);
}

std::optional<int> PhoneTable::ChannelOf(int32_t phone) const {
  const auto it = m_entries.find(phone);
  if (it == m_entries.end()) return std::nullopt;
  return it->second.channel;
}

bool PhoneTable::Assign(int32_t phone, int channel, const CallUp& callUp) {
  if (m_entries.size() >= kMaxPhones && !m_entries.contains(phone)) {
    // A linear search: the table is small, and this runs only for a phone it has not seen.
    auto oldest = m_entries.end();
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
      if (callUp(it->first, it->second.channel)) continue;
      if (oldest == m_entries.end() || it->second.lastCall < oldest->second.lastCall) oldest = it;
    }
    if (oldest == m_entries.end()) return false;
    m_entries.erase(oldest);
  }
  m_entries[phone] = Entry{channel, ++m_calls};
  return true;
}

void PhoneTable::Touch(int32_t phone) {
  if (const auto it = m_entries.find(phone); it != m_entries.end()) it->second.lastCall = ++m_calls;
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
