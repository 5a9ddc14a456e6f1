// The frame table, the four frames the core sends, and what the core hears of each type.
#include "agentserver/agent_frame.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "agent_fixtures.h"

namespace xvc::agentserver {
namespace {

using test::Bytes;
using test::Concat;
using test::Field;
using test::Le32;
using test::TrunkPayload;
using test::WireFrame;
using test::Zeros;

// The array starts at type 1, so type 4 is expected[3], 104 bytes: text fields of 20, 20, 30, 15
// and 15 plus the 4-byte trunk.
TEST(FrameTable, EveryTypeHasItsFixedLength) {
  const int32_t expected[] = {40, 45, 70, 104, 28, 5, 5, 4, 4, 8, 8,
                              4,  4,  4,  24,  24, 24, 24, 24, 32, 32, 42};
  for (int type = 1; type <= 22; ++type) {
    // Adds the type to any failure message, since all 22 share the same two checks.
    SCOPED_TRACE(type);
    // Fatal on purpose: the next line dereferences the optional, which must hold a value.
    ASSERT_TRUE(FixedPayloadLength(type).has_value());
    EXPECT_EQ(*FixedPayloadLength(type), expected[type - 1]);
  }
  // 0 and 23 lie just outside the valid range, 255 is the largest value the one-byte type field
  // can carry, and -1 covers a negative argument.
  for (int type : {0, 23, 255, -1}) EXPECT_FALSE(FixedPayloadLength(type).has_value()) << type;
}

// Pairs the encoder's output with bytes put together by the fixtures, which do not use the
// encoder, so a mistake in the encoder cannot hide in both.
struct OutgoingRow {
  const char* name;
  std::vector<uint8_t> built;
  Bytes expected;
};

void PrintTo(const OutgoingRow& row, std::ostream* out) { *out << row.name; }

class OutgoingFrames : public ::testing::TestWithParam<OutgoingRow> {};

TEST_P(OutgoingFrames, MatchTheReferenceBytes) {
  EXPECT_EQ(GetParam().built, GetParam().expected);
}

// "中文" in GBK: two two-byte characters.
const std::string kGbkTwo = "\xD6\xD0\xCE\xC4";

// The temporary strings behind c_str() live until the end of the full expression, long enough for
// NeedUserFrame to read them. Each text field keeps its last byte for the NUL: 25 letters in the
// 20-byte field are cut to 19, while exactly 19 pass unchanged. In the GBK row, 13 letters plus a
// two-byte character would need 15 bytes where 14 fit, so that character is dropped whole.
// Zeros(60) covers the last three text fields and Zeros(70) the first three.
INSTANTIATE_TEST_SUITE_P(
    Senders, OutgoingFrames,
    ::testing::Values(
        OutgoingRow{"DownUser", DownUserFrame(7), WireFrame(8, Le32(7))},
        OutgoingRow{"ToUserOk", ToUserOkFrame(-2), WireFrame(14, Le32(-2))},
        OutgoingRow{"WillTurnUserSendsTheLowByte", WillTurnUserFrame(3, 0x1234),
                    WireFrame(6, Concat({Le32(3), Bytes{0x34}}))},
        OutgoingRow{"WillTurnUserOne", WillTurnUserFrame(300, 1),
                    WireFrame(6, Concat({Le32(300), Bytes{0x01}}))},
        OutgoingRow{"NeedUser",
                    NeedUserFrame(5, {"8001", "13900001111", "vip", "sales", "zh"}),
                    WireFrame(4, Concat({Field("8001", 20), Field("13900001111", 20),
                                         Field("vip", 30), Field("sales", 15), Field("zh", 15),
                                         Le32(5)}))},
        OutgoingRow{"NeedUserNullTextsAreEmpty",
                    NeedUserFrame(1, {nullptr, "2", nullptr, nullptr, nullptr}),
                    WireFrame(4, Concat({Zeros(20), Field("2", 20), Zeros(60), Le32(1)}))},
        OutgoingRow{"NeedUserLongTextsKeepTheirNul",
                    NeedUserFrame(2, {std::string(25, 'a').c_str(), std::string(19, 'b').c_str(),
                                      std::string(40, 'c').c_str(), std::string(15, 'd').c_str(),
                                      std::string(14, 'e').c_str()}),
                    WireFrame(4, Concat({Field(std::string(19, 'a'), 20),
                                         Field(std::string(19, 'b'), 20),
                                         Field(std::string(29, 'c'), 30),
                                         Field(std::string(14, 'd'), 15),
                                         Field(std::string(14, 'e'), 15), Le32(2)}))},
        // 12 + 4 bytes fit in 14 only as 12 + 2: the second character is left out whole.
        OutgoingRow{"NeedUserCutsBetweenGbkCharacters",
                    NeedUserFrame(0, {"", "", "", (std::string(12, 'x') + kGbkTwo).c_str(),
                                      (std::string(13, 'y') + kGbkTwo).c_str()}),
                    WireFrame(4, Concat({Zeros(70), Field(std::string(12, 'x') + "\xD6\xD0", 15),
                                         Field(std::string(13, 'y'), 15), Le32(0)}))}),
    [](const auto& info) { return std::string(info.param.name); });

// When delivered is false the test ends before it looks at code, withPayload and argument, so
// their values in such rows are only fillers.
struct EventRow {
  const char* name;
  uint8_t type;
  int32_t trunk;
  bool delivered;
  int32_t code;
  bool withPayload;
  int32_t argument;
};

void PrintTo(const EventRow& row, std::ostream* out) { *out << row.name; }

class IncomingEvents : public ::testing::TestWithParam<EventRow> {};

TEST_P(IncomingEvents, ReachTheCoreAsTheTableSays) {
  const EventRow& row = GetParam();
  Frame frame;
  frame.type = row.type;
  // The dereference needs a type from 1 to 22; a row with another type would have no length to
  // use.
  frame.length = *FixedPayloadLength(row.type);
  // The trunk fills the first four bytes, which is where a type-13 message is expected to carry
  // it.
  const Bytes payload = TrunkPayload(row.trunk, size_t(frame.length));
  std::copy(payload.begin(), payload.end(), frame.payload.begin());

  const auto event = EventForFrame(frame);
  // Checks both directions: a missing event and an unwanted one each stop the test here.
  ASSERT_EQ(event.has_value(), row.delivered);
  // Reached without an event only when the row expects none, so there is nothing more to compare.
  if (!event) return;
  EXPECT_EQ(event->code, row.code);
  EXPECT_EQ(event->argument, row.argument);
  // Compares addresses, not contents: the event must point into the frame itself, so the frame has
  // to outlive any use of the event's payload.
  EXPECT_EQ(event->payload, row.withPayload ? frame.payload.data() : nullptr);
}

// For the types passed on with a payload, code repeats the type and argument is the fixed length,
// such as 28 for type 5. Type 13 instead yields code -1 with the trunk as argument and no payload;
// trunk 0 is an ordinary trunk there and must be delivered. Types the core itself sends, 4, 6, 8
// and 14, are ignored when they come in from the client.
INSTANTIATE_TEST_SUITE_P(
    Types, IncomingEvents,
    ::testing::Values(EventRow{"UserAssigned", 5, 3, true, 5, true, 28},
                      EventRow{"RingUser", 7, 3, true, 7, true, 5},
                      EventRow{"TransferAbandoned", 9, 3, true, 9, true, 4},
                      EventRow{"EndCall", 12, 3, true, 12, true, 4},
                      EventRow{"AgentLostForTrunk4", 13, 4, true, -1, false, 4},
                      EventRow{"AgentLostForTrunk0", 13, 0, true, -1, false, 0},
                      // 12345 would tell the core that every trunk is lost.
                      EventRow{"AgentLostCannotSpeakForAllTrunks", 13, 12345, false, 0, false, 0},
                      EventRow{"OtherUser", 20, 3, true, 20, true, 32},
                      EventRow{"OtherUserAlt", 21, 3, true, 21, true, 32},
                      EventRow{"AgentCommand", 22, 3, true, 22, true, 42},
                      EventRow{"Type1Ignored", 1, 3, false, 0, false, 0},
                      EventRow{"Type2Ignored", 2, 3, false, 0, false, 0},
                      EventRow{"Type3Ignored", 3, 3, false, 0, false, 0},
                      EventRow{"OwnNeedUserIgnored", 4, 3, false, 0, false, 0},
                      EventRow{"OwnWillTurnUserIgnored", 6, 3, false, 0, false, 0},
                      EventRow{"OwnDownUserIgnored", 8, 3, false, 0, false, 0},
                      EventRow{"Type10Ignored", 10, 3, false, 0, false, 0},
                      EventRow{"Type11Ignored", 11, 3, false, 0, false, 0},
                      EventRow{"OwnToUserOkIgnored", 14, 3, false, 0, false, 0},
                      EventRow{"Type15Ignored", 15, 3, false, 0, false, 0},
                      EventRow{"Type19Ignored", 19, 3, false, 0, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A negative number and a known positive one pin down sign and byte order: -2 is 0xFFFFFFFE,
// stored lowest byte first, and the bytes 39 30 00 00 read back as 0x3039, which is 12345. Writing
// and reading are checked against fixed bytes instead of each other, so the same byte-order
// mistake in both would still show.
TEST(FrameIntegers, AreLittleEndianAndSigned) {
  uint8_t bytes[4];
  WriteInt32(bytes, -2);
  EXPECT_EQ(Bytes(bytes, bytes + 4), (Bytes{0xFE, 0xFF, 0xFF, 0xFF}));
  const uint8_t wire[4] = {0x39, 0x30, 0x00, 0x00};
  EXPECT_EQ(ReadInt32(wire), 12345);
}

}  // namespace
}  // namespace xvc::agentserver
