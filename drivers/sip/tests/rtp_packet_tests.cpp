// RTP headers, RFC 4733 events, SIP INFO key bodies and G.711, fed as bytes. The G.711 codes
// are checked against the companding formula written out plainly here, and the encoders
// against every 16-bit sample.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/sip/rtp_packet.h"

namespace {

using namespace trellis;

using Bytes = std::vector<uint8_t>;

// A packet of `first` and `second` header bytes, a fixed sequence, timestamp and SSRC, then
// `rest`: whatever the row puts after the fixed header.
Bytes Packet(uint8_t first, uint8_t second, const Bytes& rest) {
  // After the two caller bytes come sequence 0x1234, timestamp 0xDEADBEEF and SSRC 0x01020304,
  // high byte first. HeaderFieldsAreBigEndian and WrittenHeaderIsTheFixedHeader spell out the same
  // values, so a change here has to be made there too.
  Bytes packet = {first, second, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04};
  packet.insert(packet.end(), rest.begin(), rest.end());
  return packet;
}

// The header rows depend on the count, not on the value; the default is the A-law code of sample
// 0. Where the last byte of a packet acts as its padding count, the row writes that byte itself.
Bytes Filled(size_t count, uint8_t value = 0xD5) { return Bytes(count, value); }

// The copy is shortened, not the caller's packet. A length above the current size would append
// zeros instead of cutting, so the argument has to be smaller than the packet, as with 11 of 12
// header bytes.
Bytes Cut(Bytes bytes, size_t length) {
  bytes.resize(length);
  return bytes;
}

// Braced byte lists become Bytes here, so a row can mix them with Filled: {Filled(10), {0, 0, 3}}
// is ten audio bytes followed by three bytes of padding.
Bytes Join(std::initializer_list<Bytes> pieces) {
  Bytes all;
  for (const Bytes& piece : pieces) all.insert(all.end(), piece.begin(), piece.end());
  return all;
}

// ---- RTP header ----

struct RtpRow {
  // Rows that are refused leave both numbers at 0; the loop skips them before the comparison, so
  // those zeros are not expectations.
  const char* name;
  Bytes packet;
  bool parses;
  size_t payloadOffset = 0;
  size_t payloadLength = 0;
};

// The expected offset is 12, plus 4 for each CSRC, plus 4 and 4 per word when the extension bit is
// set. 0x91 with one CSRC and one extension word gives 12 + 4 + 4 + 4 = 24. The length is what
// remains after that, less the padding.
TEST(RtpPacketTest, ParsesOrRefusesPackets) {
  // The second 16-bit field counts the words that follow it, without the extension's own four-byte
  // header. Two words make 4 + 8 = 12 bytes, so the payload of the row that uses this starts at
  // 24.
  const Bytes extensionTwoWords = {0xBE, 0xDE, 0x00, 0x02, 1, 2, 3, 4, 5, 6, 7, 8};
  // The last padding byte counts itself: 13 bytes ending in 3 leave 10 of payload. A count of 0 is
  // refused, and so is one that reaches back past the payload's start. The RTCP types 200 to 204
  // would read as marker plus payload types 72 to 76, hence the rows for 71 and 77 that pin both
  // neighbours as ordinary RTP.
  const std::vector<RtpRow> rows = {
      {"PCMA with 20 ms of audio", Packet(0x80, 0x08, Filled(160)), true, 12, 160},
      {"fixed header alone", Packet(0x80, 0x08, {}), true, 12, 0},
      {"marker set on PCMU", Packet(0x80, 0x80, Filled(160)), true, 12, 160},
      {"nothing", {}, false},
      {"eleven bytes", Cut(Packet(0x80, 0x08, {}), 11), false},
      {"version 0", Packet(0x00, 0x08, Filled(160)), false},
      {"version 1", Packet(0x40, 0x08, Filled(160)), false},
      {"version 3", Packet(0xC0, 0x08, Filled(160)), false},
      {"two CSRCs", Packet(0x82, 0x08, Filled(8 + 4)), true, 20, 4},
      {"fifteen CSRCs up to the end", Packet(0x8F, 0x08, Filled(60)), true, 72, 0},
      {"fifteen CSRCs one byte short", Packet(0x8F, 0x08, Filled(59)), false},
      {"extension of two words", Packet(0x90, 0x08, Join({extensionTwoWords, Filled(3)})), true,
       24, 3},
      {"extension header cut short", Packet(0x90, 0x08, {0xBE, 0xDE, 0x00}), false},
      {"extension words past the end", Packet(0x90, 0x08, {0xBE, 0xDE, 0x00, 0x03, 1, 2, 3, 4}),
       false},
      {"empty extension", Packet(0x90, 0x08, {0x10, 0x00, 0x00, 0x00, 9}), true, 16, 1},
      {"CSRC then extension",
       Packet(0x91, 0x08, Join({Filled(4), {0, 0, 0, 1}, Filled(4), {7, 7}})), true, 24, 2},
      {"three bytes of padding", Packet(0xA0, 0x08, Join({Filled(10), {0, 0, 3}})), true, 12, 10},
      {"padding is the whole payload", Packet(0xA0, 0x08, {0, 0, 0, 4}), true, 12, 0},
      {"padding count of zero", Packet(0xA0, 0x08, Join({Filled(10), {0}})), false},
      {"padding longer than the payload", Packet(0xA0, 0x08, {0, 0, 0, 5}), false},
      {"padding bit with no payload", Packet(0xA0, 0x08, {}), false},
      {"padding after CSRC and extension",
       Packet(0xB1, 0x08, Join({Filled(4), {0, 0, 0, 0}, Filled(6), {0, 2}})), true, 20, 6},
      {"padding reaching into the extension",
       Packet(0xB0, 0x08, Join({{0, 0, 0, 1}, Filled(4), {0, 3}})), false},
      {"RTCP sender report", Packet(0x80, 200, Filled(40)), false},
      {"RTCP receiver report", Packet(0x81, 201, Filled(40)), false},
      {"RTCP source description", Packet(0x81, 202, Filled(40)), false},
      {"RTCP goodbye", Packet(0x81, 203, Filled(40)), false},
      {"RTCP application", Packet(0x80, 204, Filled(40)), false},
      {"payload type 71", Packet(0x80, 71, Filled(4)), true, 12, 4},
      {"payload type 77", Packet(0x80, 77, Filled(4)), true, 12, 4},
  };
  for (const RtpRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<RtpHeader> header = ParseRtp(row.packet.data(), row.packet.size());
    // A mismatch ends the whole test, since the lines below would otherwise compare a header that
    // is not there or skip one that should not be.
    ASSERT_EQ(header.has_value(), row.parses);
    if (!header) continue;
    EXPECT_EQ(header->payloadOffset, row.payloadOffset);
    EXPECT_EQ(header->payloadLength, row.payloadLength);
  }
}

TEST(RtpPacketTest, HeaderFieldsAreBigEndian) {
  // 0x88 is the marker bit 0x80 over payload type 8, so the two checks below fail if the parser
  // does not split that byte.
  const Bytes packet = Packet(0x80, 0x88, Filled(4));
  const std::optional<RtpHeader> header = ParseRtp(packet.data(), packet.size());
  ASSERT_TRUE(header);
  EXPECT_TRUE(header->marker);
  EXPECT_EQ(header->payloadType, kPayloadPcma);
  EXPECT_EQ(header->sequence, 0x1234);
  EXPECT_EQ(header->timestamp, 0xDEADBEEFu);
  EXPECT_EQ(header->ssrc, 0x01020304u);
}

TEST(RtpPacketTest, WrittenHeaderIsTheFixedHeader) {
  // The spare byte holds a mark that a write of more than kRtpHeaderBytes would overwrite.
  uint8_t out[kRtpHeaderBytes + 1] = {};
  out[kRtpHeaderBytes] = 0x5A;
  ASSERT_EQ(WriteRtpHeader(out, true, 8, 0x1234, 0xDEADBEEF, 0x01020304), kRtpHeaderBytes);
  // Packet supplies the expected bytes, so the writer is held to the layout the parser is tested
  // on and not merely to agreement with the parser.
  EXPECT_EQ(Bytes(out, out + kRtpHeaderBytes), Packet(0x80, 0x88, {}));
  EXPECT_EQ(out[kRtpHeaderBytes], 0x5A);  // nothing written past the header
  // The buffer still holds the first header, with its marker set, so this also shows that a clear
  // marker is written and not just left alone. The other fields sit at the ends of their ranges:
  // 0xFFFF, 0 and 0xFFFFFFFF.
  WriteRtpHeader(out, false, 101, 0xFFFF, 0, 0xFFFFFFFF);
  // The length leaves out the mark byte, which would otherwise count as one byte of payload.
  const std::optional<RtpHeader> back = ParseRtp(out, kRtpHeaderBytes);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->marker);
  EXPECT_EQ(back->payloadType, 101);
  EXPECT_EQ(back->sequence, 0xFFFF);
  EXPECT_EQ(back->timestamp, 0u);
  EXPECT_EQ(back->ssrc, 0xFFFFFFFFu);
}

