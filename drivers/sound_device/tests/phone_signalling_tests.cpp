// The signalling handler fed bytes, without a socket: each row is a sequence of datagrams from
// phones and what the channel and the last reply must be afterwards.
#include <gtest/gtest.h>

#include <algorithm>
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

// Where a datagram comes from: the phone that called, or a stranger.
enum Sender { kPhone, kOtherPort, kOtherAddress };

// Each stranger differs from the phone in one part only, the port (4001 against 4000) or the
// address, so a row shows that either difference alone is enough to make a sender a stranger.
gavotte::PhoneAddress AddressOf(Sender sender) {
  switch (sender) {
    case kOtherPort: return {0x7f000001, 4001};
    case kOtherAddress: return {0x7f000002, 4000};
    default: return {0x7f000001, 4000};
  }
}

// The initializers in the table fill the fields by position, so a new field belongs at the end
// with a default; otherwise the existing rows would shift their values.
struct Row {
  const char* name;
  std::vector<std::string> datagrams;
  int lastResult;  // -1: the last datagram got no reply
  uint8_t lineState;
  int32_t caller;
  int digitCount;
  std::vector<Sender> senders = {};  // one per datagram; missing ones are the phone
  // Expected count of datagrams the table booked as strays over the whole row, not just for the
  // last datagram.
  uint64_t strays = 0;
  int32_t called = -1;  // -1: not checked
};

// GoogleTest finds this overload by the argument's namespace and prints the row's name in a
// failure; without it the struct would be shown as raw bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class SignallingTable : public ::testing::TestWithParam<Row> {};

// Every row starts with one idle channel and an empty phone table, so a second caller has nowhere
// else to go. Only the reply to the last datagram is kept; the effect of earlier ones shows in the
// channel's state and the stray count.
TEST_P(SignallingTable, Row) {
  const Row& row = GetParam();
  std::vector<gavotte::ChannelRecord> channels(1);
  gavotte::PhoneTable phones;
  std::optional<std::string> reply;
  for (size_t i = 0; i < row.datagrams.size(); ++i) {
    const std::string& d = row.datagrams[i];
    const Sender sender = i < row.senders.size() ? row.senders[i] : kPhone;
    reply = gavotte::HandleDatagram(channels, phones, reinterpret_cast<const uint8_t*>(d.data()), d.size(),
                                    AddressOf(sender));
  }
  if (row.lastResult < 0) {
    EXPECT_FALSE(reply);
  } else {
    // The two fatal checks guard the access below: a missing or short reply ends the test here
    // instead of being read out of bounds.
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->size(), 14u);
    // The result is the last of 14 bytes: type (1), phone, length and answered type (4 each) take
    // offsets 0 to 12. The cast through uint8_t keeps a value above 127 from turning negative, and
    // int makes a failure print a number rather than a character.
    EXPECT_EQ(int(uint8_t((*reply)[13])), row.lastResult);
  }
  EXPECT_EQ(channels[0].lineState, row.lineState);
  EXPECT_EQ(channels[0].caller, row.caller);
  EXPECT_EQ(channels[0].digitCount, row.digitCount);
  EXPECT_EQ(phones.Strays(), row.strays);
  if (row.called >= 0) {
    EXPECT_EQ(channels[0].called, row.called);
  }
}

// The length is passed explicitly because the first byte is zero: built from the bare literal, the
// string would end there and be empty.
const std::string kShort("\0\1\2", 3);

// After the name and datagrams come the last result, line state, caller and digit count. The digit
// rows sit on both sides of the limit: 10 + 5 keys give 15, which fits, while 10 + 6 would be 16,
// so the buffer starts over and holds the last 6. A hang-up sets the line state to 0 but leaves
// the caller, which is why idle rows still expect 7. In the row of length 18 the header's 9 agrees
// with the payload, so it is the size of the call itself that is refused.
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
        Row{"negative_key_count_refused", {CallDatagram(7, 100), KeysDatagram(7, "1", -2)}, 0, 1, 7, 0},
        // A call is tied to the address and port it came from.
        Row{"keys_from_another_port_are_ignored_and_the_phone_still_works",
            {CallDatagram(7, 100), KeysDatagram(7, "12"), KeysDatagram(7, "3")}, 1, 1, 7, 1,
            {kPhone, kOtherPort, kPhone}, 1},
        Row{"keys_from_another_address_get_no_reply",
            {CallDatagram(7, 100), KeysDatagram(7, "12")}, -1, 1, 7, 0, {kPhone, kOtherAddress}, 1},
        Row{"hang_up_from_another_port_is_ignored",
            {CallDatagram(7, 100), HangUpDatagram(7)}, -1, 1, 7, 0, {kPhone, kOtherPort}, 1},
        Row{"the_phone_hangs_up_after_a_strangers_hang_up",
            {CallDatagram(7, 100), HangUpDatagram(7), HangUpDatagram(7)}, 1, 0, 7, 0,
            {kPhone, kOtherAddress, kPhone}, 1},
        Row{"calling_again_from_another_port_does_not_take_the_call",
            {CallDatagram(7, 100), CallDatagram(7, 200)}, -1, 1, 7, 0, {kPhone, kOtherPort}, 1, 100},
        // Phone 8's channel now carries 7's call; 8, even from the same socket, cannot end it.
        Row{"hang_up_under_another_number_is_ignored",
            {CallDatagram(8, 100), HangUpDatagram(8), CallDatagram(7, 100), HangUpDatagram(8)}, -1, 1, 7, 0, {}, 1},
        Row{"after_the_call_another_port_may_call",
            {CallDatagram(7, 100), HangUpDatagram(7), CallDatagram(7, 200), KeysDatagram(7, "4")}, 1, 1, 7, 1,
            {kPhone, kPhone, kOtherPort, kOtherPort}, 0, 200},
        Row{"keys_while_idle_from_anywhere_only_clear",
            {CallDatagram(7, 100), HangUpDatagram(7), KeysDatagram(7, "3")}, 1, 0, 7, 0,
            {kPhone, kPhone, kOtherAddress}, 0}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// The phone table's bound, through calls as phones make them: each row is a run of calls
