// The CTI core against the simulated exchange: initialisation, the run state of trunks, the
// operation reset, the agent events and the extension-dialling scan, on a manual clock.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstring>
#include <map>
#include <thread>

#include "core/core_state.h"
#include "core/halyard.h"
#include "drivers/simulated/sim_exchange.h"
#include "platform/clock.h"
#include "platform/module_loader.h"
#include "free_ports.h"
#include "test_support.h"
#include "core_reset.h"

namespace {

using halyard::TheCore;
using xvc::test::FreeTcpPort;

// The channel list in memory, as the headless host keeps it.
class MemoryRows : public ChannelRows {
public:
  void SetText(int row, int column, const std::string& text) override { cells[{row, column}] = text; }
  void SetImage(int row, int column, int image) override { images[row] = image; }
  // Reading goes through operator[], which inserts what it doesn't find, so a cell that was not
  // written yet reads as empty text instead of failing. The same holds for images, where a missing
  // row reads as 0.
  std::string GetText(int row, int column) override { return cells[{row, column}]; }
  std::string Cell(int row, int column) { return cells[{row, column}]; }
  std::map<std::pair<int, int>, std::string> cells;
  std::map<int, int> images;
};

class CoreTest : public ::testing::Test {
protected:
  // The clock is installed before any test can initialise the core, so the tests decide when time
  // passes. The ini file written here is the default one; a test that needs another driver or
  // other line counts writes its own before it calls InitHalyard.
  void SetUp() override {
    xvc::SetSystemClock(&clock);
    WriteIni("SimExchange");
  }
  // The clock is a member of the fixture and dies with it, so the global pointer to it has to be
  // dropped first.
  void TearDown() override { xvc::SetSystemClock(nullptr); }

  // The default set-up has three trunks and two extensions, and each call asks for a free server
  // port. The text in extra lands behind the network section, so keys for another section must
  // bring their own section header. The spaces around the card type are deliberate: it still has
  // to classify as type 2.
  void WriteIni(const std::string& driver, const std::string& extra = "") {
    home.Write("CTI.ini", "[板卡配置]\n板卡类型= 东进TUP \n驱动程序=" + driver +
                              "\n[模拟交换机]\n外线数=3\n内线数=2\n[CTI网络配置]\n服务器端口=" +
                              std::to_string(FreeTcpPort()) + "\n" + extra);
  }
  // Returns false when the core refuses to start or the simulator module cannot be loaded. Sim,
  // Log and ClearLog look up their functions through the handle set here, so call them only after
  // this has succeeded.
  bool Init() {
    int32_t ft, tc, fu, uc, ff, fc;
    if (!InitHalyard(&ft, &tc, &fu, &uc, &ff, &fc)) return false;
    sim = xvc::LoadModule("SimExchange");
    return sim != nullptr;
  }
  // The cast checks nothing: Fn must be the function type that belongs to the export called name,
  // or the call goes through the wrong signature.
  template <typename Fn>
  Fn Sim(const char* name) {
    return reinterpret_cast<Fn>(xvc::FindExport(sim, name));
  }
  std::string Log(int channel = -1) {
    char buffer[8192];
    Sim<SimCommandLogFn>("SimCommandLog")(channel, buffer, sizeof buffer);
    return buffer;
  }
  void ClearLog() { Sim<SimResetFn>("SimReset")(); }