// ---- RFC 4733 events ----

struct EventRow {
  const char* name;
  Bytes payload;
  std::optional<TelephoneEvent> event;
};

TEST(TelephoneEventTest, ReadsEventPayloads) {
  // The second byte packs the end flag in 0x80, a reserved bit in 0x40 and the volume in the low
  // six bits, so 0xC0 | 63 reads as ended with volume 63. The duration is big-endian: 0x03, 0x20
  // is 800. With two blocks in the payload the first one is the event, here digit 3 and not digit
  // 2.
  const std::vector<EventRow> rows = {
      {"digit 5 under way", {5, 10, 0x00, 0xA0}, TelephoneEvent{5, false, 10, 160}},
      {"'#' ended", {11, 0x80 | 7, 0x03, 0x20}, TelephoneEvent{11, true, 7, 800}},
      {"reserved bit ignored", {1, 0xC0 | 63, 0xFF, 0xFF}, TelephoneEvent{1, true, 63, 0xFFFF}},
      {"redundant block after the first", {3, 0x8A, 0x01, 0x40, 2, 0x8A, 0x01, 0x40},
       TelephoneEvent{3, true, 10, 320}},
      {"three bytes", {5, 10, 0}, std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const EventRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<TelephoneEvent> event =
        ParseTelephoneEvent(row.payload.data(), row.payload.size());
    ASSERT_EQ(event.has_value(), row.event.has_value());
    if (!event) continue;
    EXPECT_EQ(event->event, row.event->event);
    EXPECT_EQ(event->end, row.event->end);
    EXPECT_EQ(event->volume, row.event->volume);
    EXPECT_EQ(event->duration, row.event->duration);
  }
}

TEST(TelephoneEventTest, OnlyTheSixteenDtmfEventsAreKeys) {
  // The position in the string is the event number: 10 is the star, 11 the hash, 12 to 15 the
  // letters A to D.
  const std::string keys = "0123456789*#ABCD";
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int event = 0; event < 256; ++event) {
    // No key is the number 0, which differs from the character '0' that event 0 gives.
    const char expected = event < 16 ? keys[size_t(event)] : 0;
    EXPECT_EQ(EventKey(uint8_t(event)), expected) << "event " << event;
  }
}