// (each hung up again unless the number is listed as staying up) and which numbers the table
// must still know and must have forgotten afterwards.
struct BoundRow {
  const char* name;
  // Must exceed the number of calls that stay up, or the next call finds no free channel and the
  // test stops at its result check.
  size_t channels;
  std::vector<int32_t> calls;  // in order
  std::vector<int32_t> stayUp;  // their calls are not hung up
  std::vector<int32_t> known;
  // Samples are enough here; the flood row lists just the first number and the last one pushed
  // out.
  std::vector<int32_t> forgotten;
};

void PrintTo(const BoundRow& row, std::ostream* out) { *out << row.name; }

// Both ends are included: 1 to 64 gives 64 numbers.
std::vector<int32_t> Numbers(int32_t first, int32_t last) {
  std::vector<int32_t> out;
  for (int32_t n = first; n <= last; ++n) out.push_back(n);
  return out;
}

// Keeps the order of both parts, which matters for calls: the order in which numbers call decides
// which one the table forgets first.
std::vector<int32_t> Join(std::vector<int32_t> a, const std::vector<int32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class PhoneTableBound : public ::testing::TestWithParam<BoundRow> {};

TEST_P(PhoneTableBound, Holds) {
  const BoundRow& row = GetParam();
  std::vector<gavotte::ChannelRecord> channels(row.channels);
  // Gives each channel its own index, which the row with two channels needs to tell them apart.
  for (size_t i = 0; i < channels.size(); ++i) channels[i].index = int(i);
  gavotte::PhoneTable phones;
  auto send = [&](const std::string& d) {
    return gavotte::HandleDatagram(channels, phones, reinterpret_cast<const uint8_t*>(d.data()), d.size(),
                                   gavotte::PhoneAddress{0x7f000001, 4000});
  };
  // Each call must be accepted before the next is made. Hanging up frees the channel for the next
  // number, but the phone stays in the table, so the table fills although hardly any call is up.
  for (int32_t number : row.calls) {
    const auto reply = send(CallDatagram(number, 100));
    ASSERT_TRUE(reply);
    ASSERT_EQ(uint8_t((*reply)[13]), 1) << "call of " << number;
    if (std::find(row.stayUp.begin(), row.stayUp.end(), number) == row.stayUp.end()) send(HangUpDatagram(number));
    // Checked after every call and not just at the end, so that a table that outgrows its bound
    // for a while is caught too.
    ASSERT_LE(phones.Size(), gavotte::PhoneTable::kMaxPhones);
  }
  for (int32_t number : row.known) EXPECT_TRUE(phones.ChannelOf(number)) << number;
  for (int32_t number : row.forgotten) EXPECT_FALSE(phones.ChannelOf(number)) << number;
}

// With phone 1's call up, the 65th number cannot push out 1, the oldest, so 2 goes, and the 66th
// pushes out 3; 1 and 4 to 66 remain, 64 in all. When 1 merely calls again after 64, it becomes
// recent and 65 pushes out 2. Of the flood 1000 to 1999 the last 64 remain, from 1936 on.
INSTANTIATE_TEST_SUITE_P(
    Bound, PhoneTableBound,
    ::testing::Values(
        BoundRow{"sixty_four_phones_fit", 1, Numbers(1, 64), {}, Numbers(1, 64), {}},
        BoundRow{"the_next_forgets_the_least_recently_called", 1, Numbers(1, 65), {}, Numbers(2, 65), {1}},
        BoundRow{"calling_again_counts_as_recent", 1, Join(Numbers(1, 64), {1, 65}), {}, Join({1}, Numbers(3, 65)),
                 {2}},
        BoundRow{"a_phone_with_a_call_up_is_kept", 2, Numbers(1, 66), {1}, Join({1}, Numbers(4, 66)), {2, 3}},
        BoundRow{"a_flood_of_numbers_leaves_the_table_full_and_the_last_known", 1, Numbers(1000, 1999), {},
                 Numbers(1936, 1999), {1000, 1935}}),
    [](const ::testing::TestParamInfo<BoundRow>& info) { return std::string(info.param.name); });

// Calls Assign directly, because a full table of calls that are up would otherwise need a channel
// for each phone.
TEST(PhoneTable, RefusesANewPhoneWhenEveryEntryHasACallUp) {
  gavotte::PhoneTable phones;
  // Stands in for the question whether an entry's call is up; answering yes for every entry leaves
  // none that may be forgotten.
  const auto everyCallUp = [](int32_t, int) { return true; };
  for (int32_t n = 0; n < int32_t(gavotte::PhoneTable::kMaxPhones); ++n) ASSERT_TRUE(phones.Assign(n, n, everyCallUp));
  EXPECT_FALSE(phones.Assign(1000, 0, everyCallUp));
  EXPECT_EQ(phones.Size(), gavotte::PhoneTable::kMaxPhones);
  // Phone 5 was put on channel 5 by the loop, so this moves an existing entry to channel 7 and
  // needs no room.
  EXPECT_TRUE(phones.Assign(5, 7, everyCallUp)) << "a known phone is no new entry";
  EXPECT_EQ(phones.ChannelOf(5), 7);
}

}  // namespace
