#pragma once
// The virtual phone's side of the sound-card driver's datagrams (little-endian): a type byte
// (0 call, 1 hang-up, 2 keys, 3 acknowledgement), the phone's number, the payload length and
// the payload. The driver answers calls, hang-ups and keys with a 14-byte acknowledgement, and
// sends a hang-up of its own when it ends the call.
#include <cstdint>
#include <optional>
#include <string>

namespace wicket {

enum DatagramType : uint8_t { kCall = 0, kHangUp = 1, kKeys = 2, kAck = 3 };

inline constexpr size_t kMaxKeysPerDatagram = 10;

std::string EncodeCall(int32_t phone, int32_t called);
std::string EncodeHangUp(int32_t phone);
// At most kMaxKeysPerDatagram characters; the rest are cut off.
std::string EncodeKeys(int32_t phone, const std::string& keys);
std::string EncodeAck(int32_t phone, uint8_t acknowledgedType, uint8_t result);

// What the driver sent: its answer to one of our requests, or its own hang-up.
struct DriverDatagram {
  uint8_t type = 0;
  int32_t phone = 0;
  uint8_t answeredType = 0;  // acknowledgements only
  uint8_t result = 0;        // acknowledgements only: 1 done, 0 refused
};
// Nothing for bytes that are neither a 14-byte acknowledgement nor a hang-up.
std::optional<DriverDatagram> DecodeDriverDatagram(const std::string& bytes);

}  // namespace wicket
