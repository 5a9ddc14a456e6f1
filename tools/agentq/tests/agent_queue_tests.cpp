// The agent queue's policy and cues, fed the agent server's own frames without a socket. The
// frames the queue sends are checked against bytes laid out by hand.
#include <gtest/gtest.h>

#include <cstring>

#include "agentserver/frame_reassembler.h"
#include "tools/agentq/agent_queue.h"

namespace {

using agentq::AgentQueue;
using agentq::Bytes;
namespace as = xvc::agentserver;

// Narrowing to uint8_t keeps the low eight bits of each shift, so -7 becomes F9 FF FF FF.
Bytes Le32(int32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// A frame laid out by hand: tag, type, length, then the payload with the given pieces.
Bytes Wire(uint8_t type, size_t length, std::initializer_list<std::pair<size_t, Bytes>> pieces) {
  // Bytes that no piece covers stay zero, so a row can leave out a zero field. Pieces are not
  // checked against `length`; each must fit inside it.
  Bytes payload(length, 0);
  for (const auto& [at, bytes] : pieces) std::copy(bytes.begin(), bytes.end(), payload.begin() + long(at));
  Bytes out{'K', 'J', '*', '&', '(', type};
  for (uint8_t b : Le32(int32_t(length))) out.push_back(b);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

as::Frame FrameOf(const Bytes& wire) {
  as::FrameReassembler reassembler;
  std::vector<as::Frame> frames;
  reassembler.Feed(wire, frames);
  // A wrong count is recorded without stopping, and the empty Frame below keeps the helper from
  // indexing an empty vector.
  EXPECT_EQ(frames.size(), 1u);
  return frames.empty() ? as::Frame{} : frames[0];
}

// The five texts are the same for every trunk, so tests differ only in the trunk number; the last
// two are empty to show how the report prints them.
agentq::Reply Need(AgentQueue& queue, int32_t trunk) {
  return queue.OnFrame(FrameOf(as::NeedUserFrame(trunk, {"95500", "13800000000", "vip", "", ""})));
}
agentq::Reply Gone(AgentQueue& queue, int32_t trunk) { return queue.OnFrame(FrameOf(as::DownUserFrame(trunk))); }

// Each extension's text is built from its number, so user 4 carries \"a4\", which the expected
// frames repeat at offset 8.
agentq::QueueConfig RoundRobin(std::vector<int32_t> users) {
  agentq::QueueConfig config;
  for (int32_t u : users) config.extensions.push_back({u, "a" + std::to_string(u)});
  return config;
}

// Trunks 0, 1 and 2 take users 4, 5 and 6, so trunk 3 has to wait.
TEST(AgentQueueTest, RoundRobinOverFreeExtensionsAndAQueueWhenAllAreBusy) {
  AgentQueue queue(RoundRobin({4, 5, 6}));
  const auto first = Need(queue, 0);
  ASSERT_EQ(first.frames.size(), 1u);
  EXPECT_EQ(first.frames[0], Wire(5, 28, {{0, Le32(0)}, {4, Le32(4)}, {8, Text("a4")}}));
  EXPECT_EQ(first.report.front(), "need trunk=0 called=95500 caller=13800000000 text3=vip text4= text5=");
  EXPECT_EQ(first.report.back(), "assign trunk=0 user=4 text=a4");
  Need(queue, 1);
  Need(queue, 2);
  EXPECT_EQ(queue.ExtensionOf(1), 5);
  EXPECT_EQ(queue.ExtensionOf(2), 6);
  const auto fourth = Need(queue, 3);
  EXPECT_TRUE(fourth.frames.empty());
  EXPECT_EQ(fourth.report.back(), "queued trunk=3");
  EXPECT_EQ(queue.Waiting(), 1u);
  EXPECT_TRUE(Gone(queue, 9).report.empty()) << "a trunk without a request is no news";
  // Trunk 1 held user 5. Its going frees that user, and the same reply already assigns it to the
  // waiting trunk 3.
  const auto freed = Gone(queue, 1);
  ASSERT_EQ(freed.frames.size(), 1u);
  EXPECT_EQ(freed.frames[0], Wire(5, 28, {{0, Le32(3)}, {4, Le32(5)}, {8, Text("a5")}}));
  EXPECT_EQ(queue.ExtensionOf(1), -1);
  Gone(queue, 0);
  // User 5 was given last and 6 is still held by trunk 2, so the turn wraps round to 4, freed just
  // above.
  Need(queue, 7);
  EXPECT_EQ(queue.ExtensionOf(7), 4) << "round robin goes on after the last one given";
}

// Plain round robin would begin with user 0, so getting 1 twice shows that the sequence decides.
// Trunk 0 leaves first, so user 1 is free for its second turn.
TEST(AgentQueueTest, ScriptedSequenceThenNothing) {
  agentq::QueueConfig config = RoundRobin({0, 1});
  config.sequence = {1, 1};
  AgentQueue queue(config);
  Need(queue, 0);
  EXPECT_EQ(queue.ExtensionOf(0), 1);
  Gone(queue, 0);
  Need(queue, 2);
  EXPECT_EQ(queue.ExtensionOf(2), 1);
  // User 0 is still free here, yet nothing is sent: a finished sequence does not fall back to
  // round robin.
  EXPECT_TRUE(Need(queue, 3).frames.empty()) << "the sequence has run out";
}

// The report line comes in both modes; only the frame depends on autoGoAhead. Its payload is five
// bytes, the trunk followed by a single 1.
TEST(AgentQueueTest, GoAheadFollowsWillTransferUnlessSwitchedOff) {
  for (bool automatic : {true, false}) {
    agentq::QueueConfig config = RoundRobin({0});
    config.autoGoAhead = automatic;
    AgentQueue queue(config);
    const auto reply = queue.OnFrame(FrameOf(as::WillTurnUserFrame(2, 1)));
    EXPECT_EQ(reply.report.front(), "will-transfer trunk=2");
    if (automatic) {
      ASSERT_EQ(reply.frames.size(), 1u);
      EXPECT_EQ(reply.frames[0], Wire(7, 5, {{0, Le32(2)}, {4, {1}}}));
    } else {
      EXPECT_TRUE(reply.frames.empty());
    }
  }
}

// With autoAssign off, a request brings no frame even though user 0 is free. The cue then names
// user 3, which is not among the configured extensions, and it is accepted and remembered.
TEST(AgentQueueTest, ManualQueueAnswersOnlyCues) {
  agentq::QueueConfig config = RoundRobin({0});
  config.autoAssign = false;
  AgentQueue queue(config);
  EXPECT_TRUE(Need(queue, 0).frames.empty());
  std::string error;
  const auto reply = queue.Cue("assign 0 3 desk-3", &error);
  ASSERT_TRUE(reply) << error;
  EXPECT_EQ(reply->frames[0], Wire(5, 28, {{0, Le32(0)}, {4, Le32(3)}, {8, Text("desk-3")}}));
  EXPECT_EQ(queue.ExtensionOf(0), 3);
}

struct CueRow {
  std::string line;
  Bytes frame;  // empty: the cue is refused
};

// The rows pin down the byte layout as well as the parsing. For \"command 0 3 OK\" the second
// number goes first on the wire, 3 at offset 0 and 0 at offset 4. The two moves differ in type and
// in where the 3 lands, offset 24 or 20. Long texts are cut to leave a zero at the end of their
// field: 29 of 30 bytes for command, 19 of 20 for assign.
TEST(AgentQueueTest, Cues) {
  const CueRow rows[] = {
      {"goahead 1", Wire(7, 5, {{0, Le32(1)}, {4, {1}}})},
      {"abandon 2", Wire(9, 4, {{0, Le32(2)}})},
      {"end 0", Wire(12, 4, {{0, Le32(0)}})},
      {"lost 4", Wire(13, 4, {{0, Le32(4)}})},
      {"move 1 3", Wire(20, 32, {{24, Le32(3)}, {28, Le32(1)}})},
      {"move-afresh 1 3", Wire(21, 32, {{20, Le32(3)}, {28, Le32(1)}})},
      {"command 0 3 OK", Wire(22, 42, {{0, Le32(3)}, {4, Le32(0)}, {12, Text("OK")}})},
      {"command 0 -7", Wire(22, 42, {{0, Le32(-7)}})},
      {"command 0 1 " + std::string(40, 'x'), Wire(22, 42, {{0, Le32(1)}, {12, Text(std::string(29, 'x'))}})},
      {"assign 0 1 " + std::string(25, 'y'), Wire(5, 28, {{4, Le32(1)}, {8, Text(std::string(19, 'y'))}})},
      {"", {}},
      {"end", {}},
      {"end x", {}},
      {"end 1 2", {}},
      {"move 1", {}},
      {"command 0", {}},
      {"dance 1", {}},
  };
  for (const CueRow& row : rows) {
    SCOPED_TRACE(row.line);
    // A new queue for each row keeps one cue from affecting the next, and shows that these cues
    // work without an earlier request from the trunk.
    AgentQueue queue(RoundRobin({0}));
    std::string error;
    const auto reply = queue.Cue(row.line, &error);
    if (row.frame.empty()) {
      EXPECT_FALSE(reply);
      EXPECT_FALSE(error.empty());
    } else {
      // Must stop the test on failure, since the lines below dereference the reply.
      ASSERT_TRUE(reply) << error;
      ASSERT_EQ(reply->frames.size(), 1u);
      EXPECT_EQ(reply->frames[0], row.frame);
    }
  }
}

// The order of the list is kept, not sorted. Empty items are refused wherever they stand, so
// \"1,\" fails just as \"1,,2\" does.
TEST(AgentQueueTest, IndexLists) {
  EXPECT_EQ(agentq::ParseIndexList("0,2,1"), (std::vector<int32_t>{0, 2, 1}));
  for (const char* bad : {"", "1,,2", "a", "-1", "1,"}) EXPECT_FALSE(agentq::ParseIndexList(bad)) << bad;
}

}  // namespace
