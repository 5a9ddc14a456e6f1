// The agent server through its exports, with a plain TCP client playing the agent queue on
// loopback. Each test configures a free port in its own application directory and stops the
// server at the end, so the next test starts afresh.
#include "agentserver/rookery.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <regex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "agent_fixtures.h"
#include "platform/clock.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace xvc::agentserver {
namespace {

using test::Accepted;
using test::Bytes;
using test::Concat;
using test::CountOf;
using test::Event;
using test::Field;
using test::Le32;
using test::Lost;
using test::Message;
using test::QueueClient;
using test::Recorder;
using test::TrunkPayload;
using test::WaitUntil;
using test::WireFrame;
using test::Zeros;

// The handlers registered with StartCTINet are plain functions without captures, so what they
// record has to live at namespace scope. Two recorders let a test tell which of two registered
// handlers was called.
Recorder g_first;
Recorder g_second;

void RecordFirst(int32_t user, int32_t code, const void* payload, int32_t argument) {
  g_first.Add(user, code, payload, argument);
}
void RecordSecond(int32_t user, int32_t code, const void* payload, int32_t argument) {
  g_second.Add(user, code, payload, argument);
}

// Control runs from Configure, which writes CTI.ini, through StartCTINet to a connecting client,
// whose events land in the recorders. TearDown runs before the members are destroyed, so the
// server is stopped while its directory and XVC_HOME still exist.
class AgentServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The recorders outlive a test, and WaitFor and Seen work on everything since the last Clear;
    // events left from an earlier test would shift the expected positions.
    g_first.Clear();
    g_second.Clear();
  }
  void TearDown() override { CTIStopNet(); }

  // Each call takes a new port and overwrites both the member and CTI.ini, so a test that still
  // needs the earlier port must save it first. The temporary stream closes at the end of the
  // statement, which puts the text in the file before a start reads it.
  void Configure(const std::string& queueAddress = "", const std::string& listenAddress = "") {
    port = test::FreePort();
    std::ofstream(home.File("CTI.ini"))
        << "[CTI网络配置]\n服务器端口=" << port << "\n排队服务器IP=" << queueAddress
        << "\n服务器地址=" << listenAddress << "\n";
  }

  // Configures, starts, connects one client from 127.0.0.1 and waits until it is the client.
  std::unique_ptr<QueueClient> StartWithClient() {
    Configure();
    // EXPECT rather than ASSERT, because a failed ASSERT returns without a value and this function
    // returns the client.
    EXPECT_TRUE(StartCTINet(0, &RecordFirst));
    auto client = std::make_unique<QueueClient>(port);
    EXPECT_TRUE(client->Connected());
    // The arrival is thereby event 1 in tests that begin here, and their later WaitFor counts
    // include it. Waiting also matters for the exports, which return false until there is a
    // client.
    EXPECT_EQ(g_first.WaitFor(1), std::vector<Event>{Accepted()});
    return client;
  }

  std::string Log() { return home.Read("NetSvrLog.txt"); }

  // Reads the log afresh on each poll and is satisfied by count or more occurrences. A test that
  // needs an exact number has to check CountOf itself.
  bool WaitForLog(const std::string& part, int count = 1) {
    return WaitUntil([&] { return CountOf(Log(), part) >= count; });
  }

  xvc::test::TempDir home;
  // Declared after home because its initializer uses home.Dir(); in the reverse order it would
  // read a directory object not yet constructed.
  xvc::test::ScopedEnv env{"XVC_HOME", home.Dir().c_str()};
  uint16_t port = 0;
};

// A frame is a 10-byte header (5 tag bytes, 1 type byte, 4 length bytes) and the payload. Here the
// payload is 4 + 4 + 20 = 28 bytes, so the frame has 38.
const Bytes kAssigned = WireFrame(5, Concat({Le32(3), Le32(7), Field("agent-007", 20)}));
const Bytes kEndCall = WireFrame(12, Le32(9));

