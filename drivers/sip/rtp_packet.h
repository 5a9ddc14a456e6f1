#pragma once
// The parts of RTP that the SIP driver reads and writes itself, on its media thread: the fixed
// RTP header, RFC 4733 telephone events and G.711 sample conversion. Plain functions on bytes,
// no sockets, so every one is tested and fuzzed by feeding it packets.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace trellis {

inline constexpr size_t kRtpHeaderBytes = 12;
inline constexpr uint8_t kPayloadPcmu = 0;
inline constexpr uint8_t kPayloadPcma = 8;

struct RtpHeader {
  bool marker = false;
  uint8_t payloadType = 0;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  size_t payloadOffset = 0;  // after CSRCs and any header extension
  size_t payloadLength = 0;  // without padding
};

// Reads an RTP packet: version 2, CSRC list, header extension and padding honoured. nullopt
// for anything else: too short, another version, CSRCs, extension or padding running past the
// end, or a payload type of RTCP (72-76 with the marker bit folded in).
std::optional<RtpHeader> ParseRtp(const uint8_t* data, size_t length);

// Writes the 12-byte fixed header (version 2, no padding, extension or CSRC); returns 12.
size_t WriteRtpHeader(uint8_t* out, bool marker, uint8_t payloadType, uint16_t sequence,
                      uint32_t timestamp, uint32_t ssrc);

// One RFC 4733 event payload (4 bytes; further bytes, such as redundant blocks, are ignored).
struct TelephoneEvent {
  uint8_t event = 0;
  bool end = false;
  uint8_t volume = 0;
  uint16_t duration = 0;
};
std::optional<TelephoneEvent> ParseTelephoneEvent(const uint8_t* payload, size_t length);

// The key of a DTMF event: 0-9 give '0'-'9', 10 '*', 11 '#', 12-15 'A'-'D'; other events
// (tones, flash) give 0.
char EventKey(uint8_t event);

// One key per telephone event. An event is its sender's SSRC with the RTP timestamp of its
// start; the packets of one event (the updates, and the end packet sent three times) share
// it. Accept returns the key the first time an event's packet is seen, 0 for every later
// packet of the same event and for events that are not keys. A bounded memory of recent
// events: a late duplicate of an event older than the last 16 is taken as new.
class KeyEventFilter {
public:
  char Accept(uint32_t ssrc, uint32_t timestamp, const TelephoneEvent& event);
  void Reset() { m_count = 0; m_next = 0; }

private:
  struct Seen {
    uint32_t ssrc;
    uint32_t timestamp;
  };
  static constexpr size_t kMemory = 16;
  Seen m_seen[kMemory]{};
  size_t m_count = 0;
  size_t m_next = 0;
};

// G.711 (ITU-T tables): A-law and mu-law codes to 16-bit linear and back, and the direct
// code-to-code conversions used when two legs of a bridge speak different laws.
int16_t AlawToLinear(uint8_t code);
int16_t UlawToLinear(uint8_t code);
uint8_t LinearToAlaw(int16_t sample);
uint8_t LinearToUlaw(int16_t sample);
uint8_t AlawToUlaw(uint8_t code);
uint8_t UlawToAlaw(uint8_t code);
inline constexpr uint8_t kAlawSilence = 0xD5;
inline constexpr uint8_t kUlawSilence = 0xFF;

// The key carried by a SIP INFO body: "application/dtmf-relay" ("Signal=5\r\nDuration=160",
// keys 0-9 * # A-D, also the events 10 and 11 written as numbers) or "application/dtmf"
// (the bare key or event number). 0 when the body names no key.
char ParseDtmfRelay(const char* body, size_t length, bool relayForm);

}  // namespace trellis
