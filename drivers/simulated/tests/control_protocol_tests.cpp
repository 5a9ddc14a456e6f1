// The control protocol fed line by line, without a socket: each row is a line a peer sends
// and the reply it must get, in order, against one exchange of two trunks and one extension.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/card_driver.h"
#include "drivers/simulated/control_protocol.h"
#include "drivers/simulated/exchange.h"
#include "platform/clock.h"

namespace {

using simexchange::Exchange;
using simexchange::ExecuteControlLine;

// Checks the control protocol by passing lines straight to ExecuteControlLine and comparing the
// whole reply text. A test plays both sides: the lines act as the peer, while direct Command and
// Info calls act as the host. Rows run in order against one exchange, so each reply depends on the
// rows before it. The audio test also replaces the platform clock, so playing time moves only when
// the test advances it.
struct Row {
  const char* line;
  const char* reply;
};

TEST(ControlProtocolTest, LinesAndReplies) {
  Exchange exchange;
  // Gives trunks 0 and 1 and one extension, so index 1 is valid for a trunk line but refused for
  // an extension line.
  exchange.Open({2, 1, 0});
  const std::vector<Row> rows = {
      {"", "error empty line"},
      {"   ", "error empty line"},
      {"launch 0", "error unknown command"},
      {"CALL 0", "error unknown command"},  // commands are lower case
      {"call 0 8001 95555", "ok"},
      {"call 0", "error refused"},
      {"call x", "error bad arguments"},
      {"call 1 1 2 3", "error bad arguments"},
      {"call 1", "ok"},  // no numbers at all
      {"trunkstate 1", "ok offered caller= called= keys= dialled=0 outcome=0 play=- record=- user=- bridge=-"},
      {"keys 0", "error bad arguments"},
      {"keys 0 1", "error refused"},  // offered, not yet answered
      {"keys 0 1 2", "error bad arguments"},
      {"hangup", "error bad arguments"},
      {"hangup 0 0", "error bad arguments"},
      {"hangup 1x", "error bad arguments"},
      {"hangup -1", "error refused"},
      {"hangup 1", "ok"},
      {"answer 0", "error refused"},
      {"fail 0", "error refused"},
      {"offhook 0", "ok"},
      {"offhook 1", "error refused"},  // one extension only
      {"dial 0 12*#", "ok"},
      {"dial 0 12x", "error refused"},
      {"\tuserstate  0 \r", "ok off-hook ringing=0 hungup=0 digits=12*# trunk=-"},
      {"userstate 5", "error refused"},
      {"onhook 0", "ok"},
      {"onhook 0", "error refused"},
      {"log", "ok"},
      {"log x", "error bad arguments"},
      {"log 0 1", "error bad arguments"},
      {"reset now", "error bad arguments"},
      {"reset", "ok"},
      {"trunkstate 0", "ok idle caller= called= keys= dialled=0 outcome=0 play=- record=- user=- bridge=-"},
  };
  // A mismatch does not end the loop, so one wrong reply early on can make later rows fail too;
  // look at the first failing line printed.
  for (const Row& row : rows) EXPECT_EQ(ExecuteControlLine(exchange, row.line), row.reply) << row.line;
}

TEST(ControlProtocolTest, OutgoingCallsAndTheLog) {
  Exchange exchange;
  exchange.Open({2, 1, 0});
  card::DialBlock dial{};
  std::snprintf(dial.caller, sizeof dial.caller, "800000001");
  std::snprintf(dial.number, sizeof dial.number, "95555");
  // Both trunks must be dialling before the rows run, as answer and fail are refused on a line
  // with no outgoing call.
  ASSERT_TRUE(exchange.Command(0, card::kChannelClass, card::kCmdDial, &dial));
  ASSERT_TRUE(exchange.Command(1, card::kChannelClass, card::kCmdDial, &dial));
  // Driver calls use absolute numbers: after two trunks, channel 2 is extension 0. The result is
  // checked by the rows, through ringing=1 and a log line without " refused".
  exchange.Command(2, card::kChannelClass, card::kCmdRing, nullptr);
  const std::vector<Row> rows = {
      {"answer 0", "ok"},
      {"answer 0", "error refused"},
      {"fail 1", "ok"},
      {"keys 0 5", "ok"},
      {"log", "ok 1012 ch=0 caller=800000001 number=95555\t1012 ch=1 caller=800000001 number=95555\t1008 ch=2"},
      {"log 1", "ok 1012 ch=1 caller=800000001 number=95555"},
      {"log 2", "ok 1008 ch=2"},
      {"trunkstate 0",
       "ok answered caller=800000001 called=95555 keys=5 dialled=1 outcome=1 play=- record=- user=- bridge=-"},
      {"trunkstate 1",
       "ok idle caller=800000001 called=95555 keys= dialled=1 outcome=2 play=- record=- user=- bridge=-"},
      {"userstate 0", "ok on-hook ringing=1 hungup=0 digits= trunk=-"},
  };
  // The log rows show only the three driver commands: what the peer did with answer, fail and keys
  // leaves no entry. Log lines are joined by tabs, since a reply is a single line. The failed call
  // leaves trunk 1 idle but keeps its numbers and outcome.
  for (const Row& row : rows) EXPECT_EQ(ExecuteControlLine(exchange, row.line), row.reply) << row.line;
}

TEST(ControlProtocolTest, ClosedExchangeRefusesEverythingButTheLog) {
  // Never opened, so there are no trunks to act on, but reading the log still succeeds with
  // nothing in it.
  Exchange exchange;
  EXPECT_EQ(ExecuteControlLine(exchange, "call 0"), "error refused");
  EXPECT_EQ(ExecuteControlLine(exchange, "trunkstate 0"), "error refused");
  EXPECT_EQ(ExecuteControlLine(exchange, "log"), "ok");
}

// Streamed audio for a bridge: what the caller says (speak) is kept only while the stream is
// on and read back through 1027; what 1028 queues plays at 8 bytes a millisecond of the clock,
// and heard gives the peer what has played; 519 says how much waits; 1029 drops it.
TEST(ControlProtocolTest, StreamedAudioBothWays) {
  xvc::ManualClock clock;
  // Installed before the exchange opens, so every tick it takes comes from this clock.
  xvc::SetSystemClock(&clock);
  Exchange exchange;
  exchange.Open({1, 0, 0});
  EXPECT_EQ(ExecuteControlLine(exchange, "speak 0 4142"), "error refused") << "no call";
  ASSERT_EQ(ExecuteControlLine(exchange, "call 0 1 2"), "ok");
  char buffer[64] = {};
  // The host's query that finds the offered call. The test sends no separate answer command before
  // audio starts to flow.
  ASSERT_EQ(exchange.Info(0, card::kChannelClass, card::kInfoNewCall, buffer), 1);
  EXPECT_EQ(ExecuteControlLine(exchange, "speak 0 4142"), "ok") << "said, but nobody listens yet";
  int32_t on = 1;
  // The switch is passed by pointer, so the command needs a variable holding 1 or 0.
  ASSERT_TRUE(exchange.Command(0, card::kChannelClass, card::kCmdAudioStream, &on));
  for (const Row& row : std::vector<Row>{{"speak 0 6162", "ok"}, {"speak 0 616", "error bad arguments"},
                                         {"speak 0 zz", "error bad arguments"}, {"speak 0", "error bad arguments"},
                                         {"heard x", "error bad arguments"}})
    EXPECT_EQ(ExecuteControlLine(exchange, row.line), row.reply) << row.line;
  uint8_t read[16] = {};
  // The second field is the room in the buffer and the third the length, which the command fills
  // in on a read. On a write the caller sets the third field instead.
  card::AudioBlock block{read, int32_t(sizeof read), 0};
  ASSERT_TRUE(exchange.Command(0, card::kChannelClass, card::kCmdAudioRead, &block));
  // Only 6162 comes back. The earlier 4142 was said before the stream was on, and the malformed
  // lines added nothing.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(read), size_t(block.length)), "ab");

  uint8_t said[16];
  // Sixteen different values, so the reply shows which bytes played and in what order.
  for (int i = 0; i < 16; ++i) said[i] = uint8_t(0xA0 + i);
  card::AudioBlock write{said, 0, 16};
  ASSERT_TRUE(exchange.Command(0, card::kChannelClass, card::kCmdAudioWrite, &write));
  // The answer is in milliseconds: 16 bytes at 8 per millisecond make 2.
  EXPECT_EQ(exchange.Info(0, card::kChannelClass, card::kInfoAudioQueued, buffer), 2);
  clock.Advance(1);
  EXPECT_EQ(ExecuteControlLine(exchange, "heard 0"), "ok a0a1a2a3a4a5a6a7");
  // One millisecond has played A0 to A7, which leaves 8 bytes, or 1 ms.
  EXPECT_EQ(exchange.Info(0, card::kChannelClass, card::kInfoAudioQueued, buffer), 1);
  ASSERT_TRUE(exchange.Command(0, card::kChannelClass, card::kCmdAudioFlush, nullptr));
  // Five milliseconds would be ample for the remaining 8 bytes, so an empty reply shows that the
  // flush dropped them.
  clock.Advance(5);
  EXPECT_EQ(ExecuteControlLine(exchange, "heard 0"), "ok") << "the flushed half never played";
  // One byte over the limit while the queue is empty after the flush, so the size of this block
  // alone causes the refusal.
  std::vector<uint8_t> tooMuch(card::kAudioQueueBytes + 1, 0x55);
  card::AudioBlock big{tooMuch.data(), 0, int32_t(tooMuch.size())};
  EXPECT_FALSE(exchange.Command(0, card::kChannelClass, card::kCmdAudioWrite, &big)) << "beyond two seconds";
  int32_t off = 0;
  ASSERT_TRUE(exchange.Command(0, card::kChannelClass, card::kCmdAudioStream, &off));
  // The same block was accepted earlier, so the refusal comes from the stream being off and not
  // from the data.
  EXPECT_FALSE(exchange.Command(0, card::kChannelClass, card::kCmdAudioWrite, &write)) << "the stream is off";
  // The clock is a local object, so it must be withdrawn before it goes out of scope, or later
  // tests would read a dead one.
  xvc::SetSystemClock(nullptr);
}

}  // namespace
