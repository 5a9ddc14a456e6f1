#pragma once
// Keys heard in the audio itself (DTMF tones), for callers whose equipment sends neither
// telephone events nor SIP INFO. One detector per channel, fed on the media thread.
#include <cstddef>
#include <cstdint>
#include <string>

namespace trellis {

class InbandKeys {
public:
  InbandKeys();
  ~InbandKeys();
  InbandKeys(const InbandKeys&) = delete;
  InbandKeys& operator=(const InbandKeys&) = delete;
  // Feeds A-law samples; appends the keys recognised in them to `keys`.
  void Feed(const uint8_t* alaw, size_t count, std::string* keys);
  void Reset();

  struct State;  // the tone detector's own state

private:
  State* m_state;
};

}  // namespace trellis
