// The signalling handler fed bytes, without a socket: each row is a sequence of datagrams from
// phones and what the channel and the last reply must be afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/sound_device/phone_signalling.h"
#include "phone_socket.h"

namespace {

using phonetest::CallDatagram;
using phonetest::HangUpDatagram;
using phonetest::Header;
using phonetest::KeysDatagram;
using phonetest::Le32;

// Rows fill these fields by position, so a new field or a changed order touches every row below.
// The last three describe the single channel once the whole sequence has been handled.
struct Row {
  // Becomes the test's name suffix, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  std::vector<std::string> datagrams;
  int lastResult;  // -1: the last datagram got no reply
  uint8_t lineState;
  // Outlives the call: after a hang-up the rows expect line state 0 with the caller still 7.
  int32_t caller;
  int digitCount;
};

// gtest finds this by argument-dependent lookup, so it must stay in Row's namespace.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class SignallingTable : public ::testing::TestWithParam<Row> {};

TEST_P(SignallingTable, Row) {
  const Row& row = GetParam();
  // One channel, fresh for each row, so a second phone finds it busy and no row depends on
  // another.
  std::vector<gavotte::ChannelRecord> channels(1);
  gavotte::PhoneMap phones;
  std::optional<std::string> reply;
  // Each pass overwrites the reply, so a refusal midway shows only through the channel's final
  // state.
  for (const std::string& d : row.datagrams)
    reply = gavotte::HandleDatagram(channels, phones, reinterpret_cast<const uint8_t*>(d.data()), d.size(),
                                    gavotte::PhoneAddress{0x7f000001, 4000});
  if (row.lastResult < 0) {
    EXPECT_FALSE(reply);
  } else {
    ASSERT_TRUE(reply);
    // 9 header bytes, 4 for the answered type and 1 for the result make 14; checking this first
    // keeps index 13 in range.
    ASSERT_EQ(reply->size(), 14u);
    EXPECT_EQ(int(uint8_t((*reply)[13])), row.lastResult);
  }
  // Checked for unanswered datagrams too: an ignored one must leave the channel at zero.
  EXPECT_EQ(channels[0].lineState, row.lineState);
  EXPECT_EQ(channels[0].caller, row.caller);
  EXPECT_EQ(channels[0].digitCount, row.digitCount);
}

// The explicit length is needed because the literal starts with a zero byte and would otherwise
// give an empty string.
const std::string kShort("\0\1\2", 3);

// In the length rows, 9 + 4 + 4 + 1 = 18 bytes agree with their length field of 9, while the
// disagreeing one claims 9 but carries 8.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, SignallingTable,
    ::testing::Values(
        Row{"call", {CallDatagram(7, 100)}, 1, 1, 7, 0},
        Row{"call_of_length_18", {Header(0, 7, 9) + Le32(100) + Le32(7) + "x"}, -1, 0, 0, 0},
        Row{"shorter_than_a_header", {kShort}, -1, 0, 0, 0},
        Row{"length_field_disagrees", {Header(0, 7, 9) + Le32(100) + Le32(7)}, -1, 0, 0, 0},
        Row{"unknown_type", {Header(9, 7, 0)}, -1, 0, 0, 0},
        Row{"payload_copy_of_the_number_is_used", {Header(0, 7, 8) + Le32(100) + Le32(8)}, 1, 1, 8, 0},
        Row{"second_phone_while_busy", {CallDatagram(7, 100), CallDatagram(8, 100)}, 0, 1, 7, 0},
        // Phone 8 had the channel before; phone 7 took it while 8 was on-hook: 8 calling again
        // must not take over 7's call.
        Row{"known_phone_whose_channel_is_taken",
            {CallDatagram(8, 100), HangUpDatagram(8), CallDatagram(7, 100), CallDatagram(8, 200)}, 0, 1, 7, 0},
        Row{"the_same_phone_calling_again_keeps_its_call",
            {CallDatagram(7, 100), CallDatagram(7, 100)}, 1, 1, 7, 0},
        Row{"hang_up_with_a_payload", {CallDatagram(7, 100), Header(1, 7, 3) + "abc"}, 1, 0, 7, 0},
        Row{"acknowledgement_gets_no_reply", {Header(3, 7, 5) + Le32(1) + "\1"}, -1, 0, 0, 0},
        Row{"keys_append", {CallDatagram(7, 100), KeysDatagram(7, "12"), KeysDatagram(7, "3")}, 1, 1, 7, 3},
        Row{"keys_exactly_fill_fifteen",
            {CallDatagram(7, 100), KeysDatagram(7, "1234567890"), KeysDatagram(7, "12345")}, 1, 1, 7, 15},
        Row{"keys_beyond_fifteen_restart",
            {CallDatagram(7, 100), KeysDatagram(7, "1234567890"), KeysDatagram(7, "123456")}, 1, 1, 7, 6},
        Row{"keys_while_idle_clear",
            {CallDatagram(7, 100), KeysDatagram(7, "12"), HangUpDatagram(7), KeysDatagram(7, "3")}, 1, 0, 7, 0},
        Row{"negative_key_count_refused", {CallDatagram(7, 100), KeysDatagram(7, "1", -2)}, 0, 1, 7, 0}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