TEST_F(AgentServerTest, FrameSplitOverThreeSendsIsDeliveredOnce) {
  auto client = StartWithClient();
  // The cuts fall at the awkward places: after 3 bytes the tag is incomplete, after 10 the header
  // is complete but none of the 28 payload bytes has been sent.
  ASSERT_TRUE(client->Send(Bytes(kAssigned.begin(), kAssigned.begin() + 3)));
  ASSERT_TRUE(client->Send(Bytes(kAssigned.begin() + 3, kAssigned.begin() + 10)));
  ASSERT_TRUE(client->Send(Bytes(kAssigned.begin() + 10, kAssigned.end())));
  // A later frame marks the end: had the first been delivered twice, it would stand third.
  ASSERT_TRUE(client->Send(kEndCall));

  const Bytes payload(kAssigned.begin() + 10, kAssigned.end());
  EXPECT_EQ(g_first.WaitFor(3),
            (std::vector<Event>{Accepted(), Message(5, payload), Message(12, Le32(9))}));
}

TEST_F(AgentServerTest, TwoFramesInOneSendAreBothDeliveredInOrder) {
  auto client = StartWithClient();
  // The payload is 4 + 4 + 4 + 30 = 42 bytes, so the second frame starts at byte 52 of the same
  // send and has to be found from the first one's length field.
  const Bytes command = WireFrame(22, Concat({Le32(1), Le32(6), Zeros(4), Field("ok", 30)}));
  ASSERT_TRUE(client->Send(Concat({command, kEndCall})));
  EXPECT_EQ(g_first.WaitFor(3),
            (std::vector<Event>{Accepted(), Message(22, Bytes(command.begin() + 10, command.end())),
                                Message(12, Le32(9))}));
}

TEST_F(AgentServerTest, EveryReportedTypeArrivesWithItsPayloadAndLength) {
  auto client = StartWithClient();
  // Pairs of frame type and payload length. The lengths differ between types, so a wrong length
  // for one would also misplace the frames behind it.
  const std::vector<std::pair<uint8_t, size_t>> reported = {{5, 28},  {7, 5},   {9, 4},  {12, 4},
                                                           {20, 32}, {21, 32}, {22, 42}};
  std::vector<Event> expected = {Accepted()};
  Bytes stream;
  for (auto [type, length] : reported) {
    const Bytes payload = TrunkPayload(type, length);
    stream = Concat({stream, WireFrame(type, payload)});
    expected.push_back(Message(type, payload));
  }
  // Types the core does not hear of, in between, must not disturb the order.
  stream = Concat({WireFrame(1, Zeros(40)), stream, WireFrame(10, Zeros(8)), WireFrame(8, Le32(2))});
  ASSERT_TRUE(client->Send(stream));
  ASSERT_TRUE(client->Send(kEndCall));
  // The end marker makes nine expected events: the arrival, seven reported frames and this one. If
  // type 10 or 8 were reported after all, it would stand in the marker's place and the comparison
  // would fail.
  expected.push_back(Message(12, Le32(9)));
  EXPECT_EQ(g_first.WaitFor(expected.size()), expected);
}

TEST_F(AgentServerTest, AgentLostMessageReachesTheHandlerAsMinusOneWithItsTrunk) {
  auto client = StartWithClient();
  // Type 13 does not arrive as a message with a payload like the types above: its four bytes
  // become the argument of the loss event, here 4.
  ASSERT_TRUE(client->Send(WireFrame(13, Le32(4))));
  EXPECT_EQ(g_first.WaitFor(2), (std::vector<Event>{Accepted(), Lost(4)}));
}

TEST_F(AgentServerTest, ClientClosingReachesTheHandlerAsMinusOneWith12345) {
  auto client = StartWithClient();
  client->Close();
  // The same event as for a lost agent, with 12345 where that one carries the trunk; the argument
  // is what tells the two apart.
  EXPECT_EQ(g_first.WaitFor(2), (std::vector<Event>{Accepted(), Lost(12345)}));
  EXPECT_TRUE(WaitForLog("Ip: 127.0.0.1,Socket : "));
  EXPECT_FALSE(CTIDownUser(1)) << "the client record is gone";
}