  xvc::ManualClock clock;
  xvc::test::TempDir home;
  // Declared after home because members are initialised in declaration order and this one reads
  // home.Dir(). Destruction runs the other way, so the variable's guard ends before the folder
  // object does.
  xvc::test::ScopedEnv env{"XVC_HOME", home.Dir().c_str()};
  void* sim = nullptr;
};

TEST(CardTypeTest, Classification) {
  // Blanks around the name don't matter, but the maker's prefix alone is not enough: without a
  // known card kind after it the result is -1, the same as for empty text.
  const std::pair<const char*, int> rows[] = {{"声卡", 0},     {"东进ISUP", 1}, {"  东进TUP  ", 2},
                                              {"东进模拟", 3}, {"", -1},       {"东进", -1}};
  for (auto [text, type] : rows) EXPECT_EQ(halyard::ClassifyCardType(text), type) << text;
}

// Nothing in the fixture undoes a successful initialisation, so the null pointers are expected on
// the understanding that none has happened yet in this process.
TEST_F(CoreTest, BeforeInitEveryEntryPointIsNull) {
  EXPECT_EQ(Get_ActChn(), nullptr);
  EXPECT_EQ(Get_GetChnInfo(), nullptr);
  EXPECT_EQ(Get_InitCard(), nullptr);
}

TEST_F(CoreTest, MissingDriverFails) {
  WriteIni("NoSuchDriver");
  int32_t a, b, c, d, e, f;
  EXPECT_EQ(InitHalyard(&a, &b, &c, &d, &e, &f), 0);
  EXPECT_EQ(Get_ActChn(), nullptr);
}

TEST_F(CoreTest, CardThatIsNotReadyFails) {
  // The exchange cannot listen on a port that is taken, so its card does not open.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so the port is 0 and the system picks a free one at bind. getsockname then
  // reads back which port it was, for the ini file. The socket stays open until after InitHalyard,
  // since closing it earlier would free the port.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(fd, 1);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  WriteIni("SimExchange", "[模拟交换机]\n控制端口=" + std::to_string(ntohs(addr.sin_port)) + "\n");
  home.Write("CTI.ini", "[板卡配置]\n驱动程序=SimExchange\n[模拟交换机]\n外线数=3\n控制端口=" +
                            std::to_string(ntohs(addr.sin_port)) + "\n");
  int32_t a, b, c, d, e, f;
  EXPECT_EQ(InitHalyard(&a, &b, &c, &d, &e, &f), 0);
  EXPECT_EQ(Get_ActChn(), nullptr);
  close(fd);
}

TEST_F(CoreTest, MoreChannelsThanTheTablesHoldAreRefused) {
  home.Write("CTI.ini", "[板卡配置]\n驱动程序=SimExchange\n[模拟交换机]\n外线数=361\n内线数=1\n");
  int32_t a, b, c, d, e, f;
  // The refusal is reported on standard output, so the capture encloses just this one call and
  // ends before the checks that print their own messages.
  testing::internal::CaptureStdout();
  EXPECT_EQ(InitHalyard(&a, &b, &c, &d, &e, &f), 0);
  const std::string said = testing::internal::GetCapturedStdout();
  EXPECT_NE(said.find("板卡通道数超出范围"), std::string::npos) << said;
  EXPECT_EQ(Get_ActChn(), nullptr);
}

TEST_F(CoreTest, InitialisesChannelsAndListsTheScriptFunctions) {
  int32_t ft = -1, tc = -1, fu = -1, uc = -1, ff = -1, fc = -1;
  ASSERT_TRUE(InitHalyard(&ft, &tc, &fu, &uc, &ff, &fc));
  EXPECT_EQ(tc, 3);
  EXPECT_EQ(uc, 2);
  EXPECT_EQ(fu, ft + 3);
  EXPECT_NE(Get_ActChn(), nullptr);
  EXPECT_EQ(TheCore().cardType, 2);
  EXPECT_EQ(TheCore().freeUsers, (std::vector<int>{fu, fu + 1}));
  EXPECT_EQ(TheCore().extensionCallerNumber, "800000000");
  int32_t again;
  EXPECT_TRUE(InitHalyard(&again, &again, &again, &again, &again, &again)) << "a second call is a no-op";
  // The fifteen functions scripts have always had keep their places; newer ones follow.
  CStringArray names;
  EXPECT_EQ(GetModeFunc(&names), 17);
  EXPECT_EQ(names, (CStringArray{"playvox", "recordvox", "getdiatel", "getrediatel", "getalltel", "downline",
                                 "waittime", "getdbconn", "closesqlrecord", "putsqlrecord", "getsqlrecord",
                                 "putsqlcommand", "playtts", "turnagint", "callout", "playtext", "botlink"}));
}

// Being connected takes both halves: a run state other than 0 and a line that is in a call. The
// test removes one half at a time, first with a ringing line in state 0, then with a hung-up line
// in state 1. An index beyond the trunks, such as 99, reads as state 0.
TEST_F(CoreTest, RunStates) {
  ASSERT_TRUE(Init());
  Sim<SimIncomingCallFn>("SimIncomingCall")(1, "13800000000", "95500");
  EXPECT_FALSE(IsTrunkConn(1)) << "run state 0: not in a call, whatever the line says";
  TrunkBeginRun(1);
  EXPECT_EQ(GetTrunkRunState(1), 1);
  EXPECT_TRUE(IsTrunkConn(1));
  Sim<SimHangUpFn>("SimHangUp")(1);
  EXPECT_FALSE(IsTrunkConn(1));
  TrunkRunOver(1);
  EXPECT_EQ(GetTrunkRunState(1), 0);
  SetStartTrunk(2, 3);
  TrunkBeginRun(2);
  EXPECT_EQ(GetTrunkRunState(2), 3) << "a reserved trunk stays reserved";
  SetEndTrunk(2);
  EXPECT_EQ(GetTrunkRunState(2), 0);
  EXPECT_EQ(GetTrunkRunState(99), 0);
}

TEST_F(CoreTest, AgentEvents) {
  ASSERT_TRUE(Init());
  auto& core = TheCore();
  auto event = [](int code, std::vector<uint8_t> payload, int arg = 0) {
    HalyardAgentEvent(0, code, payload.empty() ? nullptr : payload.data(), arg);
  };
  auto le = [](std::vector<uint8_t>& bytes, size_t at, int32_t v) { std::memcpy(&bytes[at], &v, 4); };

  std::vector<uint8_t> assign(28, 0);
  le(assign, 0, 1);
  le(assign, 4, 0);
  std::memcpy(&assign[8], "agent-7", 8);
  event(5, assign);
  EXPECT_EQ(core.links[1].state, 5);
  ASSERT_EQ(core.links[1].user, &core.users[0]);
  EXPECT_EQ(core.users[0].state, 1);
  EXPECT_EQ(core.users[0].agentEvent, 5);
  EXPECT_STREQ(core.users[0].agentText, "agent-7");

  core.users[1].state = 50;  // busy dialling: the link gets no user
  le(assign, 0, 2);
  le(assign, 4, 1);
  event(5, assign);
  EXPECT_EQ(core.links[2].state, 5);
  EXPECT_EQ(core.links[2].user, nullptr);
  core.users[1].state = 0;

  for (int code : {7, 9, 12}) {
    std::vector<uint8_t> p(code == 7 ? 5 : 4, 0);
    le(p, 0, 0);
    event(code, p);
    EXPECT_EQ(core.links[0].state, code);
  }
  event(-1, {}, 2);
  EXPECT_EQ(core.links[2].state, 13);
  EXPECT_EQ(core.links[0].state, 12);
  event(-1, {}, 12345);
  for (auto& link : core.links) EXPECT_EQ(link.state, 13);
  event(-123, {});
  for (auto& link : core.links) EXPECT_EQ(link.state, 0);

  // Another agent takes trunk 1's call: user 0 is released, user 1 takes over.
  ClearLog();
  core.links[1].agentConnected = true;
  std::vector<uint8_t> move(32, 0);
  le(move, 28, 1);
  le(move, 24, 1);
  event(20, move);
  EXPECT_EQ(core.links[1].state, 20);
  EXPECT_EQ(core.links[1].user, &core.users[1]);
  EXPECT_EQ(core.users[0].state, 0);
  EXPECT_EQ(core.users[1].agentEvent, 20);
  const int u0 = core.firstUser, t1 = core.firstTrunk + 1;
  EXPECT_NE(Log().find("1009 ch=" + std::to_string(u0)), std::string::npos) << Log();
  EXPECT_NE(Log().find("1011 ch=" + std::to_string(t1)), std::string::npos) << Log();

  std::vector<uint8_t> ret(42, 0);
  le(ret, 0, 77);
  le(ret, 4, 1);
  std::memcpy(&ret[12], "back-data", 10);
  event(22, ret);
  EXPECT_EQ(core.links[1].state, 22);
  EXPECT_EQ(core.users[1].returnCommand, 77);
  EXPECT_STREQ(core.users[1].returnData, "back-data");
  event(99, {});  // unknown codes change nothing
  EXPECT_EQ(core.links[1].state, 22);
}

// The queue assigns a trunk twice: the second extension takes over and the first is given back
// (idle and free again), not left reserved until a restart; the same extension twice stays.
TEST_F(CoreTest, SecondAssignmentForATrunkReleasesTheFirst) {
  ASSERT_TRUE(Init());
  xvc::test::ResetCoreLines(sim);
  auto& core = TheCore();
  auto assign = [](int trunk, int user) {
    std::vector<uint8_t> p(28, 0);
    std::memcpy(&p[0], &trunk, 4);
    std::memcpy(&p[4], &user, 4);
    std::memcpy(&p[8], "agent", 6);
    // The payload size is passed here, whereas AgentEvents passes 0 for the same code; the
    // assignment takes effect either way.
    HalyardAgentEvent(0, 5, p.data(), int32_t(p.size()));
  };
  ClearLog();
  assign(0, 0);
  ASSERT_EQ(core.links[0].user, &core.users[0]);
  assign(0, 0);
  EXPECT_EQ(core.links[0].user, &core.users[0]) << "the same extension again keeps it";
  EXPECT_EQ(core.users[0].state, 1);
  assign(0, 1);
  EXPECT_EQ(core.links[0].user, &core.users[1]);
  EXPECT_EQ(core.users[1].state, 1);
  EXPECT_EQ(core.users[0].state, 0) << "the first extension is given back";
  EXPECT_NE(Log().find("1009 ch=" + std::to_string(core.firstUser)), std::string::npos) << Log();
  ResetTrunkOperation(0);
  EXPECT_EQ(core.users[1].state, 0);
}

// ---- agent events that meet the operation reset ----

// The queue's events for one trunk, laid out as the agent server hands them over.
std::vector<uint8_t> AgentPayload(int code, int trunk, int user) {
  std::vector<uint8_t> p(32, 0);
  auto put = [&p](size_t at, int32_t v) { std::memcpy(&p[at], &v, 4); };
  if (code == 5) {
    put(0, trunk);
    put(4, user);
    std::memcpy(&p[8], "agent", 6);
  } else {  // 20 and 21: another agent takes the call
    put(28, trunk);
    put(code == 20 ? 24 : 20, user);
  }
  return p;
}

void SendAgentEvent(int code, int trunk, int user) {
  std::vector<uint8_t> p = AgentPayload(code, trunk, user);
  HalyardAgentEvent(0, code, p.data(), int32_t(p.size()));
}

// Whether another thread could take the core lock now; the calling thread may hold it itself.
bool CoreLockFree() {
  bool free = false;
  std::thread([&free] {
    if (TheCore().lock.try_lock()) {
      free = true;
      TheCore().lock.unlock();
    }
  }).join();
  return free;
}

// The core's driver commands go on to the simulated exchange; the moment the reset releases
// the extension `releaseOf`, the queue's event `code` for `trunk` arrives from a thread of
// its own, as the agent server's would. When the reset lets go of the core lock around its
// commands, the event runs there and then; when it holds the lock, the event waits for it.
struct EventDuringRelease {
  static inline ActChnFn exchange = nullptr;
  static inline int releaseOf = -1, code = 0, trunk = 0, user = 0;
  static inline std::thread pending;