// Holds what the rows vary; volume and duration are filled in by KeysOf.
struct EventPacket {
  uint32_t ssrc;
  uint32_t timestamp;
  uint8_t event;
  bool end;
};

struct FilterRow {
  const char* name;
  std::vector<EventPacket> packets;
  std::string keys;  // one character per packet, '-' where Accept gives no key
};

// The filter comes in by reference and keeps its memory between calls, so a test can feed it in
// several steps and check each one.
std::string KeysOf(KeyEventFilter& filter, const std::vector<EventPacket>& packets) {
  std::string keys;
  uint16_t duration = 0;
  for (const EventPacket& p : packets) {
    // The duration grows with each packet, even across repeated end packets: five packets carry
    // 160, 320, 480, 640 and 800. A filter that compared durations would take the repeats for new
    // events and fail the rows.
    duration = uint16_t(duration + 160);
    const TelephoneEvent event{p.event, p.end, 10, duration};
    const char key = filter.Accept(p.ssrc, p.timestamp, event);
    keys += key == 0 ? '-' : key;
  }
  return keys;
}

TEST(KeyEventFilterTest, OneKeyPerEvent) {
  const uint32_t a = 0x1111, b = 0x2222;
  // An event is told apart by sender and start timestamp. The same digit counts again at 9600
  // after 8000, and two senders may share 8000. An end packet alone is enough for a key, so losing
  // the earlier updates does not lose the digit. An event that is no key must not use up its
  // timestamp, as the last row shows.
  const std::vector<FilterRow> rows = {
      {"updates then the end sent three times",
       {{a, 8000, 5, false}, {a, 8000, 5, false}, {a, 8000, 5, true}, {a, 8000, 5, true},
        {a, 8000, 5, true}},
       "5----"},
      {"same digit pressed twice",
       {{a, 8000, 5, false}, {a, 8000, 5, true}, {a, 9600, 5, false}, {a, 9600, 5, true}},
       "5-5-"},
      {"start lost, end packets only", {{a, 8000, 11, true}, {a, 8000, 11, true}}, "#-"},
      {"two senders on one timestamp",
       {{a, 8000, 1, false}, {b, 8000, 2, false}, {a, 8000, 1, true}, {b, 8000, 2, true}},
       "12--"},
      {"every key", {{a, 0, 0, true}, {a, 1, 9, true}, {a, 2, 10, true}, {a, 3, 11, true},
                     {a, 4, 12, true}, {a, 5, 15, true}},
       "09*#AD"},
      {"flash and tones are not keys", {{a, 100, 16, false}, {a, 200, 70, true}}, "--"},
      {"a key after a flash on its timestamp", {{a, 100, 16, false}, {a, 100, 4, false}}, "-4"},
  };
  for (const FilterRow& row : rows) {
    // Rows reuse the same SSRCs and timestamps, so a filter shared between them would drop the
    // later rows' keys as duplicates.
    KeyEventFilter filter;
    EXPECT_EQ(KeysOf(filter, row.packets), row.keys) << row.name;
  }
}

