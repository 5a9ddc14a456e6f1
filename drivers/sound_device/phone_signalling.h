#pragma once
// The virtual-phone signalling of the sound-card driver: the channel records, the phone table
// and the handler that turns one datagram into changes of those records and a reply. No
// socket here: the UDP endpoint feeds bytes in and sends back what the handler returns.
#include <cstddef>
#include <cstdint>
#include <functional>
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
  bool operator==(const PhoneAddress&) const = default;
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

// The phone table: a phone's number to the channel it was given on its first call, so a
// phone gets its channel back on later calls; and the count of datagrams ignored because
// they came about a call from somewhere other than the phone that made it.
//
// Bounded: anyone who reaches the port can send calls under ever new numbers, and an
// unbounded table would grow with each. 64 is far more phones than one machine runs against
// a driver of one trunk. When it is full, the entry least recently called from that has no
// call up is forgotten, so a flood of numbers cannot lock a real phone out: a forgotten
// phone just gets a free channel afresh. Only a table whose every entry has a call up (64
// channels busy, more than this driver has) refuses a new phone.
class PhoneTable {
public:
  static constexpr size_t kMaxPhones = 64;
  // Whether `phone` has a call up on `channel`; such an entry is never forgotten.
  using CallUp = std::function<bool(int32_t phone, int channel)>;

  std::optional<int> ChannelOf(int32_t phone) const;
  // Gives `phone` its `channel`, making room as described above. False when it cannot.
  bool Assign(int32_t phone, int channel, const CallUp& callUp);
  // Marks `phone` as called from just now.
  void Touch(int32_t phone);
  size_t Size() const { return m_entries.size(); }

  void CountStray() { ++m_strays; }
  uint64_t Strays() const { return m_strays; }

private:
  struct Entry {
    int channel;
    uint64_t lastCall;  // the value of m_calls when it last called
  };
  std::map<int32_t, Entry> m_entries;
  uint64_t m_calls = 0;
  uint64_t m_strays = 0;
};

// Handles one datagram from `from`. Returns the 14-byte reply to send back, or nothing when the
// datagram is dropped (wrong length, unknown type), is an acknowledgement, or is ignored: a
// call is its phone's, and a datagram about it (keys, hang-up, the call again) from any other
// address and port, or under another number, is counted as a stray and gets no answer.
// Without `takeNewCalls` (the host is not serving) a call datagram is refused as when every
// channel is busy, unless it repeats the phone's own call that is up already.
std::optional<std::string> HandleDatagram(std::vector<ChannelRecord>& channels, PhoneTable& phones,
                                          const uint8_t* data, size_t length, PhoneAddress from,
                                          bool takeNewCalls = true);

// The datagrams the driver itself writes.
std::string EncodeReply(int32_t phone, uint8_t answeredType, bool done);
std::string EncodeHangUp(int32_t phone);

}  // namespace gavotte
