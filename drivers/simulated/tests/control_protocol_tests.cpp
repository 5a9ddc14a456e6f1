// The control protocol fed line by line, without a socket: each row is a line a peer sends
// and the reply it must get, in order, against one exchange of two trunks and one extension.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/card_driver.h"
#include "drivers/simulated/control_protocol.h"
#include "drivers/simulated/exchange.h"

namespace {

using simexchange::Exchange;
using simexchange::ExecuteControlLine;

// Feeds command lines to ExecuteControlLine and compares each reply in full with the expected
// text. The rows of a test run in order on one exchange, so each depends on the state left by
// those before it and cannot be moved freely. A line of the wrong shape gets "error bad
// arguments", while a well-formed one that the exchange does not accept gets "error refused". The
// tests cover parsing and incoming calls, then outgoing calls with the log, then an exchange that
// was never opened.
struct Row {
  const char* line;
  const char* reply;
};

TEST(ControlProtocolTest, LinesAndReplies) {
  Exchange exchange;
  // Trunks are channels 0 and 1, and the only extension, index 0, is channel 2.
  exchange.Open({2, 1, 0});
  // "hangup 1x" fails as a number, while "hangup -1" parses and is then refused. The refused "12x"
  // adds no digits at all, as the later digits=12*# shows. The log stays empty because it holds
  // the driver's commands, not the events sent by the peer.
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
  // EXPECT lets the loop go on after a mismatch, so one wrong reply can make later rows fail too;
  // look at the first failure.
  for (const Row& row : rows) EXPECT_EQ(ExecuteControlLine(exchange, row.line), row.reply) << row.line;
}

TEST(ControlProtocolTest, OutgoingCallsAndTheLog) {
  Exchange exchange;
  exchange.Open({2, 1, 0});
  card::DialBlock dial{};
  std::snprintf(dial.caller, sizeof dial.caller, "800000001");
  std::snprintf(dial.number, sizeof dial.number, "95555");
  // Both trunks dial so that one can be answered and the other fail. The rows below depend on it,
  // hence ASSERT.
  ASSERT_TRUE(exchange.Command(0, card::kChannelClass, card::kCmdDial, &dial));
  ASSERT_TRUE(exchange.Command(1, card::kChannelClass, card::kCmdDial, &dial));
  exchange.Command(2, card::kChannelClass, card::kCmdRing, nullptr);
  // Outcome 1 is answered and 2 is failed; the failed trunk is idle again but keeps its numbers.
  // Log entries are joined by tabs to keep the reply on one line.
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
  for (const Row& row : rows) EXPECT_EQ(ExecuteControlLine(exchange, row.line), row.reply) << row.line;
}

TEST(ControlProtocolTest, ClosedExchangeRefusesEverythingButTheLog) {
  Exchange exchange;
  EXPECT_EQ(ExecuteControlLine(exchange, "call 0"), "error refused");
  EXPECT_EQ(ExecuteControlLine(exchange, "trunkstate 0"), "error refused");
  // Reading the log needs no open card; with nothing recorded the reply is a bare "ok".
  EXPECT_EQ(ExecuteControlLine(exchange, "log"), "ok");
}

}  // namespace