TEST(KeyEventFilterTest, RemembersTheLastSixteenEvents) {
  KeyEventFilter filter;
  std::vector<EventPacket> seventeen;
  // Event i starts at i * 1000 and carries digit i % 10, so events 10 to 16 repeat the digits 0 to
  // 6 and are new by their timestamps alone.
  for (uint32_t i = 0; i < 17; ++i) seventeen.push_back({7, i * 1000, uint8_t(i % 10), true});
  ASSERT_EQ(KeysOf(filter, seventeen), "01234567890123456");
  // Events 1 to 16 are remembered; event 0 has been pushed out and counts as new.
  EXPECT_EQ(KeysOf(filter, {{7, 1000, 1, true}, {7, 16000, 6, true}}), "--");
  // Order matters here, because an accepted packet changes what is remembered. The duplicate of
  // event 1 just above did not renew it: event 1 is still the oldest and is the one this packet
  // pushes out.
  EXPECT_EQ(KeysOf(filter, {{7, 0, 0, true}}), "0");
  // That late duplicate took the place of event 1; event 3 is still remembered.
  EXPECT_EQ(KeysOf(filter, {{7, 1000, 1, true}, {7, 3000, 3, true}}), "1-");
}

TEST(KeyEventFilterTest, ResetForgetsEveryEvent) {
  KeyEventFilter filter;
  ASSERT_EQ(KeysOf(filter, {{1, 10, 3, true}, {1, 20, 4, true}}), "34");
  filter.Reset();
  // The events return in the opposite order and both count as new; the third packet shows that the
  // filter remembers again after the reset.
  EXPECT_EQ(KeysOf(filter, {{1, 20, 4, true}, {1, 10, 3, true}, {1, 10, 3, true}}), "43-");
}

// ---- SIP INFO bodies ----

struct RelayRow {
  const char* name;
  // A view, so that a row can give a length shorter than its literal and place further characters
  // right behind the end.
  std::string_view body;
  bool relayForm;
  char key;
};

