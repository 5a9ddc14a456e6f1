// Arbitrary bytes as virtual-telephone datagrams: the sound-card driver's signalling handler
// must answer or drop them, never read past them, and keep its channel records consistent.
// The input is cut into datagrams at the bytes the fuzzer chooses, so sequences (a call, then
// keys, then a hang-up) are explored as well as single datagrams; a bit of each cut byte picks
// one of two senders, so a call's own phone and a stranger are both explored. The phone table
// must stay within its bound.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "drivers/sound_device/phone_signalling.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<gavotte::ChannelRecord> channels(1);
  gavotte::PhoneTable phones;
  size_t pos = 0;
  while (pos < size) {
    const size_t length = std::min<size_t>(data[pos] % 32, size - pos - 1);
    const uint8_t* datagram = data + pos + 1;
    auto reply = gavotte::HandleDatagram(channels, phones, datagram, length,
                                         gavotte::PhoneAddress{0x7f000001, uint16_t(4000 + (data[pos] >> 5 & 1))});
    if (reply && reply->size() != 14) std::abort();
    if (phones.Size() > gavotte::PhoneTable::kMaxPhones) std::abort();
    for (const auto& c : channels)
      if (c.digitCount < 0 || c.digitCount > gavotte::kMaxDigits) std::abort();
    pos += 1 + length;
  }
  return 0;
}
