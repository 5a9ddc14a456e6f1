#pragma once
// The frames of the agent-queue protocol, the same in both directions: the tag "KJ*&(", a type
// byte (1 to 22), a signed 32-bit little-endian payload length and the payload. Every type has
// one fixed payload length. This file knows the layouts; it never touches a socket.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace xvc::agentserver {

inline constexpr std::array<uint8_t, 5> kTag = {'K', 'J', '*', '&', '('};
inline constexpr size_t kHeaderSize = 10;  // tag, type, length
inline constexpr int kFirstType = 1;
inline constexpr int kLastType = 22;
inline constexpr size_t kMaxPayload = 104;  // type 4, the longest

// Types the server sends.
inline constexpr uint8_t kNeedUser = 4;
inline constexpr uint8_t kWillTurnUser = 6;
inline constexpr uint8_t kDownUser = 8;
inline constexpr uint8_t kToUserOk = 14;
// Types of the client that the core hears of.
inline constexpr uint8_t kUserAssigned = 5;
inline constexpr uint8_t kRingUser = 7;
inline constexpr uint8_t kTransferAbandoned = 9;
inline constexpr uint8_t kEndCall = 12;
inline constexpr uint8_t kAgentLost = 13;
inline constexpr uint8_t kOtherUser = 20;
inline constexpr uint8_t kOtherUserAlt = 21;
inline constexpr uint8_t kAgentCommand = 22;

// Event codes of the core's handler that are not message types.
inline constexpr int32_t kEventClientAccepted = -123;
inline constexpr int32_t kEventAgentLost = -1;
inline constexpr int32_t kAllTrunks = 12345;  // argument of kEventAgentLost: the whole client

// Fields of the type-4 payload, in argument order of CTINeedUser.
struct TextField {
  size_t offset;
  size_t width;
};
inline constexpr std::array<TextField, 5> kNeedUserTexts = {
    TextField{0, 20}, TextField{20, 20}, TextField{40, 30}, TextField{70, 15}, TextField{85, 15}};
inline constexpr size_t kNeedUserTrunkOffset = 100;

// The fixed payload length of `type`, or nothing for a type outside 1..22.
std::optional<int32_t> FixedPayloadLength(int type);

// One complete frame taken off the stream. The byte after the payload is always zero, so a
// text field at the very end of a payload cannot be read past the copy.
struct Frame {
  uint8_t type = 0;
  int32_t length = 0;
  std::array<uint8_t, kMaxPayload + 1> payload{};

  std::span<const uint8_t> Payload() const { return {payload.data(), size_t(length)}; }
};

int32_t ReadInt32(const uint8_t* bytes);
void WriteInt32(uint8_t* bytes, int32_t value);

// The whole frame (tag, type, length, payload) as it goes on the wire.
std::vector<uint8_t> BuildFrame(uint8_t type, std::span<const uint8_t> payload);

// The four frames the core sends. Texts longer than their field are cut at the last whole
// GBK character that leaves room for the NUL; a null text is empty.
std::vector<uint8_t> NeedUserFrame(int32_t trunk, const std::array<const char*, 5>& texts);
std::vector<uint8_t> WillTurnUserFrame(int32_t trunk, int32_t value);
std::vector<uint8_t> DownUserFrame(int32_t trunk);
std::vector<uint8_t> ToUserOkFrame(int32_t trunk);

// What the core's handler is told about a frame from the client, if anything.
struct AgentEvent {
  int32_t code;
  const void* payload;  // points into the frame, or null
  int32_t argument;
};
std::optional<AgentEvent> EventForFrame(const Frame& frame);

}  // namespace xvc::agentserver