  static uint8_t ActChn(int32_t channel, int32_t cls, int32_t command, void* data) {
    const uint8_t done = exchange(channel, cls, command, data);
    if (command == card::kCmdRelease && channel == releaseOf) {
      releaseOf = -1;  // once: the event itself releases the same extension again
      pending = std::thread([] { SendAgentEvent(code, trunk, user); });
      if (CoreLockFree()) pending.join();
    }
    return done;
  }
};

// An agent event for a trunk whose transfer is being reset (an assignment, another agent
// taking the call) may reach the core while the reset sends its driver commands. Whichever
// way the two meet, once the idle trunk's next pass has reset it again no extension is left
// reserved: an extension that the event linked is given back with the link, not forgotten.
TEST_F(CoreTest, AnAgentEventDuringTheResetLeavesNoExtensionReserved) {
  ASSERT_TRUE(Init());
  auto& core = TheCore();
  struct Row { const char* name; int code; };
  const Row rows[] = {{"assignment", 5}, {"another agent", 20}, {"another agent, wait afresh", 21}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    xvc::test::ResetCoreLines(sim);
    SendAgentEvent(5, 0, 0);
    ASSERT_EQ(core.links[0].user, &core.users[0]);
    EventDuringRelease::exchange = core.driver.actChn;
    EventDuringRelease::releaseOf = core.firstUser;
    EventDuringRelease::code = row.code;
    EventDuringRelease::user = 1;
    core.driver.actChn = &EventDuringRelease::ActChn;
    ResetTrunkOperation(0);
    if (EventDuringRelease::pending.joinable()) EventDuringRelease::pending.join();
    core.driver.actChn = EventDuringRelease::exchange;
    ASSERT_EQ(EventDuringRelease::releaseOf, -1) << "the reset released the extension";
    ResetTrunkOperation(0);  // the idle trunk's next pass
    for (int k = 0; k < core.userCount; ++k)
      EXPECT_EQ(core.users[size_t(k)].state, 0) << "extension " << k << " stays reserved";
    std::vector<int> free = core.freeUsers;
    std::sort(free.begin(), free.end());
    EXPECT_EQ(free, (std::vector<int>{core.firstUser, core.firstUser + 1}));
    EXPECT_EQ(core.links[0].user, nullptr);
  }
}

// The agent server's thread reads whether a trunk's agent is connected (to part the voice path
// when another agent takes the call) while the scheduling thread resets that trunk's
// operation. Under ThreadSanitizer this shows any field the two share without the core lock.
// The threads are put in order with a relaxed flag, which orders nothing else for the
// sanitizer: they meet only through what the core itself synchronises, so a missing lock is
// reported on every run, not only when the timing happens to be unlucky.
TEST_F(CoreTest, AgentEventsAndTheResetShareATrunkOnlyUnderTheCoreLock) {
  ASSERT_TRUE(Init());
  xvc::test::ResetCoreLines(sim);
  auto& core = TheCore();
  std::atomic<bool> resetDone{false};
  std::thread queue([&] {
    while (!resetDone.load(std::memory_order_relaxed)) std::this_thread::yield();
    SendAgentEvent(5, 0, 0);
    SendAgentEvent(20, 0, 1);  // extension 0 is released, its voice path parted if joined
  });
  ResetTrunkOperation(0);  // on this, the scheduling thread
  resetDone.store(true, std::memory_order_relaxed);
  queue.join();
  EXPECT_EQ(core.links[0].user, &core.users[1]);
  EXPECT_EQ(core.users[0].state, 0);
  EXPECT_EQ(core.users[1].state, 1);
  ResetTrunkOperation(0);
  EXPECT_EQ(core.users[1].state, 0);
  EXPECT_EQ(core.links[0].user, nullptr);
}

TEST_F(CoreTest, OperationResetInEachCallOutMode) {
  ASSERT_TRUE(Init());
  auto& core = TheCore();
  const int t0 = core.firstTrunk, t2 = core.firstTrunk + 2;
  struct Row { int mode; bool bridged; bool voice; std::vector<std::string> commands; };
  // Mode -1 hangs up the trunk's own channel. Mode 0 hangs up the partner, and only a bridged,
  // voiced call adds the unbridging before it and the voice stop after it. Mode 5 leaves the
  // partner alone.
  const Row rows[] = {
      {-1, false, false, {"1007 ch=" + std::to_string(t0)}},
      {0, true, true, {"1021 ch=" + std::to_string(t0), "1007 ch=" + std::to_string(t2), "1004 ch=" + std::to_string(t0)}},
      {0, false, false, {"1007 ch=" + std::to_string(t2)}},
      {5, false, false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    ClearLog();
    core.trunks[2].runState = 3;
    core.trunks[2].callOutOwner = 0;
    core.trunks[0].op.callOutActive = true;
    core.trunks[0].op.callOutMode = row.mode;
    core.trunks[0].op.callOutPartner = 2;
    core.trunks[0].op.bridged = row.bridged;
    core.trunks[0].op.callOutVoice = row.voice;
    core.trunks[0].op.digitCount = 3;
    core.trunks[0].runState = 1;
    ResetTrunkOperation(0);
    std::string log = Log();
    size_t at = 0;
    for (const std::string& command : row.commands) {
      // Each search starts where the last command was found, so the commands must appear in the
      // row's order. For the second row, 1007 has to stand behind 1021 in the log.
      at = log.find(command, at);
      EXPECT_NE(at, std::string::npos) << command << " in\n" << log;
    }
    EXPECT_EQ(core.trunks[0].op.digitCount, 0);
    EXPECT_FALSE(core.trunks[0].op.callOutActive);
    // The empty value is -1 because 0 is a valid extension index.
    EXPECT_EQ(core.trunks[0].op.agentUser, -1);
    EXPECT_EQ(core.trunks[0].runState, 1) << "persistent fields stay";
    // Only mode 0 gives the partner trunk back; in the other modes its reservation, state 3,
    // survives the reset.
    EXPECT_EQ(core.trunks[2].runState, row.mode == 0 ? 0 : 3);
  }
}

// ---- the extension-dialling scan ----

class DiallingTest : public CoreTest {
protected:
  void SetUp() override {
    CoreTest::SetUp();
    ASSERT_TRUE(Init());
    xvc::test::ResetCoreLines(sim);
    // The tables hold pointers into the fixture's own records, one for each of the three trunks in
    // the default ini file, so the call counts can be read straight from records.
    for (int t = 0; t < 3; ++t) tables.trunks[t] = &records[t];
    tables.trunkCount = 3;
  }
  // One pass of the scan. States advance between passes, so the tests repeat it and check the
  // state after each step.
  void Pass() { LookUser(&rows, &tables); }
  halyard::UserChannel& User(int k) { return TheCore().users[size_t(k)]; }

  MemoryRows rows;
  OneChnStatus records[3];
  ChnStatusTables tables;
};

TEST_F(DiallingTest, DialsAnOutsideNumberAndFollowsTheCall) {
  auto offHook = Sim<SimUserOffHookFn>("SimUserOffHook");
  auto dial = Sim<SimUserDialFn>("SimUserDial");
  const int e = TheCore().firstUser;
  ASSERT_TRUE(offHook(0));
  Pass();
  EXPECT_EQ(User(0).state, 50);
  ASSERT_TRUE(dial(0, "0012"));
  Pass();  // the first digits: 1024 once
  EXPECT_EQ(User(0).digitsSeen, 4);
  clock.Advance(5000);
  Pass();
  EXPECT_EQ(User(0).state, 50) << "exactly five seconds is not yet a pause";
  clock.Advance(1);
  Pass();
  EXPECT_EQ(User(0).state, 100);
  // The number is kept as an integer, which would lose the zeros in front, so they are counted
  // separately: 0012 becomes 12 with 2 zeros, and the dial command below has to show 0012 again.
  EXPECT_EQ(User(0).dialledNumber, 12);
  EXPECT_EQ(User(0).leadingZeros, 2);
  Pass();
  ASSERT_EQ(User(0).state, 101);
  EXPECT_EQ(User(0).trunkIndex, 0);
  const std::string log = Log();
  for (const std::string& command : std::vector<std::string>
       {"1022 ch=" + std::to_string(e), "1023 ch=" + std::to_string(e), "1024 ch=" + std::to_string(e),
        std::string("1012 ch=0 caller=800000000 number=0012"), std::string("1010 ch=0")}) {
    EXPECT_NE(log.find(command), std::string::npos) << command << " in\n" << log;
  }
  EXPECT_EQ(rows.Cell(0, 4), "0012");
  EXPECT_EQ(rows.Cell(0, 5), "800000000");
  EXPECT_EQ(rows.Cell(0, 6), "外拨");
  EXPECT_EQ(rows.Cell(0, 7), "1");
  EXPECT_EQ(rows.Cell(0, 3), "00:00:00");
  EXPECT_EQ(rows.images[0], 1);
  EXPECT_EQ(records[0].callCount, 1);
  EXPECT_EQ(TheCore().FreeTrunk(), 1) << "the trunk is held for the extension";

  clock.Advance(2000);
  Pass();  // dialled: 512 reports the number is out
  EXPECT_EQ(rows.Cell(0, 3), "00:00:02");
  ASSERT_TRUE(Sim<SimAnswerOutgoingFn>("SimAnswerOutgoing")(0));
  // The answer may take more than one pass to work through to state 888, so up to three are
  // allowed.
  for (int i = 0; i < 3 && User(0).state != 888; ++i) Pass();
  EXPECT_EQ(User(0).state, 888);
  EXPECT_EQ(rows.Cell(0, 6), "接通");

  ASSERT_TRUE(Sim<SimUserOnHookFn>("SimUserOnHook")(0));
  Pass();
  EXPECT_EQ(User(0).state, 0);
  EXPECT_EQ(rows.Cell(0, 6), "空闲");
  EXPECT_EQ(rows.Cell(0, 4), "");
  EXPECT_EQ(rows.images[0], 0);
  EXPECT_NE(Log().find("1014 ch=" + std::to_string(e)), std::string::npos);
  EXPECT_EQ(TheCore().FreeTrunk(), 0) << "released with the call";
}

// The dialling pause is measured modulo 2^32: across the tick counter's wrap (after 49.7 days)
// the number is still dialled five seconds after the last digit.
TEST_F(DiallingTest, DialPauseAcrossTheTickWrap) {
  // Puts the counter at 4294965295, which is 2001 short of the wrap. After 5000 ms it reads 2999,
  // and the unsigned difference is still exactly 5000, not yet a pause; one more millisecond makes
  // it 5001.
  clock.Advance(UINT32_MAX - 2000 - clock.TickMs());
  ASSERT_TRUE(Sim<SimUserOffHookFn>("SimUserOffHook")(0));
  Pass();
  ASSERT_TRUE(Sim<SimUserDialFn>("SimUserDial")(0, "12"));
  Pass();
  clock.Advance(5000);  // the counter wraps in between
  Pass();
  EXPECT_EQ(User(0).state, 50);
  clock.Advance(1);
  Pass();
  EXPECT_EQ(User(0).state, 100) << "dialled, not left waiting until the counter comes round";
}

TEST_F(DiallingTest, LiftingAndHangingUpWithoutDigits) {
  Sim<SimUserOffHookFn>("SimUserOffHook")(1);
  Pass();
  clock.Advance(20000);
  Pass();
  EXPECT_EQ(User(1).state, 50) << "off-hook without digits waits";
  Sim<SimUserOnHookFn>("SimUserOnHook")(1);
  Pass();
  EXPECT_EQ(User(1).state, 0);
  EXPECT_NE(Log().find("1024 ch=" + std::to_string(TheCore().firstUser + 1)), std::string::npos);
}

TEST_F(DiallingTest, NoFreeTrunkStartsAgain) {
  // With every trunk in a call, the pass that looks for one in state 100 finds none and drops the
  // extension to 0.
  for (auto& trunk : TheCore().trunks) trunk.runState = 1;
  Sim<SimUserOffHookFn>("SimUserOffHook")(0);
  Pass();
  Sim<SimUserDialFn>("SimUserDial")(0, "5");
  Pass();
  clock.Advance(6000);
  Pass();
  EXPECT_EQ(User(0).state, 100);
  Pass();
  EXPECT_EQ(User(0).state, 0);
  Pass();
  EXPECT_EQ(User(0).state, 50) << "still off-hook: dialling starts again";
}

TEST_F(DiallingTest, UnansweredCallEndsAfterThirtySeconds) {
  Sim<SimUserOffHookFn>("SimUserOffHook")(0);
  Pass();
  Sim<SimUserDialFn>("SimUserDial")(0, "7");
  Pass();
  clock.Advance(5001);
  Pass();
  Pass();
  ASSERT_GE(User(0).state, 101);
  clock.Advance(30000);
  Pass();
  EXPECT_EQ(User(0).state, 102);
  Pass();
  EXPECT_EQ(User(0).state, 102) << "thirty seconds is not yet over";
  // Only 1 s after state 102 was reached the call ends, because the thirty seconds count from the
  // dialling and 31 s have passed since then.
  clock.Advance(1000);
  Pass();
  EXPECT_EQ(User(0).state, 0);
  EXPECT_EQ(rows.Cell(0, 6), "空闲");
}

// A trunk that refuses the dial is never the extension's outside line: a driver refuses it
// on a trunk whose own incoming call rings before the host has marked the trunk busy, and
// the phone must neither be joined to that caller nor drop them. The scan hunts on to the
// next free trunk; when none takes the dial the phone starts again, as with no free trunk.
struct RefusedDialCase {
  const char* name;
  std::vector<int> ringing;  // trunks offered an incoming call the host has not yet seen
  bool cannotDial;           // the driver refuses every dial
  int expectedTrunk;         // the extension's outside line, or -1: none
};

class RefusedDialTest : public DiallingTest, public ::testing::WithParamInterface<RefusedDialCase> {};

TEST_P(RefusedDialTest, ARefusingTrunkIsNeverConnected) {
  const RefusedDialCase& c = GetParam();
  auto trunkState = [&](int t) {
    char buffer[512];
    Sim<SimTrunkStateFn>("SimTrunkState")(t, buffer, sizeof buffer);
    return std::string(buffer);
  };
  for (int t : c.ringing) {
    ASSERT_TRUE(Sim<SimIncomingCallFn>("SimIncomingCall")(t, "555", "100"));
  }
  if (c.cannotDial) {
    ASSERT_TRUE(Sim<SimRefuseCommandFn>("SimRefuseCommand")(card::kCmdDial, 1));
  }
  ASSERT_TRUE(Sim<SimUserOffHookFn>("SimUserOffHook")(0));
  Pass();
  ASSERT_TRUE(Sim<SimUserDialFn>("SimUserDial")(0, "0012"));
  Pass();
  clock.Advance(5001);
  Pass();
  ASSERT_EQ(User(0).state, 100);
  Pass();

  auto& core = TheCore();
  for (int t = 0; t < core.trunkCount; ++t) {
    const bool line = t == c.expectedTrunk;
    const std::string log = Log(t);
    EXPECT_EQ(log.find("1010 ") != std::string::npos, line) << "trunk " << t << ":\n" << log;
    EXPECT_EQ(log.find("1007 "), std::string::npos) << "trunk " << t << " hung up:\n" << log;
    EXPECT_EQ(core.trunks[size_t(t)].heldByExtension, line) << "trunk " << t;
    EXPECT_EQ(rows.Cell(t, 6), line ? "外拨" : "") << "trunk " << t;
    EXPECT_EQ(records[t].callCount, line ? 1 : 0) << "trunk " << t;
  }
  for (int t : c.ringing) {
    EXPECT_EQ(trunkState(t).rfind("offered caller=555 called=100", 0), 0u) << trunkState(t);
    EXPECT_NE(trunkState(t).find(" user=- "), std::string::npos) << trunkState(t);
  }
  if (c.expectedTrunk >= 0) {
    EXPECT_EQ(User(0).state, 101);
    EXPECT_EQ(User(0).trunkIndex, c.expectedTrunk);
    EXPECT_EQ(trunkState(c.expectedTrunk).rfind("dialling caller=800000000 called=0012", 0), 0u)
        << trunkState(c.expectedTrunk);
  } else {
    EXPECT_EQ(User(0).state, 0) << "no trunk took the dial: as with no free trunk";
    Pass();
    EXPECT_EQ(User(0).state, 50) << "still off-hook: dialling starts again";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedDialTest,
    ::testing::Values(RefusedDialCase{"FirstTrunkRinging", {0}, false, 1},
                      RefusedDialCase{"TwoTrunksRinging", {0, 1}, false, 2},
                      RefusedDialCase{"MiddleTrunkRinging", {1}, false, 0},
                      RefusedDialCase{"EveryTrunkRinging", {0, 1, 2}, false, -1},
                      RefusedDialCase{"DriverThatCannotDial", {}, true, -1}),
    [](const ::testing::TestParamInfo<RefusedDialCase>& info) { return std::string(info.param.name); });

// An extension lifted just as the queue assigns it to a transfer: the scan (on the scheduling
// thread) and the agent event (on the agent server's thread) race for it, and exactly one of
// them gets it, every time.
TEST_F(DiallingTest, OffHookAndAssignmentNeverShareAnExtension) {
  auto offHook = Sim<SimUserOffHookFn>("SimUserOffHook");
  auto onHook = Sim<SimUserOnHookFn>("SimUserOnHook");
  auto& core = TheCore();
  std::vector<uint8_t> assignment(28, 0);  // trunk 0, extension 0
  std::memcpy(&assignment[8], "agent", 6);
  constexpr int kRounds = 300;
  // Both threads meet twice in each round: first so that the event and the scan start together,
  // then so that both have finished before the main thread reads the outcome and cleans up.
  std::barrier start(2);
  std::thread queue([&] {
    for (int i = 0; i < kRounds; ++i) {
      start.arrive_and_wait();
      HalyardAgentEvent(0, 5, assignment.data(), int32_t(assignment.size()));
      start.arrive_and_wait();
    }
  });
  int scanWon = 0, queueWon = 0;
  for (int i = 0; i < kRounds; ++i) {
    // Lifted before the barrier, so the scan already finds the extension off-hook when the race
    // begins.
    ASSERT_TRUE(offHook(0));
    start.arrive_and_wait();
    Pass();
    start.arrive_and_wait();
    // The link shows who won. A linked extension must be in the transfer's state 1, an unlinked
    // one in the dialling state 50; any other pairing means both sides took it.
    const bool linked = core.links[0].user == &User(0);
    if (linked) {
      EXPECT_EQ(User(0).state, 1) << "round " << i << ": the transfer's extension is also dialling";
      ++queueWon;
    } else {
      EXPECT_EQ(User(0).state, 50) << "round " << i;
      ++scanWon;
    }
    // Both give it back: the transfer ends, the extension hangs up and the scan sees it.
    ResetTrunkOperation(0);
    ASSERT_TRUE(onHook(0));
    clock.Advance(5001);  // a dialling extension notices the hang-up after the dialling pause
    Pass();
    ASSERT_EQ(User(0).state, 0) << "round " << i;
  }
  queue.join();
  EXPECT_EQ(scanWon + queueWon, kRounds);
}

}  // namespace