TEST(DtmfRelayTest, KeysOfInfoBodies) {
  // A value of one or two digits is an event number, so 05 is accepted and 0005 is not. 256 must
  // not be cut to a byte, which would make it event 0 and the key '0'. The cut rows hide real
  // characters: the view of "Signal=12" ends after the 1, and a reader that went on would return
  // 'A'.
  const std::vector<RelayRow> rows = {
      {"signal and duration", "Signal=5\r\nDuration=160\r\n", true, '5'},
      {"space after the equals sign", "Signal= 1\r\nDuration= 160\r\n", true, '1'},
      {"lower-case name", "signal=9\r\n", true, '9'},
      {"spaces around the equals sign, LF", "Signal = 7 \nDuration=100\n", true, '7'},
      {"duration first", "Duration=100\r\nSignal=#\r\n", true, '#'},
      {"star", "Signal=*", true, '*'},
      {"event 10 is the star", "Signal=10\r\n", true, '*'},
      {"event 11 is the hash", "Signal=11\r\n", true, '#'},
      {"event 12 is A", "Signal=12\r\n", true, 'A'},
      {"lower-case letter", "Signal=a\r\n", true, 'A'},
      {"upper-case D", "Signal=D\r\n", true, 'D'},
      {"leading zero", "Signal=05\r\n", true, '5'},
      {"flash", "Signal=16\r\n", true, 0},
      {"a number that wraps a byte", "Signal=256\r\n", true, 0},
      {"too many digits", "Signal=0005\r\n", true, 0},
      {"not a key", "Signal=E\r\n", true, 0},
      {"two keys", "Signal=55\r\n", true, 0},
      {"key and junk", "Signal=5x\r\n", true, 0},
      {"empty value", "Signal=\r\nDuration=160\r\n", true, 0},
      {"no signal line", "Duration=160\r\n", true, 0},
      {"another name", "Signals=5\r\n", true, 0},
      {"no equals sign", "Signal 5\r\n", true, 0},
      {"empty relay body", "", true, 0},
      {"cut after the first digit", std::string_view("Signal=12", 8), true, '1'},
      {"cut before the value", std::string_view("Signal=5", 7), true, 0},
      {"bare digit", "5", false, '5'},
      {"bare event number for hash", "11", false, '#'},
      {"bare event number with line end", "10\r\n", false, '*'},
      {"bare hash", "#", false, '#'},
      {"bare lower-case letter", "b", false, 'B'},
      {"relay text in the bare form", "Signal=5\r\n", false, 0},
      {"bare junk", "x", false, 0},
      {"empty bare body", "", false, 0},
      {"bare body cut short", std::string_view("15", 1), false, '1'},
  };
  for (const RelayRow& row : rows) {
    // A copy without a terminating NUL, so that reading past the length shows under ASan.
    const std::vector<char> body(row.body.begin(), row.body.end());
    EXPECT_EQ(ParseDtmfRelay(body.data(), body.size(), row.relayForm), row.key) << row.name;
  }
  // An empty body may come with a null pointer, in either form, and has to give no key.
  EXPECT_EQ(ParseDtmfRelay(nullptr, 0, true), 0);
  EXPECT_EQ(ParseDtmfRelay(nullptr, 0, false), 0);
}

// ---- G.711 ----

// The laws written as their definition: a code is sign, segment e and step m. A-law restores
// its even bits first and calls a set sign positive; its value in 13-bit units is 2m+1 in
// segment 0 and (2m+33)*2^(e-1) above. Mu-law inverts every bit, calls a set sign negative,
// and its value in 14-bit units is (2m+33)*2^e - 33. Both are scaled to 16 bits.
struct Law {
  // The sign is 1 or -1 and serves as a factor; the segment runs from 0 to 7 and the step from 0
  // to 15.
  int sign;
  int segment;
  int step;
};

Law AlawFields(int code) {
  // 0xFA becomes 0xAF: sign set and so positive, segment 2, step 15. AlawFormula makes that (30 +
  // 33) * 2 * 8 = 1008.
  const int restored = code ^ 0x55;
  return {(restored & 0x80) ? 1 : -1, (restored >> 4) & 7, restored & 15};
}

Law UlawFields(int code) {
  // 0xCE becomes 0x31: sign clear and so positive, segment 3, step 1. UlawFormula makes that (35 *
  // 8 - 33) * 4 = 988.
  const int inverted = ~code & 0xFF;
  return {(inverted & 0x80) ? -1 : 1, (inverted >> 4) & 7, inverted & 15};
}

int AlawFormula(int code) {
  const Law law = AlawFields(code);
  const double units = law.segment == 0 ? 2 * law.step + 1
                                        : (2 * law.step + 33) * std::pow(2.0, law.segment - 1);
  // The units are whole numbers well within a double's precision, so the cast drops nothing. The
  // largest code gives 63 * 64 * 8 = 32256.
  return law.sign * int(units * 8);
}

