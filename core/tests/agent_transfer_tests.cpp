// The agent transfer as a call flow uses it: a compiled script calls turnagint on a trunk of
// the simulated exchange, on a manual clock, while the agent-queue simulator answers from its
// own thread over real TCP on loopback through this build's agent server. Each step is one
// scheduling pass; where the queue must answer first, the test waits for the answer to reach
// the trunk's agent link (a bounded wait on real time, never a sleep).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>

#include "agentserver/rookery.h"
#include "core/agent_transfer.h"
#include "core/core_state.h"
#include "core/halyard.h"
#include "drivers/simulated/sim_exchange.h"
#include "free_ports.h"
#include "platform/clock.h"
#include "platform/module_loader.h"
#include "runtime_fixture.h"
#include "scoped_umask.h"
#include "test_support.h"
#include "tools/agentq/queue_client.h"
#include "core_reset.h"

namespace {

using halyard::TheCore;
using xvc::test::Describe;
using xvc::test::ScriptRun;

constexpr int kTrunks = 2;
constexpr int kUsers = 3;
constexpr int kSentinel = 777;  // a link state no event writes
const std::string kCaller = "13800000000";
const std::string kCalled = "95500";
// 2027-01-05 12:00:00 UTC: month and day have one digit in every time zone.
constexpr std::time_t kStart = 1799150400;

std::tm Local(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string Format(const char* format, std::time_t t) {
  const std::tm tm = Local(t);
  char text[64];
  std::strftime(text, sizeof text, format, &tm);
  return text;
}

// Polls until `done` holds; a generous bound on real time, for frames crossing threads.
bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

agentq::QueueConfig Queue(std::vector<int32_t> users, bool autoAssign = true) {
  agentq::QueueConfig config;
  for (int32_t u : users) config.extensions.push_back({u, "agent" + std::to_string(u)});
  config.autoAssign = autoAssign;
  return config;
}

class TransferTest : public ::testing::Test {
protected:
  void SetUp() override {
    xvc::SetSystemClock(&clock);
    sim = xvc::test::StartCoreOnSimExchange(home, kTrunks, kUsers, port);
    ASSERT_NE(sim, nullptr);
    // The core lives as long as the process; every test gets a fresh agent server on a port
    // of its own, idle trunks and extensions, and an empty command log.
    CTIStopNet();
    ASSERT_TRUE(StartCTINet(0, &HalyardAgentEvent));
    xvc::test::ResetCoreLines(sim);
  }
  void TearDown() override {
    queue.reset();
    CTIStopNet();  // no late event of this test reaches the next one
    run.reset();
    xvc::SetSystemClock(nullptr);
  }

  template <typename Fn>
  Fn Sim(const char* name) {
    return reinterpret_cast<Fn>(xvc::FindExport(sim, name));
  }

  // The simulator connects; the server has accepted it once the links are reset to 0.
  void ConnectQueue(const agentq::QueueConfig& config) {
    {
      std::lock_guard guard(TheCore().lock);
      for (auto& link : TheCore().links) link.state = kSentinel;
    }
    queue = std::make_unique<agentq::QueueClient>(config);
    std::string error;
    ASSERT_TRUE(queue->Connect("127.0.0.1", port, 5000, &error)) << error;
    ASSERT_TRUE(WaitUntil([&] { return LinkState(0) == 0; })) << "the server accepted the queue";
  }

  // voicemain calling turnagint with `args` on every trunk; trunk 0 stands at that line.
  void Load(const std::string& args) {
    const std::string text =
        "function voicemain()\r\n  dim r, c, d, a, rq, ct, et, done\r\n  r = turnagint(" + args +
        ")\r\n  done = 1\r\nend function\r\n";
    run = std::make_unique<ScriptRun>(text, kTrunks);
    ASSERT_TRUE(run->log.Errors().empty()) << run->log.Errors()[0];
    lineKey = run->Key(0);
  }
  // The usual call: a waiting voice, three request texts, a wait of 30 s and every output.
  void LoadTransfer(int waitSeconds = 30, const std::string& text3 = "vip") {
    Load("\"wait.vox\", \"" + text3 + "\", \"t4\", \"t5\", " + std::to_string(waitSeconds) +
         ", out c, out d, out a, out rq, out ct, out et");
  }
  void Step() { run->system.RunTrunk(0); }
  bool Moved() { return run->Key(0) != lineKey; }
  std::string Var(const std::string& name) { return Describe(run->Var(0, name)); }

  void Answer() {
    ASSERT_TRUE(Sim<SimIncomingCallFn>("SimIncomingCall")(0, kCaller.c_str(), kCalled.c_str()));
    ASSERT_NE(TheCore().Info(TheCore().TrunkAbs(0), card::kInfoNewCall), 0);
    TrunkBeginRun(0);
  }
  std::string VoiceFile(const std::string& name, int ms) {
    return home.Write(name, std::string(size_t(ms) * 8, '\xD5'));
  }

  int LinkState(int t) {
    std::lock_guard guard(TheCore().lock);
    return TheCore().links[size_t(t)].state;
  }
  bool WaitLink(int state) { return WaitUntil([&] { return LinkState(0) == state; }); }
  std::vector<int> FreeUsers() {
    std::lock_guard guard(TheCore().lock);
    return TheCore().freeUsers;
  }
  // The free list in ascending order: released extensions are appended at its end.
  std::vector<int> SortedFreeUsers() {
    std::vector<int> users = FreeUsers();
    std::sort(users.begin(), users.end());
    return users;
  }
  std::vector<int> AllUsers() { return {UserAbs(0), UserAbs(1), UserAbs(2)}; }
  static int UserAbs(int k) { return TheCore().firstUser + k; }

  // The commands an absolute channel received, or only those with one code.
  std::vector<std::string> Commands(int channel, int code = 0) {
    char buffer[65536];
    Sim<SimCommandLogFn>("SimCommandLog")(channel, buffer, sizeof buffer);
    std::vector<std::string> out;
    std::istringstream in(buffer);
    for (std::string line; std::getline(in, line);)
      if (code == 0 || line.rfind(std::to_string(code) + " ", 0) == 0) out.push_back(line);
    return out;
  }
  std::vector<std::string> TrunkCommands(int code) { return Commands(TheCore().TrunkAbs(0), code); }
  std::vector<std::string> UserCommands(int k, int code) { return Commands(UserAbs(k), code); }
  bool OffHook(int k) { return Sim<SimUserOffHookFn>("SimUserOffHook")(k); }
  bool OnHook(int k) { return Sim<SimUserOnHookFn>("SimUserOnHook")(k); }

  // Steps through an assignment of extension k and the go-ahead: k rings, waiting for pick-up.
  void RingAssigned(int k) {
    ASSERT_TRUE(queue->WaitForLine("assign trunk=0 user=" + std::to_string(k)));
    ASSERT_TRUE(WaitLink(5));
    Step();
    ASSERT_TRUE(queue->WaitForLine("go-ahead trunk=0"));
    ASSERT_TRUE(WaitLink(7));
    Step();
    ASSERT_EQ(LinkState(0), -120);
  }
  // From the first step to a conversation with extension k.
  void ConnectAgent(int k) {
    Step();
    RingAssigned(k);
    ASSERT_TRUE(OffHook(k));
    Step();
    ASSERT_TRUE(TheCore().links[0].agentConnected);
  }

  xvc::ManualClock clock{kStart};
  xvc::test::TempDir home;
  xvc::test::ScopedEnv env{"XVC_HOME", home.Dir().c_str()};
  const int port = xvc::test::FreeTcpPort();
  void* sim = nullptr;
  std::unique_ptr<agentq::QueueClient> queue;
  std::unique_ptr<ScriptRun> run;
  std::string lineKey;
};

TEST_F(TransferTest, NormalFlowFromRequestToTheAgentHangingUp) {
  xvc::test::ScopedUmask permissive(0);  // the recordings' folder is private all the same
  const std::string voice = VoiceFile("wait.vox", 60000);
  ConnectQueue(Queue({2}));
  Answer();
  // Request texts longer than their fields are cut to fit.
  LoadTransfer(30, std::string(40, 'x'));
  Step();
  EXPECT_EQ(TrunkCommands(1003), std::vector<std::string>{"1003 ch=" + std::to_string(TheCore().TrunkAbs(0)) +
                                                          " data=" + voice});
  EXPECT_EQ(Var("rq"), "t'" + Format("%Y-%m-%d %H:%M:%S", kStart) + "'");
  ASSERT_TRUE(queue->WaitForLine("need trunk=0"));
  EXPECT_EQ(queue->Lines()[1], "need trunk=0 called=" + kCalled + " caller=" + kCaller + " text3=" +
                                   std::string(29, 'x') + " text4=t4 text5=t5");

  // 5: the extension rings and leaves the free list; the queue hears 6 and answers 7.
  ASSERT_TRUE(queue->WaitForLine("assign trunk=0 user=2"));
  ASSERT_TRUE(WaitLink(5));
  Step();
  EXPECT_EQ(UserCommands(2, 1008).size(), 1u);
  EXPECT_EQ(FreeUsers(), (std::vector<int>{UserAbs(0), UserAbs(1)}));
  EXPECT_EQ(Var("a"), "t'agent2'");
  ASSERT_TRUE(queue->WaitForLine("will-transfer trunk=0"));
  ASSERT_TRUE(WaitLink(7));
  Step();
  EXPECT_EQ(UserCommands(2, 1008).size(), 2u) << "rung again on the go-ahead";
  EXPECT_EQ(LinkState(0), -120);
  Step();
  EXPECT_TRUE(TrunkCommands(1010).empty()) << "nobody has picked up yet";

  // Pick-up: the caller is connected, 14 goes to the queue and the conversation is recorded.
  clock.Advance(1234);
  const std::time_t connectedAt = clock.Now();
  ASSERT_TRUE(OffHook(2));
  Step();
  const std::string t0 = std::to_string(TheCore().TrunkAbs(0));
  EXPECT_EQ(TrunkCommands(1004).size(), 1u) << "the waiting voice stops";
  EXPECT_EQ(UserCommands(2, 1009).size(), 1u);
  EXPECT_EQ(TrunkCommands(1010), std::vector<std::string>{"1010 ch=" + t0 + " pair=" + t0 + "," +
                                                          std::to_string(UserAbs(2))});
  const std::string recording = home.Path("AgintVox/(agent2)" + Format("%Y%m%d%H%M%S", connectedAt) + "234.vox");
  EXPECT_EQ(TrunkCommands(1005), std::vector<std::string>{"1005 ch=" + t0 + " data=" + recording + " max=6000000"});
  EXPECT_TRUE(std::filesystem::exists(recording)) << "the missing folder was made";
  EXPECT_EQ(xvc::test::AccessForOthers(home.Path("AgintVox")), 0);
  EXPECT_EQ(xvc::test::AccessForOthers(recording), 0);
  const std::tm tm = Local(connectedAt);
  EXPECT_EQ(Var("ct"), "t'" + std::to_string(tm.tm_year + 1900) + "-1-" + std::to_string(tm.tm_mday) + " " +
                           std::to_string(tm.tm_hour) + ":" + std::to_string(tm.tm_min) + ":" +
                           std::to_string(tm.tm_sec) + "'");
  ASSERT_TRUE(queue->WaitForLine("connected trunk=0 user=2"));
  Step();
  EXPECT_FALSE(Moved()) << "the conversation lasts";

  // The agent hangs up: 8, result 1, the extension free again.
  clock.Advance(61000);
  ASSERT_TRUE(OnHook(2));
  Step();
  EXPECT_TRUE(Moved());
  EXPECT_EQ(Var("r"), "i1");
  EXPECT_EQ(Var("et"), "t'" + Format("%Y-%m-%d %H:%M:%S", clock.Now()) + "'");
  EXPECT_EQ(Var("c"), "unset");
  ASSERT_TRUE(queue->WaitForLine("gone trunk=0"));
  EXPECT_EQ(FreeUsers(), AllUsers());
  EXPECT_EQ(TheCore().users[2].state, 0);
  EXPECT_EQ(TrunkCommands(1011).size(), 1u) << "the operation reset disconnects the agent";
  EXPECT_EQ(TrunkCommands(1006).size(), 1u) << "and ends the recording";
  EXPECT_FALSE(TheCore().trunks[0].op.active);
  EXPECT_EQ(LinkState(0), 0);
}

// ---- the wait limit ---------------------------------------------------------------------

struct LimitRow {
  const char* name;
  bool queueConnected;
  bool assigns;  // the queue gives an extension, which rings and is never picked up
  friend void PrintTo(const LimitRow& row, std::ostream* os) { *os << row.name; }
};

class WaitLimitTest : public TransferTest, public ::testing::WithParamInterface<LimitRow> {};

TEST_P(WaitLimitTest, EndsWithNoAgentAndEveryExtensionIdle) {
  const LimitRow& row = GetParam();
  VoiceFile("wait.vox", 60000);
  if (row.queueConnected) ConnectQueue(Queue({1}, row.assigns));
  Answer();
  LoadTransfer(5);
  Step();
  if (row.assigns) {
    RingAssigned(1);
    EXPECT_EQ(FreeUsers(), (std::vector<int>{UserAbs(0), UserAbs(2)}));
  } else if (row.queueConnected) {
    ASSERT_TRUE(queue->WaitForLine("need trunk=0"));
  }
  EXPECT_EQ(Var("rq"), row.queueConnected ? "t'" + Format("%Y-%m-%d %H:%M:%S", kStart) + "'" : "unset")
      << "a request that was not sent has no time";
  clock.Advance(5000);
  Step();
  EXPECT_FALSE(Moved()) << "five seconds are not yet more than the limit";
  clock.Advance(1);
  Step();
  EXPECT_TRUE(Moved());
  EXPECT_EQ(Var("r"), "i0");
  EXPECT_EQ(TrunkCommands(1004).size(), 1u) << "the waiting voice stopped";
  EXPECT_TRUE(TrunkCommands(1010).empty());
  EXPECT_EQ(SortedFreeUsers(), AllUsers());
  for (int k = 0; k < kUsers; ++k) {
    EXPECT_EQ(TheCore().users[size_t(k)].state, 0) << k;
    char state[256];
    Sim<SimUserStateFn>("SimUserState")(k, state, sizeof state);
    EXPECT_NE(std::string(state).find("ringing=0"), std::string::npos) << k << ": " << state;
  }
  if (row.assigns) {
    EXPECT_EQ(UserCommands(1, 1009).size(), 1u) << "the ringing extension is released";
  }
}

const LimitRow kLimitRows[] = {
    {"queue_gives_no_agent", true, false},
    {"extension_never_picks_up", true, true},
    {"no_queue_client_at_all", false, false},
};

INSTANTIATE_TEST_SUITE_P(Limit, WaitLimitTest, ::testing::ValuesIn(kLimitRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransferTest, ShortWaitingVoiceRepeatsUntilTheLimit) {
  VoiceFile("wait.vox", 2000);
  ConnectQueue(Queue({0}, false));
  Answer();
  LoadTransfer(5);
  Step();
  EXPECT_EQ(TrunkCommands(1003).size(), 1u);
  for (int plays = 2; plays <= 3; ++plays) {
    clock.Advance(1999);
    Step();
    EXPECT_EQ(TrunkCommands(1003).size(), size_t(plays - 1)) << "still playing";
    clock.Advance(1);
    Step();
    EXPECT_EQ(TrunkCommands(1003).size(), size_t(plays)) << "played again when it ended";
  }
  clock.Advance(1001);
  Step();
  EXPECT_TRUE(Moved());
  EXPECT_EQ(Var("r"), "i0");
}

TEST_F(TransferTest, WithoutArgumentsWaitsFiftySeconds) {
  Answer();
  Load("");
  Step();
  EXPECT_EQ(TrunkCommands(1003).size(), 1u) << "the empty waiting voice";
  clock.Advance(50000);
  Step();
  EXPECT_FALSE(Moved());
  clock.Advance(1);
  Step();
  EXPECT_TRUE(Moved());
  EXPECT_EQ(Var("r"), "i0");
}

// ---- the queue ends the transfer ----------------------------------------------------------

struct EndRow {
  const char* name;
  bool connected;       // the caller talks with the agent when the queue answers
  const char* cue;      // the queue's answer; empty: the queue's connection closes
  int linkState;        // what the answer makes of the trunk's link
  const char* result;
  bool hungUp;          // the caller is hung up and the trunk's run state is 0
  friend void PrintTo(const EndRow& row, std::ostream* os) { *os << row.name; }
};

class QueueEndsTest : public TransferTest, public ::testing::WithParamInterface<EndRow> {};

TEST_P(QueueEndsTest, Ends) {
  const EndRow& row = GetParam();
  VoiceFile("wait.vox", 60000);
  ConnectQueue(Queue({1}));
  Answer();
  LoadTransfer();
  if (row.connected) {
    ConnectAgent(1);
  } else {
    Step();
    RingAssigned(1);
  }
  testing::internal::CaptureStdout();
  if (*row.cue) {
    ASSERT_TRUE(queue->Cue(row.cue));
  } else {
    queue->Close();
  }
  ASSERT_TRUE(WaitLink(row.linkState));
  Step();
  const std::string said = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Moved());
  EXPECT_EQ(Var("r"), row.result);
  EXPECT_EQ(SortedFreeUsers(), AllUsers());
  EXPECT_EQ(TheCore().users[1].state, 0);
  EXPECT_GE(UserCommands(1, 1009).size(), 1u);
  char state[256];
  Sim<SimTrunkStateFn>("SimTrunkState")(0, state, sizeof state);
  EXPECT_EQ(std::string(state).rfind("idle", 0) == 0, row.hungUp) << state;
  EXPECT_EQ(TrunkCommands(1007).size(), row.hungUp ? 1u : 0u);
  EXPECT_EQ(GetTrunkRunState(0), row.hungUp ? 0 : 1);
  if (row.connected) {
    EXPECT_EQ(Var("et"), "t'" + Format("%Y-%m-%d %H:%M:%S", clock.Now()) + "'");
  } else {
    // Hanging the caller up ends the waiting voice with the call.
    EXPECT_EQ(TrunkCommands(1004).size(), row.hungUp ? 0u : 1u);
    EXPECT_EQ(Var("et"), "unset");
  }
  const bool command = std::string(row.cue).rfind("command", 0) == 0;
  EXPECT_EQ(Var("c"), command ? "i3" : "unset");
  EXPECT_EQ(Var("d"), command ? "t'OK'" : "unset");
  EXPECT_EQ(said.find("由座席返回命令:3,数据:OK") != std::string::npos, command) << said;
}

const EndRow kEndRows[] = {
    {"abandoned_while_ringing", false, "abandon 0", 9, "i2", false},
    {"agent_lost_while_ringing", false, "lost 0", 13, "i2", false},
    {"queue_gone_while_ringing", false, "", 13, "i2", false},
    {"call_ended_while_ringing", false, "end 0", 12, "i1", true},
    {"abandoned_in_conversation", true, "abandon 0", 9, "i1", false},
    {"agent_lost_in_conversation", true, "lost 0", 13, "i1", false},
    {"call_ended_in_conversation", true, "end 0", 12, "i1", true},
    {"agent_command_in_conversation", true, "command 0 3 OK", 22, "i1", false},
};

INSTANTIATE_TEST_SUITE_P(Queue, QueueEndsTest, ::testing::ValuesIn(kEndRows),
                         [](const auto& info) { return std::string(info.param.name); });

// The agent's returned command is shown in the debug list window, which may keep its caller
// waiting (for the GUI thread; headless, for standard output). The core lock must not be held
// meanwhile: the agent server's threads need it for every event. Standard output here is a
// full pipe, so the line's write waits, and the lock is tried while it does.
TEST_F(TransferTest, AgentCommandLineIsShownWithoutTheCoreLock) {
  VoiceFile("wait.vox", 60000);
  ConnectQueue(Queue({1}));
  Answer();
  LoadTransfer();
  ConnectAgent(1);
  ASSERT_TRUE(queue->Cue("command 0 3 OK"));
  ASSERT_TRUE(WaitLink(22));

  std::fflush(stdout);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const int savedStdout = dup(1);
  dup2(pipeFds[1], 1);
  fcntl(pipeFds[1], F_SETFL, O_NONBLOCK);
  fcntl(1, F_SETFL, O_NONBLOCK);
  const std::string filler(4096, 'x');
  while (write(1, filler.data(), filler.size()) > 0) {}
  fcntl(1, F_SETFL, 0);  // the line's write now waits for room
  std::thread step([&] { Step(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const bool lockFree = TheCore().lock.try_lock();
  if (lockFree) TheCore().lock.unlock();
  fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
  std::string drained;
  char buffer[4096];
  for (int i = 0; i < 200 && drained.find("由座席返回命令") == std::string::npos; ++i) {
    const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n > 0) drained.append(buffer, size_t(n));
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  step.join();
  std::fflush(stdout);
  dup2(savedStdout, 1);
  close(savedStdout);
  close(pipeFds[0]);
  close(pipeFds[1]);
  EXPECT_TRUE(lockFree) << "the core lock was held while the line waited to be shown";
  EXPECT_NE(drained.find("由座席返回命令:3,数据:OK"), std::string::npos);
  EXPECT_TRUE(Moved());
}

TEST_F(TransferTest, AnswersBeforeAnyExtensionOnlyMarkTheLink) {
  VoiceFile("wait.vox", 60000);
  ConnectQueue(Queue({0}, false));
  Answer();
  LoadTransfer(5);
  Step();
  ASSERT_TRUE(queue->WaitForLine("need trunk=0"));
  ASSERT_TRUE(queue->Cue("abandon 0"));
  ASSERT_TRUE(WaitLink(9));
  Step();
  EXPECT_FALSE(Moved()) << "no extension is linked to act on";
  clock.Advance(5001);
  Step();
  EXPECT_EQ(Var("r"), "i0");
}

TEST_F(TransferTest, GoAheadThatOvertookTheAssignmentStillRingsTheAssignedExtension) {
  VoiceFile("wait.vox", 60000);
  ConnectQueue(Queue({0}, false));
  Answer();
  LoadTransfer();
  Step();
  ASSERT_TRUE(queue->WaitForLine("need trunk=0"));
  ASSERT_TRUE(queue->Cue("assign 0 1 desk1"));
  ASSERT_TRUE(queue->Cue("goahead 0"));
  ASSERT_TRUE(WaitLink(7));
  Step();
  EXPECT_EQ(LinkState(0), -120);
  EXPECT_EQ(UserCommands(1, 1008).size(), 1u);
  EXPECT_EQ(FreeUsers(), (std::vector<int>{UserAbs(0), UserAbs(2)}));
  EXPECT_EQ(Var("a"), "t'desk1'");
  ASSERT_TRUE(OffHook(1));
  Step();
  EXPECT_TRUE(TheCore().links[0].agentConnected);
  ASSERT_TRUE(queue->WaitForLine("connected trunk=0 user=1"));
}

TEST_F(TransferTest, CallerHangingUpInConversationReleasesEverything) {
  VoiceFile("wait.vox", 60000);
  ConnectQueue(Queue({1}));
  Answer();
  LoadTransfer();
  ConnectAgent(1);
  ASSERT_TRUE(queue->WaitForLine("connected trunk=0 user=1"));
  // The host sees the call gone and frees the trunk's card resources, as it does between calls.
  ASSERT_TRUE(Sim<SimHangUpFn>("SimHangUp")(0));
  ASSERT_FALSE(IsTrunkConn(0));
  FreeOneTrunkCard(0);
  ASSERT_TRUE(queue->WaitForLine("gone trunk=0"));
  EXPECT_GE(TrunkCommands(1006).size(), 1u) << "the recording ends";
  EXPECT_EQ(TrunkCommands(1011).size(), 1u);
  EXPECT_EQ(UserCommands(1, 1009).size(), 2u) << "on pick-up, and on release";
  EXPECT_EQ(SortedFreeUsers(), AllUsers());
  EXPECT_EQ(TheCore().users[1].state, 0);
  EXPECT_EQ(LinkState(0), 0);
  EXPECT_FALSE(TheCore().trunks[0].op.active);
}

// ---- another agent takes the call ----------------------------------------------------------

struct MoveRow {
  const char* name;
  const char* cue;
  int code;
  bool connected;        // the first agent talks with the caller when the move comes
  bool waitStartsAgain;  // the wait limit counts from the move
  friend void PrintTo(const MoveRow& row, std::ostream* os) { *os << row.name; }
};

class MoveTest : public TransferTest, public ::testing::WithParamInterface<MoveRow> {};

TEST_P(MoveTest, TheNextExtensionRingsAndTakesTheCaller) {
  const MoveRow& row = GetParam();
  VoiceFile("wait.vox", 60000);
  ConnectQueue(Queue({0, 2}));
  Answer();
  LoadTransfer(30);
  if (row.connected) {
    ConnectAgent(0);
  } else {
    Step();
    RingAssigned(0);
  }
  const size_t plays = TrunkCommands(1003).size();
  // Most of the wait has passed when the caller is moved.
  clock.Advance(25000);
  Step();
  ASSERT_TRUE(queue->Cue(std::string(row.cue) + " 0 2"));
  ASSERT_TRUE(WaitLink(row.code));
  EXPECT_EQ(FreeUsers(), (std::vector<int>{UserAbs(1), UserAbs(2), UserAbs(0)})) << "the first extension is released";
  EXPECT_EQ(UserCommands(0, 1009).size(), row.connected ? 2u : 1u);
  EXPECT_EQ(TrunkCommands(1011).size(), row.connected ? 1u : 0u);
  Step();
  EXPECT_EQ(UserCommands(2, 1008).size(), 1u);
  EXPECT_EQ(FreeUsers(), (std::vector<int>{UserAbs(1), UserAbs(0)}));
  EXPECT_FALSE(TheCore().links[0].agentConnected);
  if (row.connected) {
    EXPECT_EQ(TrunkCommands(1006).size(), 1u) << "the first conversation's recording ends";
    EXPECT_EQ(TrunkCommands(1003).size(), plays + 1) << "the caller hears the waiting voice again";
  }
  ASSERT_TRUE(queue->WaitForLine("will-transfer trunk=0", 2));
  ASSERT_TRUE(WaitLink(7));
  Step();
  EXPECT_EQ(UserCommands(2, 1008).size(), 2u);
  clock.Advance(6000);  // past the limit when counted from the request
  ASSERT_TRUE(OffHook(2));
  Step();
  if (!row.waitStartsAgain) {
    EXPECT_TRUE(Moved());
    EXPECT_EQ(Var("r"), "i0");
    return;
  }
  ASSERT_TRUE(TheCore().links[0].agentConnected);
  const std::string t0 = std::to_string(TheCore().TrunkAbs(0));
  EXPECT_EQ(TrunkCommands(1010).back(), "1010 ch=" + t0 + " pair=" + t0 + "," + std::to_string(UserAbs(2)));
  EXPECT_NE(TrunkCommands(1005).back().find("/AgintVox/(agent0)"), std::string::npos)
      << "a move carries no agent text: the assignment's stays";
  EXPECT_EQ(Var("a"), "t'agent0'");
  ASSERT_TRUE(queue->WaitForLine("connected trunk=0 user=2"));
  ASSERT_TRUE(OnHook(2));
  Step();
  EXPECT_TRUE(Moved());
  EXPECT_EQ(Var("r"), "i1");
  EXPECT_EQ(FreeUsers(), (std::vector<int>{UserAbs(1), UserAbs(0), UserAbs(2)}));
}

const MoveRow kMoveRows[] = {
    {"move_while_ringing", "move", 20, false, true},
    {"move_afresh_while_ringing", "move-afresh", 21, false, true},
    {"move_afresh_in_conversation", "move-afresh", 21, true, true},
    // A plain move in conversation keeps counting the wait from the request.
    {"move_in_conversation", "move", 20, true, false},
};

INSTANTIATE_TEST_SUITE_P(Move, MoveTest, ::testing::ValuesIn(kMoveRows),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the recording's name ------------------------------------------------------------------

TEST(AgentRecordingNameTest, TimeStampAndAgentText) {
  const std::tm tm = Local(kStart);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
  const struct {
    std::string text, name;
  } rows[] = {
      {"agent2", "(agent2)" + std::string(stamp) + "007.vox"},
      {"", "()" + std::string(stamp) + "007.vox"},
      {"../x/y\\z", "(.._x_y_z)" + std::string(stamp) + "007.vox"},  // never a folder of its own
      {"\xD7\xF9\xCF\xAF", "(座席)" + std::string(stamp) + "007.vox"},  // GBK on the wire, UTF-8 on disk
  };
  for (const auto& row : rows) EXPECT_EQ(halyard::AgentRecordingName(row.text, kStart, 7), row.name) << row.text;
}

}  // namespace
