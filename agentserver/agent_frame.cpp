#include "agentserver/agent_frame.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace xvc::agentserver {
namespace {

// Payload length of every type, indexed by type; index 0 is no type.
constexpr std::array<int32_t, kLastType + 1> kPayloadLengths = {
    -1,                      // -
    40, 45, 70, 104,         // 1-4
    28, 5, 5, 4, 4,          // 5-9
    8, 8, 4, 4, 4,           // 10-14
    24, 24, 24, 24, 24,      // 15-19
    32, 32, 42,              // 20-22
};
static_assert(kPayloadLengths[kNeedUser] == int32_t(kMaxPayload));
static_assert(kNeedUserTrunkOffset + 4 == kMaxPayload);

// How many bytes of `text` fit in `room` without splitting a two-byte GBK character: a
// cut character would reach the queue as a stray lead byte before the NUL.
size_t WholeCharactersWithin(std::string_view text, size_t room) {
  size_t used = 0;
  while (used < text.size()) {
    const bool doubleByte = uint8_t(text[used]) >= 0x81 && used + 1 < text.size();
    const size_t next = used + (doubleByte ? 2 : 1);
    if (next > room) break;
    used = next;
  }
  return used;
}

std::vector<uint8_t> TrunkFrame(uint8_t type, int32_t trunk) {
  std::array<uint8_t, 4> payload{};
  WriteInt32(payload.data(), trunk);
  return BuildFrame(type, payload);
}

}  // namespace

std::optional<int32_t> FixedPayloadLength(int type) {
  if (type < kFirstType || type > kLastType) return std::nullopt;
  return kPayloadLengths[size_t(type)];
}

int32_t ReadInt32(const uint8_t* bytes) {
  return int32_t(uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                 uint32_t(bytes[3]) << 24);
}

void WriteInt32(uint8_t* bytes, int32_t value) {
  const uint32_t v = uint32_t(value);
  for (int i = 0; i < 4; ++i) bytes[i] = uint8_t(v >> (8 * i));
}

std::vector<uint8_t> BuildFrame(uint8_t type, std::span<const uint8_t> payload) {
  std::vector<uint8_t> frame(kHeaderSize + payload.size());
  std::copy(kTag.begin(), kTag.end(), frame.begin());
  frame[5] = type;
  WriteInt32(frame.data() + 6, int32_t(payload.size()));
  std::copy(payload.begin(), payload.end(), frame.begin() + kHeaderSize);
  return frame;
}

std::vector<uint8_t> NeedUserFrame(int32_t trunk, const std::array<const char*, 5>& texts) {
  std::array<uint8_t, kMaxPayload> payload{};
  for (size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == nullptr) continue;
    const std::string_view text(texts[i]);
    const TextField field = kNeedUserTexts[i];
    const size_t length = WholeCharactersWithin(text, field.width - 1);
    std::memcpy(payload.data() + field.offset, text.data(), length);
  }
  WriteInt32(payload.data() + kNeedUserTrunkOffset, trunk);
  return BuildFrame(kNeedUser, payload);
}

std::vector<uint8_t> WillTurnUserFrame(int32_t trunk, int32_t value) {
  std::array<uint8_t, 5> payload{};
  WriteInt32(payload.data(), trunk);
  payload[4] = uint8_t(uint32_t(value));
  return BuildFrame(kWillTurnUser, payload);
}

std::vector<uint8_t> DownUserFrame(int32_t trunk) { return TrunkFrame(kDownUser, trunk); }

std::vector<uint8_t> ToUserOkFrame(int32_t trunk) { return TrunkFrame(kToUserOk, trunk); }

std::optional<AgentEvent> EventForFrame(const Frame& frame) {
  switch (frame.type) {
    case kUserAssigned:
    case kRingUser:
    case kTransferAbandoned:
    case kEndCall:
    case kOtherUser:
    case kOtherUserAlt:
    case kAgentCommand:
      return AgentEvent{frame.type, frame.payload.data(), frame.length};
    case kAgentLost: {
      const int32_t trunk = ReadInt32(frame.payload.data());
      // The argument 12345 tells the core that every trunk is lost; a message about one trunk
      // must not be able to say that while the client stays connected.
      if (trunk == kAllTrunks) return std::nullopt;
      return AgentEvent{kEventAgentLost, nullptr, trunk};
    }
    default:
      return std::nullopt;  // accepted and ignored
  }
}

}  // namespace xvc::agentserver