int UlawFormula(int code) {
  const Law law = UlawFields(code);
  // The bias of 33 comes off before scaling and before the sign, which makes segment 0, step 0
  // exactly 0 for both signs. The largest code gives (63 * 128 - 33) * 4 = 32124.
  return law.sign * int(((2 * law.step + 33) * std::pow(2.0, law.segment) - 33) * 4);
}

// Half the width of a code's interval in 16-bit units: a sample belongs to the code whose value
// is within that distance.
int AlawHalfStep(int code) { return 4 << std::max(AlawFields(code).segment, 1); }
// Neighbouring values in segment e lie 8 << e apart. Segment 0 needs no special case as in A-law,
// where segments 0 and 1 share one spacing.
int UlawHalfStep(int code) { return 4 << UlawFields(code).segment; }

TEST(G711Test, EveryCodeDecodesToTheFormula) {
  for (int code = 0; code < 256; ++code) {
    EXPECT_EQ(AlawToLinear(uint8_t(code)), AlawFormula(code)) << "A-law " << code;
    EXPECT_EQ(UlawToLinear(uint8_t(code)), UlawFormula(code)) << "mu-law " << code;
  }
}

struct CodeRow {
  const char* name;
  bool alaw;
  uint8_t code;
  int16_t linear;
};

TEST(G711Test, KnownCodes) {
  // Each row is checked both ways, so a code belongs here only if encoding its value gives it
  // back. 0x7F does not: it decodes to 0, which encodes as 0xFF.
  const std::vector<CodeRow> rows = {
      {"A-law smallest positive", true, 0xD5, 8},
      {"A-law smallest negative", true, 0x55, -8},
      {"A-law largest", true, 0xAA, 32256},
      {"A-law most negative", true, 0x2A, -32256},
      {"A-law first of segment 1", true, 0xC5, 264},
      {"A-law near 1000", true, 0xFA, 1008},
      {"mu-law positive zero", false, 0xFF, 0},
      {"mu-law smallest positive", false, 0xFE, 8},
      {"mu-law smallest negative", false, 0x7E, -8},
      {"mu-law largest", false, 0x80, 32124},
      {"mu-law most negative", false, 0x00, -32124},
      {"mu-law first of segment 1", false, 0xEF, 132},
  };
  for (const CodeRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.alaw ? AlawToLinear(row.code) : UlawToLinear(row.code), row.linear);
    EXPECT_EQ(row.alaw ? LinearToAlaw(row.linear) : LinearToUlaw(row.linear), row.code);
  }
}

struct SampleRow {
  int16_t sample;
  uint8_t alaw;
  uint8_t ulaw;
};

TEST(G711Test, KnownSamples) {
  // 15 and 16 straddle an A-law boundary: 16 lies midway between 8 and 24 and goes to the larger
  // value. Sample -1 takes mu-law's negative zero 0x7F, although 0 takes 0xFF. 32636 is the last
  // sample mu-law reaches without clipping, and -32768 has no positive counterpart in 16 bits, so
  // an encoder that negates must do it in a wider type.
  const std::vector<SampleRow> rows = {
      {0, 0xD5, 0xFF},       {-1, 0x55, 0x7F},        {1, 0xD5, 0xFF},    {7, 0xD5, 0xFE},
      {15, 0xD5, 0xFD},      {16, 0xD4, 0xFD},        {1000, 0xFA, 0xCE}, {-1000, 0x7A, 0x4E},
      {32767, 0xAA, 0x80},   {-32768, 0x2A, 0x00},    {32636, 0xAA, 0x80}, {-32767, 0x2A, 0x00},
  };
  for (const SampleRow& row : rows) {
    EXPECT_EQ(LinearToAlaw(row.sample), row.alaw) << row.sample;
    EXPECT_EQ(LinearToUlaw(row.sample), row.ulaw) << row.sample;
  }
}