// One sequence of bytes that must cost the client its connection; name becomes part of the test's
// name.
struct MalformedRow {
  const char* name;
  Bytes bytes;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name instead of
// its raw bytes.
void PrintTo(const MalformedRow& row, std::ostream* out) { *out << row.name; }

class MalformedFrames : public AgentServerTest,
                        public ::testing::WithParamInterface<MalformedRow> {};

TEST_P(MalformedFrames, CloseTheClientWithoutAHandlerCall) {
  auto client = StartWithClient();
  ASSERT_TRUE(client->Send(GetParam().bytes));
  EXPECT_TRUE(client->WaitClosed());
  // The line is written after the core would have been told, so nothing can still be coming.
  ASSERT_TRUE(WaitForLog("Disconneted"));
  EXPECT_EQ(g_first.Seen(), std::vector<Event>{Accepted()});
  EXPECT_FALSE(CTIDownUser(1));

  // The record is free again: the next connection becomes the client.
  QueueClient next(port);
  // Two arrivals with no loss between them: dropping a client for a bad frame is not reported to
  // the handler, unlike a client that closes by itself.
  EXPECT_EQ(g_first.WaitFor(2), (std::vector<Event>{Accepted(), Accepted()}));
}

// Each row departs from a good frame in one respect. WrongTag is kEndCall with '*' instead of '('
// as fifth tag byte, type 9 gets 5 payload bytes instead of 4, 23 and 0 are types outside the
// accepted ones, and NegativeLength states -4 before four real bytes.
INSTANTIATE_TEST_SUITE_P(
    Frames, MalformedFrames,
    ::testing::Values(
        MalformedRow{"WrongTag", Concat({Bytes{'K', 'J', '*', '&', '*', 12}, Le32(4), Le32(9)})},
        MalformedRow{"Type9WithLength5", WireFrame(9, Concat({Le32(1), Bytes{0}}))},
        MalformedRow{"Type23", WireFrame(23, Le32(1))},
        MalformedRow{"Type0", WireFrame(0, Le32(1))},
        MalformedRow{"NegativeLength", WireFrame(12, Le32(1), -4)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AgentServerTest, SecondClientIsLoggedAndRefusedWhileTheFirstKeepsWorking) {
  auto first = StartWithClient();
  QueueClient second(port);
  ASSERT_TRUE(second.Connected());
  EXPECT_TRUE(second.WaitClosed());
  // Two matches are needed because the first client has already logged one; the second shows that
  // a refused connection is logged as connected before it is closed.
  EXPECT_TRUE(WaitForLog(" Connected!", 2));
  EXPECT_TRUE(WaitForLog("Disconneted"));

  // Traffic is checked in both directions after the refusal: a frame from the first client reaches
  // the handler, and an export's frame still goes to that client.
  ASSERT_TRUE(first->Send(WireFrame(9, Le32(2))));
  EXPECT_EQ(g_first.WaitFor(2), (std::vector<Event>{Accepted(), Message(9, Le32(2))}));
  ASSERT_TRUE(CTIDownUser(2));
  EXPECT_EQ(first->Read(14), WireFrame(8, Le32(2)));
}

// Who reaches the listening socket (the address it listens on) and who of those becomes the
// client (the queue address). Any 127.x.y.z reaches this machine, so a connection to
// 127.0.0.2 stands for one from the network, and one from 127.0.0.2 for another machine.
enum class Outcome { kNotListening, kRefused, kClient };

// from is the address the client connects from and to the one it connects to. The two configured
// addresses are empty strings, not null, when unset, since the test reads their first character.
struct PeerRow {
  const char* name;
  const char* queueAddress;
  const char* listenAddress;
  const char* from;
  const char* to;
  Outcome outcome;
};

void PrintTo(const PeerRow& row, std::ostream* out) { *out << row.name; }

class PeerAddressRule : public AgentServerTest, public ::testing::WithParamInterface<PeerRow> {};

TEST_P(PeerAddressRule, DecidesWhoBecomesTheClient) {
  const PeerRow& row = GetParam();
  Configure(row.queueAddress, row.listenAddress);
  ASSERT_TRUE(StartCTINet(0, &RecordFirst));
  QueueClient client(port, row.from, row.to);
  if (row.outcome == Outcome::kNotListening) {
    EXPECT_FALSE(client.Connected());
    // The same peer reaches the address the server does listen on.
    const bool listenAddressUsed = *row.queueAddress != 0 && *row.listenAddress != 0;
    QueueClient served(port, row.from, listenAddressUsed ? row.listenAddress : "127.0.0.1");
    ASSERT_TRUE(served.Connected());
    EXPECT_TRUE(WaitForLog(std::string("UserIP: ") + row.from + " ,Socket : "));
    // Exactly one arrival line, from the served connection: the failed attempt must not have been
    // accepted and logged.
    EXPECT_EQ(CountOf(Log(), "UserIP: "), 1) << Log();
    return;
  }
  ASSERT_TRUE(client.Connected());
  EXPECT_TRUE(WaitForLog(std::string("UserIP: ") + row.from + " ,Socket : "));
  if (row.outcome == Outcome::kClient) {
    EXPECT_EQ(g_first.WaitFor(1), std::vector<Event>{Accepted()});
    // Being the client means more than being connected: the export succeeds and its 14-byte frame
    // (10 of header, 4 of payload) comes out at this peer.
    ASSERT_TRUE(CTIToUserOK(6));
    EXPECT_EQ(client.Read(14), WireFrame(14, Le32(6)));
  } else {
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_TRUE(WaitForLog(std::string("Ip: ") + row.from + ",Socket : "));
    // The departure line has been seen by now, so an arrival wrongly reported for this peer would
    // already be recorded.
    EXPECT_TRUE(g_first.Seen().empty());
    EXPECT_FALSE(CTIToUserOK(6));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Peers, PeerAddressRule,
    ::testing::Values(
        PeerRow{"OtherAddressIsRefused", "127.0.0.2", "", "127.0.0.1", "127.0.0.1", Outcome::kRefused},
        PeerRow{"AnotherMachineIsRefused", "127.0.0.3", "", "127.0.0.2", "127.0.0.1", Outcome::kRefused},
        PeerRow{"ConfiguredAddressIsAccepted", "127.0.0.2", "", "127.0.0.2", "127.0.0.1", Outcome::kClient},
        PeerRow{"WithAQueueEveryAddressListens", "127.0.0.2", "", "127.0.0.2", "127.0.0.3", Outcome::kClient},
        PeerRow{"WithAQueueTheListenAddressIsUsed", "127.0.0.2", "127.0.0.4", "127.0.0.2", "127.0.0.4",
                Outcome::kClient},
        PeerRow{"WithAQueueNoOtherAddressListens", "127.0.0.2", "127.0.0.4", "127.0.0.2", "127.0.0.1",
                Outcome::kNotListening},
        PeerRow{"EmptyRuleAcceptsAnyLoopbackPeer", "", "", "127.0.0.3", "127.0.0.1", Outcome::kClient},
        PeerRow{"EmptyRuleListensOnLoopbackOnly", "", "", "127.0.0.1", "127.0.0.2", Outcome::kNotListening},
        PeerRow{"EmptyRuleIgnoresTheListenAddress", "", "127.0.0.4", "127.0.0.1", "127.0.0.4",
                Outcome::kNotListening},
        PeerRow{"UnreadableRuleAcceptsNobody", "queue-host", "", "127.0.0.1", "127.0.0.1", Outcome::kRefused}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AgentServerTest, AnUnusedListenAddressIsLogged) {
  Configure("", "127.0.0.4");
  ASSERT_TRUE(StartCTINet(0, &RecordFirst));
  // The log is read once without polling, so the line has to be in the file by the time
  // StartCTINet returns.
  EXPECT_NE(Log().find(":    服务器地址 127.0.0.4 not used: 排队服务器IP is empty, listening on 127.0.0.1 only\n\n"),
            std::string::npos)
      << Log();
}

class UnusableListenAddresses : public AgentServerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(UnusableListenAddresses, FailTheStartInsteadOfListeningElsewhere) {
  Configure("127.0.0.2", GetParam());
  EXPECT_FALSE(StartCTINet(0, &RecordFirst));
  // Connects from the configured queue address, so a failure here means that nothing listens, not
  // that the peer was refused.
  QueueClient client(port, "127.0.0.2");
  EXPECT_FALSE(client.Connected());
  EXPECT_NE(Log().find(std::string(":    bind Socket faild: 服务器地址 \"") + GetParam() +
                       "\" is not an IPv4 address\n\n"),
            std::string::npos)
      << Log();
}

// A host name, an address with three parts, one with a part above 255 and an IPv6 address: none is
// resolved, completed or cut to something usable.
INSTANTIATE_TEST_SUITE_P(Addresses, UnusableListenAddresses,
                         ::testing::Values("ivr-host", "127.0.0", "300.1.1.1", "::1"));

TEST_F(AgentServerTest, AListenAddressNotOfThisMachineFailsTheStart) {
  Configure("127.0.0.2", "192.0.2.1");  // set aside for documentation, on no machine
  EXPECT_FALSE(StartCTINet(0, &RecordFirst));
  EXPECT_NE(Log().find(":    bind Socket faild with Error: 99\n\n"), std::string::npos) << Log();
}

// Pairs an export call, its arguments bound in the lambda, with the exact bytes the client must
// receive for it.
struct SenderRow {
  const char* name;
  std::function<bool()> send;
  Bytes frame;
};

const std::vector<SenderRow>& Senders() {
  // The trunk comes first in CTINeedUser's arguments but last in its frame, at offset 20 + 20 + 30
  // + 15 + 15 = 100 of 104 bytes. CTIWillTurnUser sends just the low byte of its second argument:
  // 0x101 goes out as 0x01.
  static const std::vector<SenderRow> rows = {
      {"NeedUser", [] { return CTINeedUser(11, "8001", "13900001111", "vip", "sales", "zh"); },
       WireFrame(4, Concat({Field("8001", 20), Field("13900001111", 20), Field("vip", 30),
                            Field("sales", 15), Field("zh", 15), Le32(11)}))},
      {"WillTurnUser", [] { return CTIWillTurnUser(11, 0x101); },
       WireFrame(6, Concat({Le32(11), Bytes{0x01}}))},
      {"DownUser", [] { return CTIDownUser(11); }, WireFrame(8, Le32(11))},
      {"ToUserOK", [] { return CTIToUserOK(11); }, WireFrame(14, Le32(11))},
  };
  return rows;
}

void PrintTo(const SenderRow& row, std::ostream* out) { *out << row.name; }

class SenderExports : public AgentServerTest, public ::testing::WithParamInterface<SenderRow> {};

TEST_P(SenderExports, WithoutAClientReturnFalseAndLogNothing) {
  Configure();
  ASSERT_TRUE(StartCTINet(0, &RecordFirst));
  EXPECT_FALSE(GetParam().send());
  EXPECT_EQ(Log(), "");
}

// Neither Configure nor StartCTINet has run here, so TearDown also calls CTIStopNet on a server
// that was never started.
TEST_P(SenderExports, BeforeAnyStartReturnFalse) { EXPECT_FALSE(GetParam().send()); }

TEST_P(SenderExports, DeliverTheirFrameToTheClient) {
  auto client = StartWithClient();
  ASSERT_TRUE(GetParam().send());
  ASSERT_TRUE(CTIToUserOK(99));  // what follows the frame, so nothing may come between
  EXPECT_EQ(client->Read(GetParam().frame.size() + 14),
            Concat({GetParam().frame, WireFrame(14, Le32(99))}));
}

INSTANTIATE_TEST_SUITE_P(Exports, SenderExports, ::testing::ValuesIn(Senders()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AgentServerTest, FramesSentFromSeveralThreadsArriveWhole) {
  auto client = StartWithClient();
  constexpr int kThreads = 4, kEach = 300;
  std::atomic<int> accepted{0};
  std::vector<std::thread> senders;
  // Trunk numbers encode their origin as t * 1000 + i, which stays unambiguous while kEach is at
  // most 1000. Even threads send 114-byte frames and odd ones 14-byte frames, so interleaved
  // writes would break the header checks below.
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([t, &accepted] {
      for (int i = 0; i < kEach; ++i) {
        const bool sent = t % 2 ? CTIDownUser(t * 1000 + i)
                                : CTINeedUser(t * 1000 + i, "1", "2", "3", "4", "5");
        accepted += sent ? 1 : 0;
      }
    });
  }
  // Nothing is read until the threads have finished, so 600 * 114 + 600 * 14 = 76,800 bytes must
  // find room in the server's queue and the kernel's buffers without the client being dropped.
  for (std::thread& sender : senders) sender.join();
  ASSERT_EQ(accepted, kThreads * kEach);

  // Read every frame back and check that each is whole and each thread's come in its order.
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kEach; ++n) {
    const Bytes head = client->Read(10);
    ASSERT_EQ(head.size(), 10u) << "frame " << n;
    ASSERT_EQ(Bytes(head.begin(), head.begin() + 5), (Bytes{'K', 'J', '*', '&', '('}));
    const size_t length = head[5] == 4 ? 104 : 4;
    ASSERT_EQ(head, Concat({Bytes(head.begin(), head.begin() + 6), Le32(int32_t(length))}));
    const Bytes payload = client->Read(length);
    ASSERT_EQ(payload.size(), length);
    // The trunk is the last field of a type 4 payload and the whole payload of a type 8 one. Bytes
    // D5 07 00 00 give 213 + 7 * 256 = 2005: thread 2, its sixth frame.
    const size_t at = head[5] == 4 ? 100 : 0;
    const int32_t trunk = int32_t(payload[at] | payload[at + 1] << 8 | payload[at + 2] << 16 |
                                  payload[at + 3] << 24);
    const int thread = trunk / 1000;
    // Order is required within a thread, not between threads, hence one counter for each.
    ASSERT_EQ(trunk % 1000, next[size_t(thread)]++) << "thread " << thread;
  }
}

// A client that stops reading is dropped once its unsent frames pass the bound, instead of
// the host keeping every frame for it.
TEST_F(AgentServerTest, ClientThatNeverReadsIsDroppedAtTheSendBound) {
  port = test::FreePort();
  // Written by hand because Configure has no parameter for the send bound. The 64 KB here are the
  // 65536 bytes named in the log line below.
  std::ofstream(home.File("CTI.ini")) << "[CTI网络配置]\n服务器端口=" << port << "\n发送队列上限KB=64\n";
  ASSERT_TRUE(StartCTINet(0, &RecordFirst));
  QueueClient client(port);
  ASSERT_TRUE(client.Connected());
  ASSERT_EQ(g_first.WaitFor(1), std::vector<Event>{Accepted()});

  // The kernel's buffers take a few MB first; past them only the bound stands in the way.
  constexpr int kFrames = 400'000;  // 45 MB of requests
  // A false return ends the loop and means the client has been dropped; sent also serves as the
  // trunk number.
  int sent = 0;
  while (sent < kFrames && CTINeedUser(sent, "1", "2", "3", "4", "5")) ++sent;
  EXPECT_LT(sent, kFrames) << "the queue of a client that never reads grew past 45 MB";
  EXPECT_TRUE(WaitForLog("does not read, over 65536 bytes unsent; Disconnected"));
  EXPECT_EQ(g_first.WaitFor(2), (std::vector<Event>{Accepted(), Lost(12345)}));
  EXPECT_FALSE(CTIDownUser(1));  // no client any more

  // The next client is served as usual.
  QueueClient next(port);
  ASSERT_TRUE(next.Connected());
  // A TCP connect can succeed before the server has accepted the connection, so the export is
  // polled until it finds a client. Failed calls send nothing, and the one that succeeds ends the
  // polling, so a single frame waits to be read.
  ASSERT_TRUE(WaitUntil([] { return CTIDownUser(4); }));
  EXPECT_EQ(next.Read(14), WireFrame(8, Le32(4)));
}

TEST_F(AgentServerTest, SecondStartReturnsFalseButReplacesHandlerAndUserValue) {
  Configure();
  ASSERT_TRUE(StartCTINet(1, &RecordFirst));
  EXPECT_FALSE(StartCTINet(2, &RecordSecond));
  QueueClient client(port);
  ASSERT_TRUE(client.Connected());
  // The handler and the user value 2 come from the start that returned false. Both are replaced
  // together, and the server started by the first call now reports to them.
  EXPECT_EQ(g_second.WaitFor(1), std::vector<Event>{Accepted(2)});
  ASSERT_TRUE(client.Send(WireFrame(13, Le32(5))));
  EXPECT_EQ(g_second.WaitFor(2), (std::vector<Event>{Accepted(2), Lost(5, 2)}));
  EXPECT_TRUE(g_first.Seen().empty());
}

TEST_F(AgentServerTest, SecondStartKeepsTheRunningPort) {
  Configure();
  // Configure overwrites port below, so the number the server really listens on is kept here.
  const uint16_t running = port;
  ASSERT_TRUE(StartCTINet(0, &RecordFirst));
  Configure();  // a different port in the file now
  EXPECT_FALSE(StartCTINet(0, &RecordFirst));
  QueueClient client(running);
  EXPECT_TRUE(client.Connected());
  EXPECT_EQ(g_first.WaitFor(1), std::vector<Event>{Accepted()});
}

TEST_F(AgentServerTest, FailedStartIsLoggedAndMayBeRetried) {
  Configure();
  const int blocker = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(blocker, 1), 0);

  EXPECT_FALSE(StartCTINet(0, &RecordFirst));
  EXPECT_NE(Log().find(":    bind Socket faild with Error: 98\n\n"), std::string::npos) << Log();
  close(blocker);

  // True rather than false shows that the failed start left nothing behind that counts as a
  // running server.
  EXPECT_TRUE(StartCTINet(0, &RecordFirst));
  QueueClient client(port);
  EXPECT_EQ(g_first.WaitFor(1), std::vector<Event>{Accepted()});
}

struct BadPortRow {
  const char* name;
  const char* value;
};

void PrintTo(const BadPortRow& row, std::ostream* out) { *out << row.name; }

class UnusablePorts : public AgentServerTest, public ::testing::WithParamInterface<BadPortRow> {};

// Cut to 16 bits, -1 would become port 65535 and 70000 would become 4464, and the server would
// listen where nobody looks for it. The start has to fail instead.
TEST_P(UnusablePorts, FailTheStartInsteadOfListeningElsewhere) {
  std::ofstream(home.File("CTI.ini")) << "[CTI网络配置]\n服务器端口=" << GetParam().value << "\n";
  EXPECT_FALSE(StartCTINet(0, &RecordFirst));
  EXPECT_NE(Log().find(":    bind Socket faild with Error: 22\n\n"), std::string::npos) << Log();
}

INSTANTIATE_TEST_SUITE_P(Ports, UnusablePorts,
                         ::testing::Values(BadPortRow{"Negative", "-1"},
                                           BadPortRow{"Beyond16Bits", "70000"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AgentServerTest, LogLinesHaveTheirExactForm) {
  // Declared before zone and so destroyed after it: TZ has its old value back when tzset reads it
  // again.
  struct ZoneReset {
    ~ZoneReset() { tzset(); }
  } zoneReset;
  xvc::test::ScopedEnv zone("TZ", "CST-8");
  tzset();
  // This is 22:13:20 UTC on 14 November 2023. POSIX writes zones with the sign reversed, so CST-8
  // is eight hours ahead of UTC, which gives 6:13:20 on the 15th.
  xvc::ManualClock clock(1700000000);
  SetSystemClock(&clock);

  auto client = StartWithClient();
  client->Close();
  ASSERT_TRUE(WaitForLog("Disconneted"));
  // The server is stopped before the system clock is switched back, and the switch comes before
  // the local clock object goes out of scope.
  CTIStopNet();
  SetSystemClock(nullptr);

  // The back-reference \1 demands the same socket number in both lines. regex_match covers the
  // whole file, so an extra line, a zero-padded hour or a missing blank line fails the test.
  const std::regex expected(
      "2023年11月15日6时13分20秒:    UserIP: 127\\.0\\.0\\.1 ,Socket : ([0-9]+) Connected!\n\n"
      "2023年11月15日6时13分20秒:    Ip: 127\\.0\\.0\\.1,Socket : \\1 Disconneted\n\n");
  EXPECT_TRUE(std::regex_match(Log(), expected)) << Log();
}

// On the client's arrival: answers at once, tries to stop the server and registers again.
std::atomic<int> g_reentryStarts{-1};
void Reenter(int32_t user, int32_t code, const void* payload, int32_t argument) {
  if (code == -123) {
    CTIToUserOK(user);
    CTIStopNet();
    g_reentryStarts = StartCTINet(user + 1, &RecordFirst) ? 1 : 0;
  }
}

TEST_F(AgentServerTest, HandlerMayCallTheExports) {
  Configure();
  g_reentryStarts = -1;
  ASSERT_TRUE(StartCTINet(41, &Reenter));
  QueueClient client(port);
  EXPECT_EQ(client.Read(14), WireFrame(14, Le32(41)));
  ASSERT_TRUE(client.Send(WireFrame(13, Le32(8))));
  // Trace of the values: 41 is registered first and comes back in the reply frame, then the
  // handler registers 42 with RecordFirst. Lost(8, 42) therefore shows both that the stop inside
  // the handler did not end the server and that the new registration took effect.
  EXPECT_EQ(g_first.WaitFor(1), std::vector<Event>{Lost(8, 42)}) << "still running, new handler";
  // The client's frames are read only once its -123 has been handled.
  EXPECT_EQ(g_reentryStarts, 0) << "from the handler a start only registers";
}

TEST_F(AgentServerTest, StopClosesTheClientSilentlyAndFreesThePort) {
  auto client = StartWithClient();
  CTIStopNet();
  EXPECT_TRUE(client->WaitClosed());
  // Checked without waiting, as soon as the client has seen its connection close; the arrival is
  // still the one event recorded.
  EXPECT_EQ(g_first.Seen(), std::vector<Event>{Accepted()}) << "a deliberate stop is not a loss";
  EXPECT_EQ(CountOf(Log(), "Disconneted"), 0);
  EXPECT_FALSE(CTIDownUser(1));

  // Configure has not been called again, so CTI.ini still names the port just given up. The
  // recorder is not cleared either, which is why the new client's arrival is event 2.
  EXPECT_TRUE(StartCTINet(0, &RecordFirst)) << "the same port again";
  QueueClient again(port);
  EXPECT_EQ(g_first.WaitFor(2), (std::vector<Event>{Accepted(), Accepted()}));
}

}  // namespace
}  // namespace xvc::agentserver
