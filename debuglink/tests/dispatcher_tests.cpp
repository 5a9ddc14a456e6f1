/*
 * Feeds hand-built datagrams to DispatchDatagram and compares the verdict, the number of callbacks
 * and what the callback received. The helpers below start from a well-formed datagram and spoil
 * one part of it, so a refusal can be traced to one rule. One test covers acceptance, one the
 * missing callback, one the arguments handed over, and the last the splitting of a type 70 text
 * area into pairs. A Collector travels as the callback's context and records the calls.
 */
#include "debuglink/dispatcher.h"

#include <gtest/gtest.h>

#include <string>

#include "debuglink/datagram.h"
#include "link_fixtures.h"

namespace xvc::debuglink {
namespace {

using test::Collector;
using test::Datagram;
using test::Field;
using test::Le32;
using test::Zeros;

const uint32_t kLocal = test::Ipv4("127.0.0.1");
// This is a loopback address too, so the rows using it show that the sender must equal the
// configured peer, not merely be on the same machine.
const uint32_t kOther = test::Ipv4("127.0.0.2");

// The interpreter knows where reports go; the studio knows where commands go.
const PeerAddresses kInterpreter{std::nullopt, kLocal};
// Each side has just one of the two addresses set. A datagram going the wrong way is therefore
// refused even when it comes from kLocal, because the address it would be compared with is unset.
const PeerAddresses kStudio{kLocal, std::nullopt};
const PeerAddresses kNothingSet{};

// Lays out a type 70 text area: each part is followed by one NUL, so {"a", ""} becomes the three
// bytes 'a', 0, 0. An odd number of parts leaves a name without its value.
Bytes Texts(std::initializer_list<std::string> parts) {
  Bytes out;
  for (const std::string& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
    out.push_back(0);
  }
  return out;
}

Bytes TextDatagram(const Bytes& text, int32_t claimedLength) {
  return Datagram(70, {Le32(2), Le32(claimedLength), Le32(7), Field("voicemain", 20), text});
}

// Works on its own copy, so the shared sample datagrams stay intact. Index 5 is the type byte,
// after the five bytes of mark, and index 6 is the low byte of a little-endian count. The index
// must lie inside the datagram.
Bytes WithByte(Bytes datagram, size_t at, uint8_t value) {
  datagram[at] = value;
  return datagram;
}

// The size must be below the current one, since resize would otherwise pad with zeros instead of
// cutting.
Bytes Cut(Bytes datagram, size_t size) {
  datagram.resize(size);
  return datagram;
}

struct Case {
  const char* name;
  Bytes datagram;
  uint32_t sender;
  PeerAddresses peers;
  Verdict verdict;
  int calls;
};

// Rows refused for their length or an unterminated text come from the right peer, and rows refused
// for their sender are well formed, so each verdict points at the rule under test.
TEST(DebugLinkDispatcher, AcceptsOnlyWhatTheRulesAllow) {
  const Bytes setStop = EncodeSetBreakpoint(4, "/ivr/a.xvc");
  // Takes 6 bytes of header, 28 of count, line and function, and 2 * 24 of entries: 82 in all.
  // Raising the count to 3 calls for 106, hence the refusal below.
  const Bytes twoInts = Datagram(50, {Le32(2), Le32(1), Field("f", 20), Field("a", 20), Le32(1),
                                      Field("b", 20), Le32(2)});
  // Types 60 and 100 share one layout, so changing byte 5 to 100 turns this into a valid exact
  // float datagram.
  const Bytes oneFloat = Datagram(60, {Le32(1), Le32(1), Field("f", 20), Field("a", 20), Le32(2)});
  const Bytes pairs = Texts({"a", "1", "b", "2"});
  // Several wrong lengths would be right for another type: 256 bytes suits type 80 but not 40 or
  // 90. The negative numbers are picked so that the plain sum matches the size: 34 + 24 * -1 is 10
  // for the floats, and 38 - 20 is 18 and 38 - 10 is 28 for the texts. They must be refused for
  // their sign, not for a mismatch.
  const Case cases[] = {
      // Each type, from the right peer.
      {"follow trunk", EncodeFollowTrunk(3), kLocal, kInterpreter, Verdict::kDelivered, 1},
      {"stop following", EncodeStopFollowing(), kLocal, kInterpreter, Verdict::kDelivered, 1},
      {"set breakpoint", setStop, kLocal, kInterpreter, Verdict::kDelivered, 1},
      {"clear breakpoint", EncodeClearBreakpoint(4, "/ivr/a.xvc"), kLocal, kInterpreter, Verdict::kDelivered, 1},
      {"clear one file", EncodeClearFileBreakpoints("/ivr/a.xvc"), kLocal, kInterpreter, Verdict::kDelivered, 1},
      {"clear every file", EncodeClearFileBreakpoints(""), kLocal, kInterpreter, Verdict::kDelivered, 1},
      {"integer values", twoInts, kLocal, kStudio, Verdict::kDelivered, 1},
      {"no integer values", Datagram(50, {Le32(0), Le32(1), Field("f", 20)}), kLocal, kStudio, Verdict::kDelivered, 1},
      {"float values", oneFloat, kLocal, kStudio, Verdict::kDelivered, 1},
      {"exact float values", WithByte(oneFloat, 5, 100), kLocal, kStudio, Verdict::kDelivered, 1},
      {"text values, one call per pair", TextDatagram(pairs, int32_t(pairs.size())), kLocal, kStudio, Verdict::kDelivered, 2},
      {"position", EncodePosition(1, "/ivr/a.xvc"), kLocal, kStudio, Verdict::kDelivered, 1},
      // Mark.
      {"empty", {}, kLocal, kInterpreter, Verdict::kBadMark, 0},
      {"five bytes of mark", Bytes{0x28, 0x25, 0x23, 0x40, 0x2A}, kLocal, kInterpreter, Verdict::kBadMark, 0},
      {"wrong first byte", WithByte(setStop, 0, 0x29), kLocal, kInterpreter, Verdict::kBadMark, 0},
      {"wrong fifth byte", WithByte(setStop, 4, 0x2B), kLocal, kInterpreter, Verdict::kBadMark, 0},
      // Types.
      {"type 0", Datagram(0), kLocal, kInterpreter, Verdict::kUnknownType, 0},
      {"type 15", Datagram(15, {Le32(1)}), kLocal, kInterpreter, Verdict::kUnknownType, 0},
      {"type 110", Datagram(110, {Zeros(254)}), kLocal, kStudio, Verdict::kUnknownType, 0},
      {"type 255", Datagram(255, {Zeros(28)}), kLocal, kStudio, Verdict::kUnknownType, 0},
      // Lengths.
      {"type 30 of 259 bytes", Cut(setStop, 259), kLocal, kInterpreter, Verdict::kBadLength, 0},
      {"type 30 of 261 bytes", Datagram(30, {Field("a", 250), Le32(1), Zeros(1)}), kLocal, kInterpreter, Verdict::kBadLength, 0},
      {"type 10 of 11 bytes", Datagram(10, {Le32(1), Zeros(1)}), kLocal, kInterpreter, Verdict::kBadLength, 0},
      {"type 10 of 9 bytes", Datagram(10, {Zeros(3)}), kLocal, kInterpreter, Verdict::kBadLength, 0},
      {"type 20 with a payload", Datagram(20, {Zeros(1)}), kLocal, kInterpreter, Verdict::kBadLength, 0},
      {"type 40 of 256 bytes", Datagram(40, {Zeros(250)}), kLocal, kInterpreter, Verdict::kBadLength, 0},
      {"type 80 of 260 bytes", Datagram(80, {Zeros(254)}), kLocal, kInterpreter, Verdict::kBadLength, 0},
      {"type 90 of 256 bytes", Datagram(90, {Zeros(250)}), kLocal, kStudio, Verdict::kBadLength, 0},
      {"integer count says 3, holds 2", WithByte(twoInts, 6, 3), kLocal, kStudio, Verdict::kBadLength, 0},
      {"integer datagram of 14 bytes", Datagram(50, {Le32(0), Le32(0)}), kLocal, kStudio, Verdict::kBadLength, 0},
      {"float datagram without its count", Datagram(60), kLocal, kStudio, Verdict::kBadLength, 0},
      {"float count -1 in 10 bytes", Datagram(60, {Le32(-1)}), kLocal, kStudio, Verdict::kBadLength, 0},
      {"exact float count says 2, holds 1", WithByte(WithByte(oneFloat, 5, 100), 6, 2), kLocal, kStudio, Verdict::kBadLength, 0},
      {"exact float datagram without its count", Datagram(100), kLocal, kStudio, Verdict::kBadLength, 0},
      // 34 + 24 * 0x0AAAAAAB is 42 in 32-bit arithmetic.
      {"integer count that wraps", Datagram(50, {Le32(0x0AAAAAAB), Le32(0), Field("f", 20), Zeros(8)}), kLocal, kStudio, Verdict::kBadLength, 0},
      {"text length says more", TextDatagram(pairs, int32_t(pairs.size()) + 1), kLocal, kStudio, Verdict::kBadLength, 0},
      {"text length says less", TextDatagram(pairs, int32_t(pairs.size()) - 1), kLocal, kStudio, Verdict::kBadLength, 0},
      {"text datagram of 18 bytes", Datagram(70, {Le32(0), Le32(-20), Le32(0)}), kLocal, kStudio, Verdict::kBadLength, 0},
      {"negative text length", Datagram(70, {Le32(0), Le32(-10), Le32(0), Zeros(10)}), kLocal, kStudio, Verdict::kBadLength, 0},
      // Text fields must end within themselves.
      {"type 30 file without NUL", Datagram(30, {Bytes(250, 'a'), Le32(1)}), kLocal, kInterpreter, Verdict::kUnterminatedText, 0},
      {"type 40 file without NUL", Datagram(40, {Le32(1), Bytes(250, 'a')}), kLocal, kInterpreter, Verdict::kUnterminatedText, 0},
      {"type 80 file without NUL", Datagram(80, {Bytes(250, 'a')}), kLocal, kInterpreter, Verdict::kUnterminatedText, 0},
      {"type 90 file without NUL", Datagram(90, {Bytes(250, 'a'), Le32(1)}), kLocal, kStudio, Verdict::kUnterminatedText, 0},
      {"function without NUL", Datagram(50, {Le32(0), Le32(1), Bytes(20, 'f')}), kLocal, kStudio, Verdict::kUnterminatedText, 0},
      {"value name without NUL", Datagram(60, {Le32(1), Le32(1), Field("f", 20), Bytes(20, 'n'), Le32(2)}), kLocal, kStudio, Verdict::kUnterminatedText, 0},
      {"exact value name without NUL", Datagram(100, {Le32(1), Le32(1), Field("f", 20), Bytes(20, 'n'), Le32(2)}), kLocal, kStudio, Verdict::kUnterminatedText, 0},
      {"text function without NUL", Datagram(70, {Le32(0), Le32(0), Le32(0), Bytes(20, 'f')}), kLocal, kStudio, Verdict::kUnterminatedText, 0},
      // Senders.
      {"command from another address", setStop, kOther, kInterpreter, Verdict::kForeignSender, 0},
      {"report from another address", EncodePosition(1, "a"), kOther, kStudio, Verdict::kForeignSender, 0},
      {"command before any address is set", setStop, kLocal, kNothingSet, Verdict::kForeignSender, 0},
      {"report before any address is set", EncodePosition(1, "a"), kLocal, kNothingSet, Verdict::kForeignSender, 0},
      {"report to the interpreter", twoInts, kLocal, kInterpreter, Verdict::kForeignSender, 0},
      {"command to the studio", EncodeFollowTrunk(1), kLocal, kStudio, Verdict::kForeignSender, 0},
      {"clear file is a command", EncodeClearFileBreakpoints(""), kLocal, kStudio, Verdict::kForeignSender, 0},
      {"exact floats are a report", WithByte(oneFloat, 5, 100), kLocal, kInterpreter, Verdict::kForeignSender, 0},
  };
  for (const Case& c : cases) {
    // A new collector for each row keeps earlier calls out of the count.
    Collector collector;
    DispatchResult result = DispatchDatagram(c.datagram, c.sender, c.peers, &Collector::Callback, &collector);
    EXPECT_EQ(int(result.verdict), int(c.verdict)) << c.name;
    EXPECT_EQ(result.calls, c.calls) << c.name;
    // The dispatcher's own count is checked above; this one checks the calls that really arrived.
    EXPECT_EQ(collector.Events().size(), size_t(c.calls)) << c.name;
  }
}

TEST(DebugLinkDispatcher, WithoutCallbackNothingIsDelivered) {
  // The same datagram is delivered in the table above, so the null callback is the only reason
  // left to refuse it.
  DispatchResult result = DispatchDatagram(EncodeStopFollowing(), kLocal, kInterpreter, nullptr, nullptr);
  EXPECT_EQ(result.verdict, Verdict::kNoCallback);
  EXPECT_EQ(result.calls, 0);
}

TEST(DebugLinkDispatcher, CallbackGetsThePayloadOrNothing) {
  Collector collector;
  const Bytes follow = EncodeFollowTrunk(5);
  DispatchDatagram(follow, kLocal, kInterpreter, &Collector::Callback, &collector);
  DispatchDatagram(EncodeStopFollowing(), kLocal, kInterpreter, &Collector::Callback, &collector);
  const Bytes clear = EncodeClearFileBreakpoints("");
  DispatchDatagram(clear, kLocal, kInterpreter, &Collector::Callback, &collector);
  auto events = collector.Events();
  // ASSERT ends the test here on a wrong count, because the lines below index three events.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type, 10);
  EXPECT_FALSE(events[0].detailSet);
  EXPECT_EQ(events[0].payload, test::Payload(follow));
  EXPECT_EQ(events[1].type, 20);
  // Type 20 carries no payload, and the callback must see that as a null pointer, not as a pointer
  // to zero bytes.
  EXPECT_FALSE(events[1].dataSet);
  EXPECT_FALSE(events[1].detailSet);
  EXPECT_EQ(events[2].type, 80);
  EXPECT_EQ(events[2].payload, test::Payload(clear));  // the empty file that means every file
}

struct Pair {
  std::string name, value;
  // Needed to compare the vectors of pairs at the end of the walk test.
  bool operator==(const Pair&) const = default;
};

// Pairs found before the walk stops are still delivered. In "value without NUL" the bytes give
// a=1, then the name b, but the value 2 never ends, so b is left out. An empty value is no reason
// to stop; an empty name is, even with more pairs behind it.
TEST(DebugLinkDispatcher, TextWalkStopsAtTheEndOrAnEmptyName) {
  struct WalkCase {
    const char* name;
    Bytes text;
    std::vector<Pair> pairs;
  } cases[] = {
      {"two pairs", Texts({"a", "1", "b", "2"}), {{"a", "1"}, {"b", "2"}}},
      {"empty value", Texts({"a", ""}), {{"a", ""}}},
      {"no text", {}, {}},
      {"empty name first", Texts({"", "1", "b", "2"}), {}},
      {"empty name later", Texts({"a", "1", "", "b", "2"}), {{"a", "1"}}},
      {"name without value", Texts({"a", "1", "b"}), {{"a", "1"}}},
      {"value without NUL", Bytes{'a', 0, '1', 0, 'b', 0, '2'}, {{"a", "1"}}},
      {"name without NUL", Bytes{'a', 0, '1', 0, 'b'}, {{"a", "1"}}},
  };
  for (const WalkCase& c : cases) {
    Collector collector;
    // The claimed length equals the real one, so the length rule passes and the text alone decides
    // the outcome.
    DispatchDatagram(TextDatagram(c.text, int32_t(c.text.size())), kLocal, kStudio,
                     &Collector::Callback, &collector);
    std::vector<Pair> seen;
    for (const test::Received& r : collector.Events()) {
      EXPECT_EQ(r.type, 70) << c.name;
      EXPECT_EQ(r.detail, "voicemain") << c.name;
      EXPECT_EQ(r.line, 7) << c.name;
      seen.push_back({r.name, r.value});
    }
    // Compares order as well as content. For rows that expect no pairs this is the check that
    // counts, as the loop above has nothing to visit.
    EXPECT_EQ(seen, c.pairs) << c.name;
  }
}

}  // namespace
}  // namespace xvc::debuglink