TEST(G711Test, SilenceIsTheCodeOfZero) {
  EXPECT_EQ(LinearToAlaw(0), kAlawSilence);
  EXPECT_EQ(LinearToUlaw(0), kUlawSilence);
  EXPECT_EQ(AlawToLinear(kAlawSilence), 8);  // A-law has no zero: its smallest step
  EXPECT_EQ(UlawToLinear(kUlawSilence), 0);
  EXPECT_EQ(UlawToLinear(0x7F), 0);  // mu-law's negative zero
}

TEST(G711Test, EveryCodeSurvivesDecodingAndEncoding) {
  for (int code = 0; code < 256; ++code) {
    // A-law has no two codes with one value, so the round trip is exact without an exception.
    EXPECT_EQ(LinearToAlaw(AlawToLinear(uint8_t(code))), code) << "A-law " << code;
    // Mu-law has two zeros; the encoder writes the positive one.
    const int ulaw = code == 0x7F ? 0xFF : code;
    EXPECT_EQ(LinearToUlaw(UlawToLinear(uint8_t(code))), ulaw) << "mu-law " << code;
  }
}

// Every sample goes to the code whose interval holds it, and a larger sample never to a smaller
// value; mu-law clips what lies beyond its last interval.
TEST(G711Test, EncodersQuantizeEverySample) {
  // The lowest 16-bit value lies below what either law decodes to, so the first sample passes the
  // order checks.
  int lastAlaw = -32768, lastUlaw = -32768;
  // An int counter can pass 32767 and end the loop; an int16_t could not.
  for (int sample = -32768; sample <= 32767; ++sample) {
    const uint8_t alaw = LinearToAlaw(int16_t(sample));
    const uint8_t ulaw = LinearToUlaw(int16_t(sample));
    // The assertions stop at the first bad sample instead of reporting thousands. A-law needs no
    // clipping case: -32768 is 512 away from -32256, exactly the half step of segment 7.
    ASSERT_LE(std::abs(sample - AlawFormula(alaw)), AlawHalfStep(alaw)) << sample;
    // 32124 is the largest mu-law value and 512 the half step of its segment, so the last interval
    // ends at 32636. Beyond it the distance check would fail, and the outermost code is demanded
    // instead.
    if (std::abs(sample) <= 32124 + 512) {
      ASSERT_LE(std::abs(sample - UlawFormula(ulaw)), UlawHalfStep(ulaw)) << sample;
    } else {
      ASSERT_EQ(ulaw, sample > 0 ? 0x80 : 0x00) << sample;
    }
    // The order is checked on decoded values because the codes themselves do not rise with the
    // sample: A-law's largest is 0xAA and its smallest positive 0xD5. Equal values pass, as
    // neighbouring samples share a code.
    ASSERT_GE(AlawFormula(alaw), lastAlaw) << sample;
    ASSERT_GE(UlawFormula(ulaw), lastUlaw) << sample;
    lastAlaw = AlawFormula(alaw);
    lastUlaw = UlawFormula(ulaw);
  }
}

// A bridge between the laws converts through the linear sample, so the far leg hears the
// nearest code its law has.
TEST(G711Test, LawConversionsGoThroughTheSample) {
  for (int code = 0; code < 256; ++code) {
    const uint8_t ulaw = AlawToUlaw(uint8_t(code));
    EXPECT_EQ(ulaw, LinearToUlaw(AlawToLinear(uint8_t(code)))) << "A-law " << code;
    // Conversion may lose precision, but by no more than half a step of the target law at that
    // point, so the half step is taken from the resulting code and not from the source.
    EXPECT_LE(std::abs(UlawFormula(ulaw) - AlawFormula(code)), UlawHalfStep(ulaw)) << code;
    const uint8_t alaw = UlawToAlaw(uint8_t(code));
    EXPECT_EQ(alaw, LinearToAlaw(UlawToLinear(uint8_t(code)))) << "mu-law " << code;
    EXPECT_LE(std::abs(AlawFormula(alaw) - UlawFormula(code)), AlawHalfStep(alaw)) << code;
  }
  EXPECT_EQ(AlawToUlaw(kAlawSilence), 0xFE);  // +8 is a mu-law step, not its zero
  EXPECT_EQ(UlawToAlaw(kUlawSilence), kAlawSilence);
  EXPECT_EQ(UlawToAlaw(0x7F), kAlawSilence);  // both zeros are the same sample
}

}  // namespace
