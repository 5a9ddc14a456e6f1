/*
 * Pins the wire format of the debug link by comparing encoder output with bytes built
 * independently from small fixture helpers. Most tests are tables whose rows carry a name, printed
 * on failure, and a failing row does not stop the rows after it. Beyond whole datagrams they cover
 * the helpers the format rests on: cutting GBK text, truncating floats, carrying float bits and
 * sorting types into commands and reports.
 */
#include "debuglink/datagram.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <string>

#include "link_fixtures.h"

namespace xvc::debuglink {
namespace {

using test::Datagram;
using test::Field;
using test::Le32;
using test::Str;
using test::Zeros;

struct EncodeCase {
  const char* name;
  Bytes encoded;
  Bytes expected;
};

// Joins the parts with a NUL after each one, the last included, so an empty part adds a lone NUL.
// {"x", ""} becomes three bytes: x, NUL, NUL.
Bytes TextBytes(std::initializer_list<std::string> parts) {
  Bytes out;
  for (const std::string& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
    out.push_back(0);
  }
  return out;
}

TEST(DebugLinkDatagram, EveryTypeHasItsExactBytes) {
  // The negative value shows that the sign survives as two's complement: -2 travels as FE FF FF
  // FF.
  const ValueEntry ints[] = {{"a", 1}, {"count", -2}};
  const ValueEntry floats[] = {{"price", 2}};
  // 0.5f has the bits 0x3F000000 and -2.75f has 0xC0300000; sent low byte first, they are the 00
  // 00 00 3F and 00 00 30 C0 expected below.
  const ValueEntry exact[] = {{"half", FloatBits(0.5f)}, {"down", FloatBits(-2.75f)}};
  const Bytes texts = TextBytes({"name", "abc", "x", ""});
  // The first row spells out its bytes literally: five mark bytes, type 0x0A, then the trunk low
  // byte first. This anchors the header without the Datagram helper that most other rows use. The
  // two overlong texts check that a field keeps its last byte for the NUL, leaving 249 bytes of a
  // file and 19 of a function.
  const EncodeCase cases[] = {
      {"follow trunk 7", EncodeFollowTrunk(7),
       {0x28, 0x25, 0x23, 0x40, 0x2A, 0x0A, 0x07, 0x00, 0x00, 0x00}},
      {"follow trunk -1", EncodeFollowTrunk(-1), Datagram(10, {{0xFF, 0xFF, 0xFF, 0xFF}})},
      {"stop following", EncodeStopFollowing(), {0x28, 0x25, 0x23, 0x40, 0x2A, 0x14}},
      {"set breakpoint", EncodeSetBreakpoint(12, "c:/ivr/main.xvc"),
       Datagram(30, {Field("c:/ivr/main.xvc", 250), Le32(12)})},
      {"clear breakpoint puts the line first", EncodeClearBreakpoint(0x01020304, "a.xvc"),
       Datagram(40, {{0x04, 0x03, 0x02, 0x01}, Field("a.xvc", 250)})},
      {"clear one file", EncodeClearFileBreakpoints("/ivr/a.xvc"), Datagram(80, {Field("/ivr/a.xvc", 250)})},
      {"clear every file", EncodeClearFileBreakpoints(""), Datagram(80, {Zeros(250)})},
      {"position", EncodePosition(41, "/ivr/main.xvc"), Datagram(90, {Field("/ivr/main.xvc", 250), Le32(41)})},
      {"integer values", EncodeValues(kIntValues, 9, "voicemain", ints),
       Datagram(50, {Le32(2), Le32(9), Field("voicemain", 20), Field("a", 20), Le32(1),
                     Field("count", 20), Le32(-2)})},
      {"float values", EncodeValues(kFloatValues, -1, "f", floats),
       Datagram(60, {Le32(1), Le32(-1), Field("f", 20), Field("price", 20), Le32(2)})},
      {"exact float values", EncodeValues(kExactFloatValues, 6, "f", exact),
       Datagram(100, {Le32(2), Le32(6), Field("f", 20), Field("half", 20), {0x00, 0x00, 0x00, 0x3F},
                      Field("down", 20), {0x00, 0x00, 0x30, 0xC0}})},
      {"no values", EncodeValues(kIntValues, 3, "g", {}), Datagram(50, {Le32(0), Le32(3), Field("g", 20)})},
      {"text values", EncodeTexts(5, "voicemain", 2, texts),
       Datagram(70, {Le32(2), Le32(int32_t(texts.size())), Le32(5), Field("voicemain", 20), texts})},
      {"long file cut to keep its NUL", EncodePosition(1, std::string(300, 'p')),
       Datagram(90, {Field(std::string(249, 'p'), 250), Le32(1)})},
      {"long function cut to keep its NUL", EncodeValues(kIntValues, 0, std::string(25, 'f'), ints),
       Datagram(50, {Le32(2), Le32(0), Field(std::string(19, 'f'), 20), Field("a", 20), Le32(1),
                     Field("count", 20), Le32(-2)})},
  };
  for (const EncodeCase& c : cases) {
    // Compared as hex text so that a mismatch prints readable bytes.
    EXPECT_EQ(test::Hex(c.encoded), test::Hex(c.expected)) << c.name;
  }
}

TEST(DebugLinkDatagram, SizesFollowTheirTypes) {
  EXPECT_EQ(EncodeSetBreakpoint(0, "x").size(), 260u);
  EXPECT_EQ(EncodeClearBreakpoint(0, "x").size(), 260u);
  EXPECT_EQ(EncodePosition(0, "x").size(), 260u);
  EXPECT_EQ(EncodeClearFileBreakpoints("x").size(), 256u);
  std::vector<ValueEntry> twenty(20, ValueEntry{"v", 0});
  // 34 bytes of head and twenty entries of 24 make 514 bytes.
  EXPECT_EQ(EncodeValues(kIntValues, 0, "f", twenty).size(), 34u + 24u * 20u);
  Bytes text(123, 'x');
  // The text goes out at its own length, without padding: 38 + 123 = 161 bytes.
  EXPECT_EQ(EncodeTexts(0, "f", 1, text).size(), 38u + 123u);
}

// A GBK character here takes two bytes, so a limit of 3 on two such characters must fall back to
// 2, while plain ASCII is cut exactly at the limit. A lead byte with nothing after it counts as a
// single byte, and is kept if it fits.
TEST(DebugLinkDatagram, CutsNeverSplitAGbkCharacter) {
  struct Case {
    const char* name;
    std::string text;
    size_t limit;
    size_t expected;
  } cases[] = {
      {"ascii within", "abc", 5, 3},
      {"ascii cut", "abcdef", 4, 4},
      {"two characters fit", "\xC4\xE3\xBA\xC3", 4, 4},
      {"second character would be split", "\xC4\xE3\xBA\xC3", 3, 2},
      {"character after ascii would be split", "ab\xC4\xE3", 3, 2},
      {"lone lead byte at the end counts as one", "a\xC4", 2, 2},
      {"limit zero", "abc", 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(GbkCutLength(c.text, c.limit), c.expected) << c.name;
}

TEST(DebugLinkDatagram, FieldCutKeepsWholeGbkCharacters) {
  std::string file;
  for (int i = 0; i < 200; ++i) file += "\xC4\xE3";  // 400 bytes
  Bytes encoded = EncodeSetBreakpoint(0, file);
  // The 250-byte field leaves 249 for text, an odd number, so the cut drops to 248 and two zero
  // bytes follow. The 6 added to each index skips the header.
  EXPECT_EQ(encoded[6 + 247], 0xE3);  // 124 whole characters end at byte 248 of the field
  EXPECT_EQ(encoded[6 + 248], 0);
  EXPECT_EQ(encoded[6 + 249], 0);
}

// Values outside the int32 range stop at its nearest end, and NaN gives 0. Near 2^31 floats lie
// 128 apart, so 2147483520 is the largest one that still converts exactly.
TEST(DebugLinkDatagram, FloatsTruncateTowardZero) {
  struct Case {
    const char* name;
    float value;
    int32_t expected;
  } cases[] = {
      {"2.75", 2.75f, 2},
      {"-2.75", -2.75f, -2},
      {"0.5", 0.5f, 0},
      {"-0.5", -0.5f, 0},
      {"largest float below 2^31", 2147483520.0f, 2147483520},
      {"beyond the range", 3e9f, INT32_MAX},
      {"beyond the range below", -3e9f, INT32_MIN},
      {"infinity", std::numeric_limits<float>::infinity(), INT32_MAX},
      {"not a number", std::nanf(""), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(TruncateToInt32(c.value), c.expected) << c.name;
}

// The exact report carries the float's own bits; reading them back gives the same float.
TEST(DebugLinkDatagram, ExactFloatsKeepTheirValue) {
  struct Case {
    const char* name;
    float value;
    uint32_t bits;
  } cases[] = {
      {"0.5", 0.5f, 0x3F000000u},
      {"2.5", 2.5f, 0x40200000u},
      {"-2.75", -2.75f, 0xC0300000u},
      {"zero", 0.0f, 0u},
      {"negative zero", -0.0f, 0x80000000u},
      {"0.1 as the float nearest it", 0.1f, 0x3DCCCCCDu},
      {"largest float", std::numeric_limits<float>::max(), 0x7F7FFFFFu},
      {"infinity", std::numeric_limits<float>::infinity(), 0x7F800000u},
  };
  for (const Case& c : cases) {
    // Bits are compared rather than floats because 0.0f == -0.0f would hide a lost sign.
    EXPECT_EQ(uint32_t(FloatBits(c.value)), c.bits) << c.name;
    EXPECT_EQ(FloatBits(FloatFromBits(int32_t(c.bits))), int32_t(c.bits)) << c.name;
  }
  // NaN never equals itself, so it is tested by class, outside the table.
  EXPECT_TRUE(std::isnan(FloatFromBits(FloatBits(std::nanf("")))));
}

// Each type must belong to exactly one group, since the group decides which peer address a sender
// is checked against.
TEST(DebugLinkDatagram, CommandsAndReportsAreTheRightTypes) {
  for (int type : {10, 20, 30, 40, 80}) {
    EXPECT_TRUE(IsCommand(type)) << type;
    EXPECT_FALSE(IsReport(type)) << type;
  }
  for (int type : {50, 60, 70, 90, 100}) {
    EXPECT_TRUE(IsReport(type)) << type;
    EXPECT_FALSE(IsCommand(type)) << type;
  }
  // 0, 15 and 110 lie below, between and above the real types, so a plain range test would not be
  // enough; 100 shares its tens spacing with commands but is a report.
  EXPECT_FALSE(IsCommand(0) || IsReport(0) || IsCommand(100) || IsReport(15) || IsReport(110));
}

}  // namespace
}  // namespace xvc::debuglink
