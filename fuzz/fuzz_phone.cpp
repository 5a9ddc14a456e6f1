// Arbitrary bytes as virtual-telephone datagrams: the sound-card driver's signalling handler
// must answer or drop them, never read past them, and keep its channel records consistent.
// The input is cut into datagrams at the bytes the fuzzer chooses, so sequences (a call, then
// keys, then a hang-up) are explored as well as single datagrams.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "drivers/sound_device/phone_signalling.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<gavotte::ChannelRecord> channels(1);
  gavotte::PhoneMap phones;
  size_t pos = 0;
  while (pos < size) {
    const size_t length = std::min<size_t>(data[pos] % 32, size - pos - 1);
    const uint8_t* datagram = data + pos + 1;
    auto reply = gavotte::HandleDatagram(channels, phones, datagram, length,
                                         gavotte::PhoneAddress{0x7f000001, uint16_t(4000 + pos)});
    if (reply && reply->size() != 14) std::abort();
    for (const auto& c : channels)
      if (c.digitCount < 0 || c.digitCount > gavotte::kMaxDigits) std::abort();
    pos += 1 + length;
  }
  return 0;
}
