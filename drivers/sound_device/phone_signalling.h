#pragma once
// The virtual-phone signalling of the sound-card driver: the channel records, the phone map
// and the handler that turns one datagram into changes of those records and a reply. No
// socket here: the UDP endpoint feeds bytes in and sends back what the handler returns.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace gavotte {

inline constexpr int kMaxDigits = 15;
inline constexpr int kMaxKeysPerDatagram = 10;  // the room the key datagram has for characters

enum DatagramType : uint8_t { kCall = 0, kHangUp = 1, kKeys = 2, kAck = 3 };

// Where a phone's datagrams came from, so that the driver can speak to it first (hang-up).
struct PhoneAddress {
  uint32_t ipv4 = 0;  // host byte order
  uint16_t port = 0;
  bool Known() const { return port != 0; }
};

struct ChannelRecord {
  int index = 0;
  uint8_t lineState = 0;  // 1 while the virtual phone has a call up on this channel
  int32_t called = 0;
  int32_t caller = 0;
  int digitCount = 0;
  char digits[kMaxDigits] = {};
  PhoneAddress phone;  // the address of the last call datagram on this channel
};

// The phone map: a phone's number to the channel it was given on its first call; entries are
// never removed, so a phone gets its channel back on every later call.
using PhoneMap = std::map<int32_t, int>;

// Handles one datagram from `from`. Returns the 14-byte reply to send back, or nothing when the
// datagram is dropped (wrong length, unknown type) or is an acknowledgement.
std::optional<std::string> HandleDatagram(std::vector<ChannelRecord>& channels, PhoneMap& phones,
                                          const uint8_t* data, size_t length, PhoneAddress from);

// The datagrams the driver itself writes.
std::string EncodeReply(int32_t phone, uint8_t answeredType, bool done);
std::string EncodeHangUp(int32_t phone);

}  // namespace gavotte
