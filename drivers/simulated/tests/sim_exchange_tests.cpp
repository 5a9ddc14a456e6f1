// The simulated exchange loaded by name, driven through the card-driver entry points as the
// core drives a card and through the control exports as a test peer drives the lines. Voice
// files are real files in the test's application directory; time is a manual clock that the
// plug-in reads through the test program's platform layer.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "scoped_umask.h"
#include "sim_driver.h"
#include "test_support.h"

namespace {

using simtest::CardGroups;
using simtest::Dial;
using simtest::Driver;
using simtest::Pair;
using simtest::Record;
using xvc::test::ScopedEnv;
using xvc::test::TempDir;

// The card of every test: trunks 0-2, extensions 3-4 (indexes 0-1), fax channel 5.
constexpr int32_t kTrunks = 3, kUsers = 2, kFaxes = 1;
// Channel numbers follow from the counts when the first channel is 0: extensions start at 3, the
// fax at 3 + 2 = 5, and 6 is the first number past the card. The tests use 6 literally, so
// changing a count means revisiting these.
constexpr int32_t kUser0 = 3, kUser1 = 4, kFax = 5;

// Writes the lowest byte first whatever the host's byte order: 16000 is 0x3E80 and gives 80 3E 00
// 00. The braces build the string from a list of characters, so zero bytes are kept.
std::string Le32(uint32_t v) {
  return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}
std::string Le16(uint16_t v) { return {char(v), char(v >> 8)}; }

// A canonical 44-byte-header WAV with `dataBytes` of samples.
std::string Wav(uint16_t format, uint32_t byteRate, uint16_t bits, uint32_t dataBytes) {
  // The RIFF size counts what follows it: 4 for WAVE, 24 for the format chunk and 8 for the data
  // header make 36, plus the samples. The file has one channel at 8000 samples per second; only
  // format, byte rate and bits vary.
  return "RIFF" + Le32(36 + dataBytes) + "WAVE" + "fmt " + Le32(16) + Le16(format) + Le16(1) + Le32(8000) +
         Le32(byteRate) + Le16(uint16_t(bits / 8)) + Le16(bits) + "data" + Le32(dataBytes) +
         std::string(dataBytes, '\x55');
}

// Gives each test a freshly opened card, an empty application directory and a clock that moves
// only when told to.
class SimExchangeTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(Driver().Complete()) << "SimExchange or one of its exports was not found";
    // The manual clock goes in before the card is opened, so no time the plug-in takes in a test
    // comes from the real clock.
    xvc::SetSystemClock(&m_clock);
    // The result is ignored because usually nothing is open; a card left open would make
    // SimConfigure refuse.
    Driver().CloseCard();
    ASSERT_EQ(Driver().SimConfigure(kTrunks, kUsers, kFaxes, 0), 1);
    ASSERT_TRUE(simtest::InitCard(&m_groups));
  }
  void TearDown() override {
    // gtest runs TearDown even when an assertion in SetUp failed, so the pointers may be null
    // here.
    if (Driver().Complete()) {
      Driver().CloseCard();
      // A trunk count of -1 drops the explicit configuration and makes the next InitCard read
      // CTI.ini.
      Driver().SimConfigure(-1, 0, 0, 0);
    }
    // Comes after CloseCard, which may still need the time to finish a recording, and before
    // m_clock is destroyed, so no pointer to a dead clock remains.
    xvc::SetSystemClock(nullptr);
  }

  const simtest::SimDriver& d = Driver();
  // Must be declared before m_homeEnv, whose initializer uses this directory's path; members are
  // built in declaration order.
  TempDir m_home;
  ScopedEnv m_homeEnv{"XVC_HOME", m_home.Dir().c_str()};
  xvc::ManualClock m_clock;
  CardGroups m_groups;
};

TEST_F(SimExchangeTest, InitCardReportsTheConfiguredGroupsAndASecondCallTheSame) {
  // Three trunks from 0, two extensions from 0 + 3 = 3 and one fax channel from 3 + 2 = 5.
  EXPECT_EQ(m_groups, (CardGroups{0, 3, 3, 2, 5, 1}));
  // Starts with -1 in its fields, so equality shows that the second call filled in the whole set
  // again.
  CardGroups again;
  ASSERT_TRUE(simtest::InitCard(&again));
  EXPECT_EQ(again, m_groups);
  EXPECT_EQ(d.InitLink(), 1);
}

TEST_F(SimExchangeTest, ConfigurationIsRefusedWhileTheCardIsOpenAndWhenOutOfRange) {
  // Valid numbers, so the refusal comes from the card being open; the calls after CloseCard are
  // refused for their ranges instead.
  EXPECT_EQ(d.SimConfigure(1, 1, 0, 0), 0);
  ASSERT_EQ(d.CloseCard(), 1);
  EXPECT_EQ(d.CloseCard(), 0);  // nothing left to close
  EXPECT_EQ(d.InitLink(), 0);
  // The trunk count stays valid in these four calls, leaving one bad value in each. A trunk count
  // of -1 would not do here: it is the accepted request to read CTI.ini.
  EXPECT_EQ(d.SimConfigure(1, -1, 0, 0), 0);
  EXPECT_EQ(d.SimConfigure(1, 1, -1, 0), 0);
  EXPECT_EQ(d.SimConfigure(1, 1, 0, 65536), 0);
  EXPECT_EQ(d.SimConfigure(1, 1, 0, -5), 0);
  // Opening without a new configuration shows that the one set in SetUp outlived both the close
  // and the refused calls.
  ASSERT_TRUE(simtest::InitCard(&m_groups));
  EXPECT_EQ(m_groups, (CardGroups{0, 3, 3, 2, 5, 1}));  // the refused calls changed nothing
}

struct ProfileCase {
  const char* name;
  const char* profile;  // null: no CTI.ini at all
  // Compared only when ready is true; a case that must fail leaves it at the defaults.
  CardGroups groups;
  bool ready;
};

TEST_F(SimExchangeTest, WithoutConfigurationInitCardReadsCtiIni) {
  // Groups follow one another from the first channel: 30 trunks and 8 extensions put the fax group
  // at 38, and a first channel of 4 with 2 trunks and 1 extension gives 4, 6 and 7. A key that is
  // absent takes its default, so two trunks alone still come with four extensions.
  const std::vector<ProfileCase> cases = {
      {"no file: four trunks, four extensions", nullptr, {0, 4, 4, 4, 8, 0}, true},
      {"all keys", "[模拟交换机]\n外线数=30\n内线数=8\n传真数=2\n控制端口=0\n", {0, 30, 30, 8, 38, 2}, true},
      {"other sections ignored", "[板卡配置]\n外线数=9\n[模拟交换机]\n外线数=2\n", {0, 2, 2, 4, 6, 0}, true},
      {"no extensions", "[模拟交换机]\n外线数=1\n内线数=0\n", {0, 1, 1, 0, 1, 0}, true},
      {"first trunk 4", "[模拟交换机]\n外线数=2\n内线数=1\n传真数=1\n首通道号=4\n", {4, 2, 6, 1, 7, 1}, true},
      {"negative first trunk", "[模拟交换机]\n首通道号=-1\n", {}, false},
      {"negative count", "[模拟交换机]\n外线数=-1\n", {}, false},
      {"port out of range", "[模拟交换机]\n控制端口=70000\n", {}, false},
  };
  for (const ProfileCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Configuring is refused while a card is open. After a case that failed to open there is
    // nothing to close, so the result is not checked.
    d.CloseCard();
    ASSERT_EQ(d.SimConfigure(-1, 0, 0, 0), 1);
    // Without this the previous case's profile would still be there for a case that wants no file.
    std::filesystem::remove(m_home.File("CTI.ini"));
    if (c.profile != nullptr) m_home.Write("CTI.ini", c.profile);
    CardGroups groups;
    EXPECT_EQ(simtest::InitCard(&groups), c.ready);
    if (c.ready) {
      EXPECT_EQ(groups, c.groups);
    }
  }
}

TEST_F(SimExchangeTest, ChannelTypes) {
  const std::vector<std::pair<int32_t, std::string>> cases = {
      {0, "trunk"}, {2, "trunk"}, {kUser0, "user"}, {kUser1, "user"}, {kFax, "fax"}};
  for (const auto& [channel, type] : cases) {
    std::string text;
    EXPECT_EQ(d.Info(channel, card::kInfoChannelType, &text), 1) << channel;
    EXPECT_EQ(text, type) << channel;
  }
  // The first number past the fax channel. The next check uses -1, which addresses the whole card
  // for the host-state command but is no line with a type.
  EXPECT_EQ(d.Info(6, card::kInfoChannelType), 0);
  EXPECT_EQ(d.Info(-1, card::kInfoChannelType), 0);
}

// A card whose channels start at 4: every entry point and every channel pair speaks absolute
// numbers, while the test peer still names lines by their index in the group.
TEST_F(SimExchangeTest, ChannelsNumberedFromAFirstChannelOtherThanZero) {
  // The first channel can be set through CTI.ini, not through SimConfigure, so the card from SetUp
  // is replaced by one read from the profile.
  d.CloseCard();
  ASSERT_EQ(d.SimConfigure(-1, 0, 0, 0), 1);
  m_home.Write("CTI.ini", "[模拟交换机]\n外线数=2\n内线数=1\n首通道号=4\n");
  ASSERT_TRUE(simtest::InitCard(&m_groups));
  // Channels 3 and 7 lie just outside the card's range of 4 to 6 and have to answer 0 with an
  // empty text.
  const std::vector<std::pair<int32_t, std::string>> types = {
      {3, ""}, {4, "trunk"}, {5, "trunk"}, {6, "user"}, {7, ""}};
  for (const auto& [channel, type] : types) {
    std::string text;
    EXPECT_EQ(d.Info(channel, card::kInfoChannelType, &text), type.empty() ? 0 : 1) << channel;
    EXPECT_EQ(text, type) << channel;
  }
  // The test peer's index 1 means channel 4 + 1 = 5.
  ASSERT_TRUE(d.SimIncomingCall(1, "1390000", "95500"));
  EXPECT_EQ(d.Info(4, card::kInfoInCall), 0);
  EXPECT_EQ(d.Info(5, card::kInfoInCall), 1) << "trunk 1 is channel 5";
  const card::ChannelPair toUser = Pair(5, 6);
  ASSERT_TRUE(d.Act(5, card::kCmdConnectUser, &toUser));
  // The state texts use indexes as well: user=0 is channel 6, and trunk=1 below is channel 5.
  EXPECT_NE(d.TrunkState(1).find(" user=0 "), std::string::npos) << d.TrunkState(1);
  EXPECT_NE(d.UserState(0).find(" trunk=1"), std::string::npos) << d.UserState(0);
  // Taken as an index by mistake, 1 would name a real trunk; as a channel number it has to be
  // refused.
  const card::ChannelPair low = Pair(1, 6);  // channel 1 is below the card's range
  EXPECT_FALSE(d.Act(5, card::kCmdConnectUser, &low));
  // Calling front() on an empty vector is undefined, so this check has to stop the test first. The
  // accepted connect is the first entry, ahead of the refused one.
  ASSERT_FALSE(d.Log(5).empty());
  EXPECT_EQ(d.Log(5).front(), "1010 ch=5 pair=5,6");
}

// Load generation: an idle trunk gets a call once it has been idle for the delay, checked when
// the host maintains the link; the caller's keys arrive with the answer.
TEST_F(SimExchangeTest, AutomaticCallsArriveOnTrunksIdleForTheDelay) {
  EXPECT_EQ(d.SimAutoCalls("1390000", "95500", "1X", 100), 0) << "keys must be DTMF";
  EXPECT_EQ(d.SimAutoCalls("1390000", "95500", "1", -1), 0);
  EXPECT_EQ(d.SimAutoCalls("123456789012345678901", "95500", "1", 100), 0);
  // Two keys and a delay of 100 ms; the three calls before it were refused, so this is the first
  // setting that counts.
  ASSERT_EQ(d.SimAutoCalls("1390000", "95500", "12", 100), 1);
  // Trunk 1 is occupied, which lets the test show that automatic calls pass over a busy trunk and
  // leave its call as it was.
  ASSERT_EQ(d.SimIncomingCall(1, "8001", "8000"), 1);  // a call of a test peer on trunk 1
  d.InitLink();                                        // trunks 0 and 2 seen idle
  // The idle time counts from the InitLink pass that saw the trunk idle: 99 ms is too short, and
  // one more millisecond reaches the delay.
  m_clock.Advance(99);
  d.InitLink();
  EXPECT_EQ(d.Info(0, card::kInfoInCall), 0) << "not idle long enough";
  m_clock.Advance(1);
  d.InitLink();
  EXPECT_EQ(d.Info(0, card::kInfoInCall), 1);
  EXPECT_EQ(d.Info(2, card::kInfoInCall), 1);
  std::string text;
  EXPECT_EQ(d.Info(0, card::kInfoKey, &text), 0) << "keys follow the answer";
  // Asking for a new call is what answers it, and the keys arrive at that moment. The check for no
  // key therefore has to stand before this one.
  EXPECT_EQ(d.Info(0, card::kInfoNewCall), 1);
  d.Info(0, card::kInfoCaller, &text);
  EXPECT_EQ(text, "1390000");
  // The information code shows the first waiting key, so the text is 1 and not 12.
  EXPECT_EQ(d.Info(0, card::kInfoKey, &text), 1);
  EXPECT_EQ(text, "1");
  EXPECT_EQ(d.Info(1, card::kInfoNewCall), 1);
  EXPECT_EQ(d.Info(1, card::kInfoKey, &text), 0) << "the test peer's call brings no keys";
  // The call ends; the trunk is idle again and gets the next call after the delay.
  ASSERT_EQ(d.SimHangUp(0), 1);
  // This pass sees the trunk idle and starts a new wait; advancing the clock before it would not
  // count toward the delay.
  d.InitLink();
  m_clock.Advance(100);
  d.InitLink();
  EXPECT_EQ(d.Info(0, card::kInfoInCall), 1);
  // Turned off: an idle trunk stays idle.
  ASSERT_EQ(d.SimHangUp(0), 1);
  // Null numbers and keys turn the automatic calls off. The ten-fold wait that follows would
  // otherwise bring one.
  ASSERT_EQ(d.SimAutoCalls(nullptr, nullptr, nullptr, 0), 1);
  d.InitLink();
  m_clock.Advance(1000);
  d.InitLink();
  EXPECT_EQ(d.Info(0, card::kInfoInCall), 0);
}

// The host's state, told on the card as a whole: while the host is not serving, the exchange
// refuses new calls (the test peer's and the automatic ones), and everything of a call already
// there goes on, an offered one the host has not seen yet included. Malformed states are
// refused and change nothing.
TEST_F(SimExchangeTest, HostThatIsNotServingGetsNoNewCall) {
  struct Row {
    const char* name;
    bool withData;
    int32_t state;
    // Whether the command itself succeeds. It is kept apart from newCallsTaken because a refused
    // command leaves the host serving, so calls are still taken.
    bool accepted;
    bool newCallsTaken;  // afterwards
  };
  const Row rows[] = {
      {"no flow", true, card::kHostNoFlow, true, false},
      {"draining", true, card::kHostDraining, true, false},
      {"serving", true, card::kHostServing, true, true},
      {"no data", false, card::kHostDraining, false, true},
      {"an unknown state", true, 7, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int32_t serving = card::kHostServing;
    // SimReset does not touch the host's state, so each row returns it to serving before it sets
    // up its calls.
    ASSERT_TRUE(d.Act(card::kWholeCard, card::kCmdHostState, &serving));
    d.SimReset();  // the lines and the log; the host's state stays
    // Both calls are placed before the state changes. Trunk 0 is answered by the new-call question
    // and trunk 1 stays merely offered, so the row covers both stages of a call.
    ASSERT_EQ(d.SimIncomingCall(0, "8001", "8000"), 1);
    ASSERT_EQ(d.Info(0, card::kInfoNewCall), 1);  // in progress
    ASSERT_EQ(d.SimIncomingCall(1, "8002", "8000"), 1);  // offered, not yet seen by the host
    EXPECT_EQ(d.Act(card::kWholeCard, card::kCmdHostState, row.withData ? &row.state : nullptr), row.accepted);
    EXPECT_EQ(d.SimIncomingCall(2, "8003", "8000"), row.newCallsTaken ? 1 : 0);
    // An empty key string is accepted: the automatic call then brings no keys.
    ASSERT_EQ(d.SimAutoCalls("1390000", "95500", "", 10), 1);
    d.InitLink();
    // Where new calls are refused, trunk 2 is still idle, so a pass, 10 ms and a second pass would
    // be enough to fill it if automatic calls ignored the host's state.
    m_clock.Advance(10);
    d.InitLink();
    EXPECT_EQ(d.Info(2, card::kInfoInCall), row.newCallsTaken ? 1 : 0) << "an automatic call";
    // The calls that were there go on.
    EXPECT_EQ(d.SimPressKeys(0, "5"), 1);
    EXPECT_EQ(d.Info(0, card::kInfoKey), 1);
    // Shows that an offered call can still be answered after the host has stopped taking new ones.
    EXPECT_EQ(d.Info(1, card::kInfoNewCall), 1);
    // The log shows what the card was told, once.
    std::vector<std::string> log;
    // Picks lines that begin with the command's number; rfind with position 0 tests the start of
    // the string only.
    for (const std::string& line : d.Log())
      if (line.rfind("1030 ", 0) == 0) log.push_back(line);
    // The serving command sent at the top of the row came before SimReset emptied the log, so one
    // line is left. The check also protects the access to log[0].
    ASSERT_EQ(log.size(), 1u);
    // The state is logged even when it is refused: 7 gives "1030 ch=-1 state=7 refused". Without
    // data there is no state to show.
    EXPECT_EQ(log[0], row.withData ? "1030 ch=-1 state=" + std::to_string(row.state) + (row.accepted ? "" : " refused")
                                   : std::string("1030 ch=-1 refused"));
  }
  // A card opened anew has not heard from its host: it serves, unless it was opened for a host
  // without a flow, when it refuses until told otherwise.
  const int32_t draining = card::kHostDraining;
  // Leaves the card draining when it closes, so the call accepted after reopening shows that the
  // state did not carry over.
  ASSERT_TRUE(d.Act(card::kWholeCard, card::kCmdHostState, &draining));
  d.CloseCard();
  ASSERT_TRUE(simtest::InitCard(&m_groups));
  EXPECT_EQ(d.SimIncomingCall(0, "8001", "8000"), 1);
  d.CloseCard();
  // The flag makes the opened card refuse calls from the start; the serving command below lifts
  // that without reopening.
  ASSERT_TRUE(simtest::InitCard(&m_groups, card::kInitStandard | card::kInitWithoutFlow));
  EXPECT_EQ(d.SimIncomingCall(0, "8001", "8000"), 0);
  const int32_t serving = card::kHostServing;
  ASSERT_TRUE(d.Act(card::kWholeCard, card::kCmdHostState, &serving));
  EXPECT_EQ(d.SimIncomingCall(0, "8001", "8000"), 1);
}

TEST_F(SimExchangeTest, IncomingCallIsReportedOnceWithItsNumbersAndKeys) {
  EXPECT_EQ(d.Info(1, card::kInfoNewCall), 0);
  EXPECT_EQ(d.Info(1, card::kInfoInCall), 0);
  ASSERT_EQ(d.SimIncomingCall(1, "13800138000", "95555"), 1);
  EXPECT_EQ(d.Info(1, card::kInfoInCall), 1);
  EXPECT_EQ(d.SimPressKeys(1, "1"), 0);  // not answered yet: nobody hears keys
  // Asking about trunk 0 must not use up the call that waits on trunk 1.
  EXPECT_EQ(d.Info(0, card::kInfoNewCall), 0);
  // The first question returns 1 and moves the call from offered to in progress, which is why the
  // second returns 0 and why keys are accepted from here on.
  EXPECT_EQ(d.Info(1, card::kInfoNewCall), 1);
  EXPECT_EQ(d.Info(1, card::kInfoNewCall), 0);  // the call is now in progress, not new
  std::string text;
  d.Info(1, card::kInfoCalled, &text);
  EXPECT_EQ(text, "95555");
  d.Info(1, card::kInfoCaller, &text);
  EXPECT_EQ(text, "13800138000");

  EXPECT_EQ(d.Info(1, card::kInfoKey, &text), 0);
  ASSERT_EQ(d.SimPressKeys(1, "12#"), 1);
  EXPECT_EQ(d.Info(1, card::kInfoKey, &text), 1);
  EXPECT_EQ(text, "1");
  // Reading leaves the key in place, so asking twice gives the same key.
  EXPECT_EQ(d.Info(1, card::kInfoKey, &text), 1);  // read, not taken
  EXPECT_EQ(text, "1");
  // Empties the whole queue: the 2 and the # that were never read are gone as well.
  ASSERT_TRUE(d.Act(1, card::kCmdFlushKeys));
  EXPECT_EQ(d.Info(1, card::kInfoKey, &text), 0);
  EXPECT_EQ(text, "");

  ASSERT_EQ(d.SimHangUp(1), 1);
  EXPECT_EQ(d.Info(1, card::kInfoInCall), 0);
  EXPECT_EQ(d.Info(1, card::kInfoNewCall), 0);
  // A hang-up by the far end keeps the numbers, unlike kCmdReset, which clears them.
  d.Info(1, card::kInfoCaller, &text);
  EXPECT_EQ(text, "13800138000");  // still there for the end-of-call flow
}

TEST_F(SimExchangeTest, CallerWhoHangsUpBeforeTheCardNoticesLeavesNoCall) {
  ASSERT_EQ(d.SimIncomingCall(0, "8001", "8000"), 1);
  ASSERT_EQ(d.SimHangUp(0), 1);
  // The offer disappears with the caller, so the card must not report a call that nobody is in any
  // more.
  EXPECT_EQ(d.Info(0, card::kInfoNewCall), 0);
  EXPECT_EQ(d.Info(0, card::kInfoInCall), 0);
}

struct PeerCase {
  const char* name;
  // Gives exports with different parameters one shape, so the test can run them from a table.
  std::function<uint8_t()> act;
};

TEST_F(SimExchangeTest, TestPeerEventsThatCannotHappenAreRefused) {
  // The two lines are prepared so that a refusal has the intended cause: a second call meets a
  // busy trunk, and digits that are no DTMF meet a lifted handset.
  ASSERT_EQ(d.SimIncomingCall(0, "8001", "8000"), 1);  // trunk 0 offered
  ASSERT_EQ(d.SimUserOffHook(0), 1);                   // extension 0 lifted
  const std::vector<PeerCase> cases = {
      {"call on a busy trunk", [&] { return d.SimIncomingCall(0, "1", "2"); }},
      {"call on no trunk", [&] { return d.SimIncomingCall(3, "1", "2"); }},
      {"call with a 20-digit number", [&] { return d.SimIncomingCall(1, "12345678901234567890", "2"); }},
      {"keys on an idle trunk", [&] { return d.SimPressKeys(1, "1"); }},
      {"keys that are no DTMF", [&] { return d.SimPressKeys(0, "1x"); }},
      {"no keys", [&] { return d.SimPressKeys(0, ""); }},
      {"hang-up of an idle trunk", [&] { return d.SimHangUp(1); }},
      {"answer without an outgoing call", [&] { return d.SimAnswerOutgoing(0); }},
      {"fail without an outgoing call", [&] { return d.SimFailOutgoing(1); }},
      {"lifting a lifted handset", [&] { return d.SimUserOffHook(0); }},
      {"putting down a handset that is down", [&] { return d.SimUserOnHook(1); }},
      {"dialling with the handset down", [&] { return d.SimUserDial(1, "1"); }},
      {"dialling no DTMF", [&] { return d.SimUserDial(0, "1-2"); }},
      {"dialling more than 49 digits", [&] { return d.SimUserDial(0, std::string(50, '1').c_str()); }},
      {"no such extension", [&] { return d.SimUserOffHook(2); }},
      {"negative index", [&] { return d.SimHangUp(-1); }},
  };
  for (const PeerCase& c : cases) EXPECT_EQ(c.act(), 0) << c.name;
  // Trunk 1 was the target of several refused events and must still be idle; rfind with position 0
  // tests the beginning of the text.
  EXPECT_EQ(d.TrunkState(1).rfind("idle ", 0), 0u) << d.TrunkState(1);
  // The digits are empty, so the refused dialling of 1-2 did not keep even its valid first
  // character.
  EXPECT_EQ(d.UserState(0), "off-hook ringing=0 hungup=0 digits= trunk=-");
}

struct PlayCase {
  const char* name;
  std::string file;      // written into the application directory when not empty
  std::string contents;
  std::string path;      // as sent with the play command
  // Expected playing time; 0 means that the play is accepted but over at once.
  uint32_t lengthMs;
};

TEST_F(SimExchangeTest, PlayLastsAsLongAsTheFilesAudio) {
  // Vox files play 8 bytes a millisecond: 24000 bytes last 3000 ms, and 12 bytes last 1.5, cut to
  // 1. WAV time comes from the header's byte rate: c.wav has 16000 bytes at 16000 a second, so
  // 1000 ms, where the vox rule would give twice that.
  const std::vector<PlayCase> cases = {
      {"vox: bytes / 8000 s", "a.vox", std::string(24000, '\xD5'), m_home.File("a.vox"), 3000},
      {"relative path against the application directory", "SysVox/1.vox", std::string(4000, '\x55'),
       "SysVox/1.vox", 500},
      {"A-law wav by header", "b.wav", Wav(6, 8000, 8, 16000), m_home.File("b.wav"), 2000},
      {"16-bit wav by header", "c.wav", Wav(1, 16000, 16, 16000), m_home.File("c.wav"), 1000},
      {"odd vox length rounds down", "d.vox", std::string(12, '\x55'), m_home.File("d.vox"), 1},
      {"missing file", "", "", m_home.File("missing.vox"), 0},
      {"empty file", "e.vox", "", m_home.File("e.vox"), 0},
  };
  for (const PlayCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The missing-file case has no file name and therefore writes nothing.
    if (!c.file.empty()) m_home.Write(c.file, c.contents);
    // Also shows that the previous case's play has run out, since the trunk is shared by the whole
    // table.
    EXPECT_EQ(d.Info(2, card::kInfoPlayIdle), 1);
    // A missing or empty file does not make the command fail; it only shows in the idle answer.
    ASSERT_TRUE(d.Act(2, card::kCmdPlay, c.path.c_str()));
    // Skipped for a length of 0, where the unsigned subtraction of 1 would wrap to a huge step of
    // the clock.
    if (c.lengthMs > 0) {
      EXPECT_EQ(d.Info(2, card::kInfoPlayIdle), 0);
      m_clock.Advance(c.lengthMs - 1);
      EXPECT_EQ(d.Info(2, card::kInfoPlayIdle), 0);
      m_clock.Advance(1);
    }
    EXPECT_EQ(d.Info(2, card::kInfoPlayIdle), 1);
  }
}

// A WAV prompt that the system's converters refuse ends at once, as a missing file does, and
// the command log says why; one they convert plays on. Each file holds one second by its
// header's byte rate, so a play that was not refused would last.
TEST_F(SimExchangeTest, RefusedWavPromptEndsAtOnceAndTheLogSaysWhy) {
  struct Row {
    const char* name;
    std::string contents;
    const char* note;  // appended to the play's log line; empty: played
  };
  // Writes exactly byteRate bytes of samples, which is one second by the header's own account.
  // Each header field is a parameter, so a row can make them disagree.
  auto wav = [](uint16_t tag, uint16_t channels, uint32_t rate, uint32_t byteRate, uint16_t align, uint16_t bits) {
    return "RIFF" + Le32(36 + byteRate) + "WAVE" + "fmt " + Le32(16) + Le16(tag) + Le16(channels) + Le32(rate) +
           Le32(byteRate) + Le16(align) + Le16(bits) + "data" + Le32(byteRate) + std::string(byteRate, '\x55');
  };
  // The first row contradicts itself, because 8000 samples of one byte make 8000 bytes a second
  // and not 16000. The stereo, 16 kHz and mu-law headers add up, so they are refused for their
  // form and get the other note.
  const std::vector<Row> rows = {
      {"8-bit mono at 16000 bytes a second", wav(1, 1, 8000, 16000, 1, 8),
       " not played: WAV header contradicts itself (-4)"},
      {"stereo", wav(1, 2, 8000, 16000, 2, 8), " not played: WAV form not converted (-3)"},
      {"16 kHz", wav(1, 1, 16000, 32000, 2, 16), " not played: WAV form not converted (-3)"},
      {"mu-law", wav(7, 1, 8000, 8000, 1, 8), " not played: WAV form not converted (-3)"},
      {"A-law, as the converters read it", wav(6, 1, 8000, 8000, 1, 8), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Empties the log, so that the comparison below finds this row's play alone.
    d.SimReset();
    const std::string path = m_home.Write("prompt.wav", row.contents);
    // The command is accepted even for a refused file; the refusal shows only in the idle answer
    // and in the log.
    ASSERT_TRUE(d.Act(2, card::kCmdPlay, path.c_str()));
    EXPECT_EQ(d.Info(2, card::kInfoPlayIdle), std::string(row.note).empty() ? 0 : 1);
    EXPECT_EQ(d.Log(2), std::vector<std::string>{std::to_string(card::kCmdPlay) + " ch=2 data=" + path + row.note});
    // Ends the A-law play, which would otherwise still be running, and is accepted as well where
    // nothing plays.
    ASSERT_TRUE(d.Act(2, card::kCmdStopPlay));
  }
}

TEST_F(SimExchangeTest, StoppedPlayIsOverAtOnceAndANewPlayReplacesTheOld) {
  m_home.Write("long.vox", std::string(80000, '\xD5'));  // 10 s
  m_home.Write("short.vox", std::string(800, '\xD5'));   // 100 ms
  ASSERT_TRUE(d.Act(0, card::kCmdPlay, m_home.File("long.vox").c_str()));
  m_clock.Advance(1000);
  ASSERT_TRUE(d.Act(0, card::kCmdStopPlay));
  EXPECT_EQ(d.Info(0, card::kInfoPlayIdle), 1);

  ASSERT_TRUE(d.Act(0, card::kCmdPlay, m_home.File("long.vox").c_str()));
  // If the second play were queued behind the first, the trunk would stay busy for 10.1 s; it is
  // idle after 100 ms because the second took the first one's place.
  ASSERT_TRUE(d.Act(0, card::kCmdPlay, m_home.File("short.vox").c_str()));
  m_clock.Advance(100);
  EXPECT_EQ(d.Info(0, card::kInfoPlayIdle), 1);
  // A null path is refused, unlike the path of a missing file, which is accepted and ends at once.
  EXPECT_FALSE(d.Act(0, card::kCmdPlay, nullptr));
}

TEST_F(SimExchangeTest, HangUpOnEitherSideStopsThePlay) {
  m_home.Write("long.vox", std::string(80000, '\xD5'));
  // Both passes use trunk 0, so the incoming call of the second pass also proves that the first
  // hang-up freed the trunk.
  for (bool farEnd : {true, false}) {
    SCOPED_TRACE(farEnd ? "caller hangs up" : "card hangs up");
    ASSERT_EQ(d.SimIncomingCall(0, "8001", "8000"), 1);
    ASSERT_EQ(d.Info(0, card::kInfoNewCall), 1);
    ASSERT_TRUE(d.Act(0, card::kCmdPlay, m_home.File("long.vox").c_str()));
    // The else belongs to this if: gtest's assertion macros are built so that they do not capture
    // a following else.
    if (farEnd) ASSERT_EQ(d.SimHangUp(0), 1);
    else ASSERT_TRUE(d.Act(0, card::kCmdHangUp));
    EXPECT_EQ(d.Info(0, card::kInfoPlayIdle), 1);
    EXPECT_EQ(d.Info(0, card::kInfoInCall), 0);
  }
}

struct RecordCase {
  const char* name;
  std::string path;  // as sent
  // A maximum of 0 means that the recording has no limit.
  int32_t maxMs;
  uint32_t runMs;    // time before the stop command, or before InitLink when the maximum ends it
  bool stop;         // stopped by 1006; otherwise ended by its maximum
  std::string file;  // in the application directory
  uint32_t samples;
  bool wav;
};

TEST_F(SimExchangeTest, RecordingWritesSilenceOfTheRecordedLength) {
  // The relative-path case needs this folder, because recording does not create one.
  std::filesystem::create_directories(m_home.File("AgintVox"));
  // With a mask of 0 the system takes no permission bits away, so a private file can only result
  // from the mode the plug-in asks for.
  xvc::test::ScopedUmask permissive(0);  // the recordings are private all the same
  // Sample counts are 8 per millisecond of the recorded time, which ends at the maximum: 1200 ms
  // give 9600, while 5000 ms with a maximum of 2000 give 16000 whether or not a stop command
  // follows. Without a limit, 7000 ms give 56000.
  const std::vector<RecordCase> cases = {
      {"vox stopped", m_home.File("r.vox"), 60000, 1200, true, "r.vox", 9600, false},
      {"vox upper-case extension", m_home.File("R2.VOX"), 60000, 250, true, "R2.VOX", 2000, false},
      {"relative path", "AgintVox/(7)1.vox", 60000, 100, true, "AgintVox/(7)1.vox", 800, false},
      {"wav stopped", m_home.File("r.wav"), 60000, 500, true, "r.wav", 4000, true},
      {"maximum reached", m_home.File("m.vox"), 2000, 5000, false, "m.vox", 16000, false},
      {"maximum reached, then stopped late", m_home.File("n.vox"), 2000, 5000, true, "n.vox", 16000, false},
      {"no maximum", m_home.File("u.vox"), 0, 7000, true, "u.vox", 56000, false},
      {"stopped at once", m_home.File("z.wav"), 1000, 0, true, "z.wav", 0, true},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    const card::RecordBlock block = Record(c.path, c.maxMs);
    ASSERT_TRUE(d.Act(1, card::kCmdRecord, &block));
    EXPECT_EQ(d.Info(1, card::kInfoRecording), 1);
    m_clock.Advance(c.runMs);
    if (c.stop) {
      ASSERT_TRUE(d.Act(1, card::kCmdStopRecord));
    } else {
      d.InitLink();  // the host's pass ends it, with nobody asking about the trunk
      // Read before the trunk is asked whether it is recording, so that question cannot be what
      // finished the file.
      const std::string contents = m_home.Read(c.file);
      EXPECT_EQ(contents.size(), size_t(c.samples)) << "written when the maximum was reached";
    }
    EXPECT_EQ(d.Info(1, card::kInfoRecording), 0);

    EXPECT_EQ(xvc::test::AccessForOthers(m_home.File(c.file)), 0);
    const std::string contents = m_home.Read(c.file);
    // The header has 12 bytes for RIFF and WAVE, 26 for the format chunk with its 18-byte body, 12
    // for the fact chunk and 8 for the data header.
    const size_t header = c.wav ? 58 : 0;
    ASSERT_EQ(contents.size(), header + c.samples);
    // The search starts behind the header; with no samples it starts at the end and finds nothing,
    // which passes as well.
    EXPECT_EQ(contents.find_first_not_of('\xD5', header), std::string::npos) << "A-law silence";
    if (c.wav) {
      EXPECT_EQ(contents.substr(0, 4), "RIFF");
      // The RIFF size leaves out its own first 8 bytes: 58 - 8 = 50 plus the samples, so 4050 for
      // the recording of 500 ms.
      EXPECT_EQ(contents.substr(4, 4), Le32(c.samples + 50));
      EXPECT_EQ(contents.substr(8, 8), "WAVEfmt ");
      EXPECT_EQ(contents.substr(16, 4), Le32(18));
      EXPECT_EQ(contents.substr(20, 2), Le16(6)) << "A-law";
      EXPECT_EQ(contents.substr(22, 2), Le16(1)) << "one channel";
      EXPECT_EQ(contents.substr(24, 4), Le32(8000)) << "samples per second";
      EXPECT_EQ(contents.substr(28, 4), Le32(8000)) << "bytes per second";
      EXPECT_EQ(contents.substr(32, 2), Le16(1));
      EXPECT_EQ(contents.substr(34, 2), Le16(8)) << "bits";
      // The format body starts at 20 and is 18 bytes long, so the next chunk begins at 38.
      EXPECT_EQ(contents.substr(38, 4), "fact");
      // A-law takes one byte a sample, so the sample count here and the byte count of the data
      // chunk are the same number.
      EXPECT_EQ(contents.substr(46, 4), Le32(c.samples));
      EXPECT_EQ(contents.substr(50, 4), "data");
      EXPECT_EQ(contents.substr(54, 4), Le32(c.samples));
    }
  }
}

TEST_F(SimExchangeTest, RecordedFileCanBePlayedForAsLongAsItWasRecorded) {
  for (const char* name : {"back.vox", "back.wav"}) {
    SCOPED_TRACE(name);
    // The bare name is used for recording and for playing, so both have to resolve it against the
    // same directory.
    const card::RecordBlock block = Record(name, 60000);
    ASSERT_TRUE(d.Act(0, card::kCmdRecord, &block));
    m_clock.Advance(1500);
    ASSERT_TRUE(d.Act(0, card::kCmdStopRecord));
    ASSERT_TRUE(d.Act(0, card::kCmdPlay, name));
    // 1500 ms make 12000 bytes of samples. In the WAV case the 58 header bytes must not count, or
    // the play would last about 7 ms longer.
    m_clock.Advance(1499);
    EXPECT_EQ(d.Info(0, card::kInfoPlayIdle), 0);
    m_clock.Advance(1);
    EXPECT_EQ(d.Info(0, card::kInfoPlayIdle), 1);
  }
}

TEST_F(SimExchangeTest, RecordingEndsWithTheCallAndWithTheCard) {
  ASSERT_EQ(d.SimIncomingCall(0, "8001", "8000"), 1);
  ASSERT_EQ(d.Info(0, card::kInfoNewCall), 1);
  const card::RecordBlock call = Record(m_home.File("call.vox"), 60000);
  ASSERT_TRUE(d.Act(0, card::kCmdRecord, &call));
  // The variable has the same name as the namespace. The next line still compiles because a name
  // in front of :: is looked up among namespaces and types only.
  const card::RecordBlock card = Record(m_home.File("card.vox"), 60000);
  // Trunk 1 records without a call, so only the closing of the card can end it.
  ASSERT_TRUE(d.Act(1, card::kCmdRecord, &card));
  m_clock.Advance(300);
  ASSERT_EQ(d.SimHangUp(0), 1);
  EXPECT_EQ(d.Info(0, card::kInfoRecording), 0);
  // 300 ms at 8 bytes each. Trunk 1 goes on recording until 400 ms have passed, which gives the
  // 3200 bytes below.
  EXPECT_EQ(m_home.Read("call.vox").size(), 2400u);
  m_clock.Advance(100);
  ASSERT_EQ(d.CloseCard(), 1);
  EXPECT_EQ(m_home.Read("card.vox").size(), 3200u);
}

TEST_F(SimExchangeTest, RecordingIntoAFolderThatDoesNotExistIsRefused) {
  const card::RecordBlock block = Record("NoSuchFolder/x.vox", 1000);
  EXPECT_FALSE(d.Act(0, card::kCmdRecord, &block));
  // A refused recording must not leave the trunk marked as recording.
  EXPECT_EQ(d.Info(0, card::kInfoRecording), 0);
  const card::RecordBlock empty = Record("", 1000);
  EXPECT_FALSE(d.Act(0, card::kCmdRecord, &empty));
  EXPECT_FALSE(d.Act(0, card::kCmdRecord, nullptr));
}

TEST_F(SimExchangeTest, OutgoingCallThatIsAnswered) {
  const card::DialBlock block = Dial("800000001", "0012");
  ASSERT_TRUE(d.Act(2, card::kCmdDial, &block));
  // The trunk counts as in a call from the dial command on, not only from the answer. The outcome
  // is 0 while the far end has not decided, 1 once it has answered and 2 when the call failed.
  EXPECT_EQ(d.Info(2, card::kInfoInCall), 1);
  EXPECT_EQ(d.Info(2, card::kInfoDialled), 1);
  EXPECT_EQ(d.Info(2, card::kInfoCallOutcome), 0);
  EXPECT_EQ(d.Info(2, card::kInfoNewCall), 0);  // an outgoing call is no new incoming call
  std::string text;
  d.Info(2, card::kInfoCalled, &text);
  EXPECT_EQ(text, "0012");
  d.Info(2, card::kInfoCaller, &text);
  EXPECT_EQ(text, "800000001");
  EXPECT_FALSE(d.Act(2, card::kCmdDial, &block)) << "the trunk is busy";
  EXPECT_EQ(d.SimIncomingCall(2, "1", "2"), 0) << "the trunk is busy";

  ASSERT_EQ(d.SimAnswerOutgoing(2), 1);
  EXPECT_EQ(d.Info(2, card::kInfoCallOutcome), 1);
  EXPECT_EQ(d.Info(2, card::kInfoInCall), 1);
  ASSERT_EQ(d.SimPressKeys(2, "5"), 1);  // the called party can press keys too
  // The card's own hang-up clears the dialled mark and the outcome; a hang-up by the far end
  // leaves the outcome readable.
  ASSERT_TRUE(d.Act(2, card::kCmdHangUp));
  EXPECT_EQ(d.Info(2, card::kInfoInCall), 0);
  EXPECT_EQ(d.Info(2, card::kInfoDialled), 0);
  EXPECT_EQ(d.Info(2, card::kInfoCallOutcome), 0);
}

TEST_F(SimExchangeTest, OutgoingCallThatIsAnsweredAndThenHungUpByTheFarEnd) {
  const card::DialBlock block = Dial("800000001", "95555");
  ASSERT_TRUE(d.Act(1, card::kCmdDial, &block));
  // Before the answer there is no party that could hang up; SimFailOutgoing is the way such a call
  // ends from the far side.
  EXPECT_EQ(d.SimHangUp(1), 0) << "nobody has answered yet";
  ASSERT_EQ(d.SimAnswerOutgoing(1), 1);
  ASSERT_EQ(d.SimHangUp(1), 1);
  EXPECT_EQ(d.Info(1, card::kInfoInCall), 0);
  // The outcome still says that the call was answered, although it is already over.
  EXPECT_EQ(d.Info(1, card::kInfoCallOutcome), 1);
}

TEST_F(SimExchangeTest, OutgoingCallThatFails) {
  const card::DialBlock block = Dial("800000001", "95555");
  ASSERT_TRUE(d.Act(0, card::kCmdDial, &block));
  ASSERT_EQ(d.SimFailOutgoing(0), 1);
  EXPECT_EQ(d.Info(0, card::kInfoCallOutcome), 2);
  // Unlike the new-call question, asking for the outcome does not use it up.
  EXPECT_EQ(d.Info(0, card::kInfoCallOutcome), 2);  // until the core hangs up
  EXPECT_EQ(d.Info(0, card::kInfoInCall), 0);
  EXPECT_EQ(d.SimAnswerOutgoing(0), 0);
  ASSERT_TRUE(d.Act(0, card::kCmdHangUp));
  EXPECT_EQ(d.Info(0, card::kInfoCallOutcome), 0);

  const card::DialBlock noNumber = Dial("800000001", "");
  // The trunk was freed by the hang-up above, so the refusal is due to the empty number and not to
  // a busy line.
  EXPECT_FALSE(d.Act(0, card::kCmdDial, &noNumber));
  EXPECT_FALSE(d.Act(0, card::kCmdDial, nullptr));
}

TEST_F(SimExchangeTest, ExtensionGoesOffHookDialsAndHangsUp) {
  EXPECT_EQ(d.Info(kUser1, card::kInfoOffHook), 0);
  // The peer's index 1 is the extension the core asks about as channel 4.
  ASSERT_EQ(d.SimUserOffHook(1), 1);
  EXPECT_EQ(d.Info(kUser1, card::kInfoOffHook), 1);
  EXPECT_EQ(d.Info(kUser0, card::kInfoOffHook), 0);
  EXPECT_EQ(d.Info(kUser1, card::kInfoDigitCount), 0);
  ASSERT_EQ(d.SimUserDial(1, "00"), 1);
  EXPECT_EQ(d.Info(kUser1, card::kInfoDigitCount), 2);
  // Further digits are appended to those already dialled, so the count reaches 4.
  ASSERT_EQ(d.SimUserDial(1, "12"), 1);
  EXPECT_EQ(d.Info(kUser1, card::kInfoDigitCount), 4);
  std::string text;
  d.Info(kUser1, card::kInfoDigits, &text);
  EXPECT_EQ(text, "0012");
  EXPECT_EQ(d.Info(kUser1, card::kInfoAgentHungUp), 0);

  ASSERT_EQ(d.SimUserOnHook(1), 1);
  EXPECT_EQ(d.Info(kUser1, card::kInfoOffHook), 0);
  EXPECT_EQ(d.Info(kUser1, card::kInfoAgentHungUp), 1);
  // Lifting the handset clears both the digits and the hung-up mark of the last use.
  ASSERT_EQ(d.SimUserOffHook(1), 1);  // lifting it again starts afresh
  EXPECT_EQ(d.Info(kUser1, card::kInfoDigitCount), 0);
  EXPECT_EQ(d.Info(kUser1, card::kInfoAgentHungUp), 0);
}

TEST_F(SimExchangeTest, RungExtensionIsAnsweredByLiftingTheHandset) {
  ASSERT_TRUE(d.Act(kUser0, card::kCmdRing));
  EXPECT_EQ(d.UserState(0), "on-hook ringing=1 hungup=0 digits= trunk=-");
  ASSERT_EQ(d.SimUserOffHook(0), 1);
  EXPECT_EQ(d.UserState(0), "off-hook ringing=0 hungup=0 digits= trunk=-");
  ASSERT_TRUE(d.Act(kUser0, card::kCmdRelease));
  // Accepted only from a lifted handset, so this also shows that the release command did not put
  // it down.
  ASSERT_EQ(d.SimUserOnHook(0), 1);
  EXPECT_EQ(d.Info(kUser0, card::kInfoAgentHungUp), 1);
  // Ringing clears the hung-up mark; otherwise the new call would look as if the agent had already
  // left it.
  ASSERT_TRUE(d.Act(kUser0, card::kCmdRing));  // the next call to it: not hung up yet
  EXPECT_EQ(d.Info(kUser0, card::kInfoAgentHungUp), 0);
  ASSERT_TRUE(d.Act(kUser0, card::kCmdRelease));
  EXPECT_EQ(d.UserState(0), "on-hook ringing=0 hungup=0 digits= trunk=-");
}

TEST_F(SimExchangeTest, ConnectionsToExtensionsAndBridgesBetweenTrunks) {
  const card::ChannelPair toUser = Pair(0, kUser1);
  ASSERT_TRUE(d.Act(0, card::kCmdConnectUser, &toUser));
  // The pair names channel 4, while the state text shows its index in the group, 1.
  EXPECT_NE(d.TrunkState(0).find(" user=1 bridge=-"), std::string::npos) << d.TrunkState(0);
  EXPECT_NE(d.UserState(1).find(" trunk=0"), std::string::npos);
  const card::ChannelPair moved = Pair(2, kUser1);  // the extension moves to another trunk
  // No disconnect comes first: connecting the extension elsewhere also has to clear the old
  // trunk's side of the link.
  ASSERT_TRUE(d.Act(2, card::kCmdConnectUser, &moved));
  EXPECT_NE(d.TrunkState(0).find(" user=- "), std::string::npos) << d.TrunkState(0);
  EXPECT_NE(d.UserState(1).find(" trunk=2"), std::string::npos);
  ASSERT_TRUE(d.Act(2, card::kCmdDisconnectUser, &moved));
  EXPECT_NE(d.UserState(1).find(" trunk=-"), std::string::npos);

  const card::ChannelPair trunks = Pair(0, 1);
  ASSERT_TRUE(d.Act(0, card::kCmdBridge, &trunks));
  EXPECT_NE(d.TrunkState(0).find(" bridge=1"), std::string::npos);
  EXPECT_NE(d.TrunkState(1).find(" bridge=0"), std::string::npos);
  // Takes no pair and is sent to one trunk; the other side is found through the bridge itself.
  ASSERT_TRUE(d.Act(0, card::kCmdUnbridge));
  EXPECT_NE(d.TrunkState(1).find(" bridge=-"), std::string::npos) << "both sides are parted";

  const std::vector<std::pair<int32_t, card::ChannelPair>> refused = {
      {card::kCmdConnectUser, Pair(0, 1)},        // a trunk is no extension
      {card::kCmdConnectUser, Pair(kUser0, 0)},   // the order is trunk, extension
      {card::kCmdConnectUser, Pair(0, kFax)},
      {card::kCmdConnectUser, Pair(0, 99)},
      {card::kCmdBridge, Pair(0, 0)},             // a trunk with itself
      {card::kCmdBridge, Pair(0, kUser0)},
  };
  for (const auto& [code, pair] : refused) {
    // The commands are sent on trunk 0, a valid trunk, so a refusal can only come from the pair.
    EXPECT_FALSE(d.Act(0, code, &pair)) << code << " " << pair.first << "," << pair.second;
  }
}

TEST_F(SimExchangeTest, ResetCommandReturnsTheTrunkToIdle) {
  ASSERT_EQ(d.SimIncomingCall(0, "8001", "8000"), 1);
  ASSERT_EQ(d.Info(0, card::kInfoNewCall), 1);
  ASSERT_EQ(d.SimPressKeys(0, "9"), 1);
  const card::RecordBlock block = Record(m_home.File("reset.vox"), 60000);
  ASSERT_TRUE(d.Act(0, card::kCmdRecord, &block));
  const card::ChannelPair pair = Pair(0, kUser0);
  ASSERT_TRUE(d.Act(0, card::kCmdConnectUser, &pair));
  m_clock.Advance(10);
  ASSERT_TRUE(d.Act(0, card::kCmdReset));
  // A reset also clears the numbers, which a hang-up keeps for the flow that runs at the end of a
  // call.
  EXPECT_EQ(d.TrunkState(0), "idle caller= called= keys= dialled=0 outcome=0 play=- record=- user=- bridge=-");
  EXPECT_EQ(d.UserState(0), "on-hook ringing=0 hungup=0 digits= trunk=-");
  // The recording is finished, not thrown away: 10 ms give 80 bytes.
  EXPECT_EQ(m_home.Read("reset.vox").size(), 80u);
}

// Every information code on the channel group it belongs to, and on the others.
TEST_F(SimExchangeTest, EveryInformationCodeIsAnsweredOnItsGroupOnly) {
  m_home.Write("p.vox", std::string(8000, '\xD5'));
  ASSERT_EQ(d.SimIncomingCall(0, "8001", "8000"), 1);
  ASSERT_EQ(d.Info(0, card::kInfoNewCall), 1);
  ASSERT_EQ(d.SimPressKeys(0, "7"), 1);
  ASSERT_TRUE(d.Act(0, card::kCmdPlay, m_home.File("p.vox").c_str()));
  const card::RecordBlock rec = Record(m_home.File("q.vox"), 60000);
  ASSERT_TRUE(d.Act(0, card::kCmdRecord, &rec));
  // Left unanswered on purpose. Asking for a new call uses the offer up, so the row for that code
  // needs a trunk of its own.
  ASSERT_EQ(d.SimIncomingCall(1, "8002", "8000"), 1);
  const card::DialBlock dial = Dial("800000001", "95555");
  // Trunk 2 carries an answered outgoing call, which gives the dialled mark and the outcome
  // something to report.
  ASSERT_TRUE(d.Act(2, card::kCmdDial, &dial));
  ASSERT_EQ(d.SimAnswerOutgoing(2), 1);
  ASSERT_EQ(d.SimUserOffHook(0), 1);
  ASSERT_EQ(d.SimUserDial(0, "123"), 1);

  struct Row {
    int32_t code;
    int32_t channel;
    int32_t result;
    const char* text;  // null: the buffer is not checked
  };
  const std::vector<Row> rows = {
      {card::kInfoKey, 0, 1, "7"},
      {card::kInfoNewCall, 1, 1, ""},
      {card::kInfoPlayIdle, 0, 0, nullptr},
      {card::kInfoRecording, 0, 1, nullptr},
      {card::kInfoInCall, 0, 1, nullptr},
      {card::kInfoCalled, 0, 1, "8000"},
      {card::kInfoCaller, 0, 1, "8001"},
      {card::kInfoDialled, 2, 1, nullptr},
      {card::kInfoCallOutcome, 2, 1, nullptr},
      {card::kInfoOffHook, kUser0, 1, nullptr},
      {card::kInfoAgentHungUp, kUser0, 0, nullptr},
      {card::kInfoDigitCount, kUser0, 3, nullptr},
      {card::kInfoDigits, kUser0, 1, "123"},
  };
  for (const Row& row : rows) {
    std::string text;
    EXPECT_EQ(d.Info(row.channel, row.code, &text), row.result) << row.code;
    if (row.text != nullptr) {
      EXPECT_EQ(text, row.text) << row.code;
    }
    // Asked of a channel of another group, or of no channel, a code answers 0.
    const bool trunkCode = row.channel < kTrunks;
    // A trunk code is tried on an extension and an extension code on trunk 0, then both on the fax
    // channel and on the numbers just outside the card.
    for (int32_t other : {trunkCode ? kUser0 : 0, kFax, 6, -1}) {
      EXPECT_EQ(d.Info(other, row.code), 0) << row.code << " on " << other;
    }
  }
  for (int32_t unknown : {500, 510, 514, 515, 518, 0}) EXPECT_EQ(d.Info(0, unknown), 0) << unknown;
}

// Every command code with the data it takes, on its group, and on the wrong group.
TEST_F(SimExchangeTest, EveryCommandCodeIsAcceptedOnItsGroupOnly) {
  m_home.Write("p.vox", std::string(800, '\xD5'));
  const std::string play = m_home.File("p.vox");
  const card::RecordBlock rec = Record(m_home.File("q.vox"), 60000);
  const card::DialBlock dial = Dial("800000001", "95555");
  const card::ChannelPair toUser = Pair(1, kUser0);
  const card::ChannelPair toTrunk = Pair(1, 2);
  struct Row {
    int32_t code;
    int32_t channel;
    const void* data;
  };
  // The order matters, because the rows share one trunk: the reset leaves it idle for dialling,
  // and recording, connecting and bridging come before the commands that end them. The host-state
  // command is missing because it is addressed to the whole card.
  const std::vector<Row> rows = {
      {card::kCmdReset, 1, nullptr},        {card::kCmdFlushKeys, 1, nullptr},
      {card::kCmdPlay, 1, play.c_str()},    {card::kCmdStopPlay, 1, nullptr},
      {card::kCmdRecord, 1, &rec},          {card::kCmdStopRecord, 1, nullptr},
      {card::kCmdDial, 1, &dial},           {card::kCmdHangUp, 1, nullptr},
      {card::kCmdRing, kUser0, nullptr},    {card::kCmdRelease, kUser0, nullptr},
      {card::kCmdConnectUser, 1, &toUser},  {card::kCmdDisconnectUser, 1, &toUser},
      {card::kCmdUserCallEnded, kUser0, nullptr},
      {card::kCmdBridge, 1, &toTrunk},      {card::kCmdUnbridge, 1, nullptr},
      {card::kCmdOffHookFirst, kUser0, nullptr},
      {card::kCmdOffHookSecond, kUser0, nullptr},
      {card::kCmdFirstDigit, kUser0, nullptr},
      {card::kCmdTakeKey, 1, nullptr},
  };
  for (const Row& row : rows) {
    EXPECT_TRUE(d.Act(row.channel, row.code, row.data)) << row.code;
    const bool trunkCode = row.channel < kTrunks;
    for (int32_t other : {trunkCode ? kUser0 : 0, kFax, 6, -1}) {
      // The data is the same as in the accepted call, so the refusal comes from the channel.
      EXPECT_FALSE(d.Act(other, row.code, row.data)) << row.code << " on " << other;
    }
  }
  for (int32_t unknown : {1000, 1013, 1015, 1019, 1026}) EXPECT_FALSE(d.Act(0, unknown)) << unknown;
}

TEST_F(SimExchangeTest, CommandLogRecordsEveryCommandAsReceived) {
  const card::RecordBlock rec = Record("/x/r.vox", 5000);  // no such folder: refused
  const card::DialBlock dial = Dial("800000001", "0012");
  const card::ChannelPair pair = Pair(2, kUser1);
  const card::ChannelPair bridge = Pair(0, 2);
  d.Act(2, card::kCmdPlay, "/x/a.vox");
  d.Act(2, card::kCmdRecord, &rec);
  d.Act(1, card::kCmdDial, &dial);
  d.Act(2, card::kCmdConnectUser, &pair);
  d.Act(0, card::kCmdBridge, &bridge);
  d.Act(kUser1, card::kCmdRing);
  // Sent directly, because Act passes the usual class and the log mentions a class only when it is
  // a different one.
  d.ActChn(0, 2, card::kCmdStopPlay, nullptr);  // another channel class is noted
  d.Act(0, 1013);
  d.Act(9, card::kCmdHangUp);
  // A raw line break would split the entry, since Log() cuts the text at line breaks; the expected
  // line shows both characters escaped.
  d.Act(2, card::kCmdPlay, "a\tb\nc");

  // A play of a missing file carries no refusal, and commands with an unknown code or on a channel
  // that does not exist are logged all the same.
  const std::vector<std::string> all = {
      "1003 ch=2 data=/x/a.vox",
      "1005 ch=2 data=/x/r.vox max=5000 refused",
      "1012 ch=1 caller=800000001 number=0012",
      "1010 ch=2 pair=2,4",
      "1020 ch=0 pair=0,2",
      "1008 ch=4",
      "1004 ch=0 class=2",
      "1013 ch=0 refused",
      "1007 ch=9 refused",
      "1003 ch=2 data=a\\x09b\\x0Ac",
  };
  EXPECT_EQ(d.Log(), all);
  // The filter goes by the channel the command was sent to: the bridge of 0 and 2 was sent to
  // trunk 0 and is not among the lines of trunk 2.
  EXPECT_EQ(d.Log(2), (std::vector<std::string>{all[0], all[1], all[3], all[9]}));
  EXPECT_EQ(d.Log(3), std::vector<std::string>{});

  // snprintf's contract: the whole length back, as much as fits written.
  char small[8];
  const int32_t length = d.SimCommandLog(1, small, sizeof small);
  // One more than the line itself, for the line break that ends it. Eight bytes of buffer hold 7
  // characters and the terminating null, here "1012 ch".
  EXPECT_EQ(length, int32_t(all[2].size() + 1));
  EXPECT_EQ(std::string(small), all[2].substr(0, 7));
}

TEST_F(SimExchangeTest, SimResetEmptiesTheLogAndIdlesEveryLine) {
  ASSERT_EQ(d.SimIncomingCall(0, "8001", "8000"), 1);
  ASSERT_EQ(d.SimUserOffHook(1), 1);
  ASSERT_TRUE(d.Act(kUser0, card::kCmdRing));
  d.SimReset();
  EXPECT_EQ(d.Log(), std::vector<std::string>{});
  EXPECT_EQ(d.Info(0, card::kInfoInCall), 0);
  EXPECT_EQ(d.Info(0, card::kInfoNewCall), 0);
  EXPECT_EQ(d.Info(kUser1, card::kInfoOffHook), 0);
  EXPECT_EQ(d.UserState(0), "on-hook ringing=0 hungup=0 digits= trunk=-");
  EXPECT_EQ(d.InitLink(), 1);  // the card stays open
  // Indexes just past the last trunk and the last extension. The -1 cannot be taken for a text
  // length.
  EXPECT_EQ(d.SimTrunkState(3, nullptr, 0), -1);
  EXPECT_EQ(d.SimUserState(2, nullptr, 0), -1);
}

// The observer hears every command as it arrives, accepted or refused, with the log's line,
// and goes on hearing after a reset until it is turned off.
TEST_F(SimExchangeTest, ObserverHearsEachCommandAsTheLogShowsIt) {
  struct Heard {
    std::vector<std::string> lines;
    // Static because the export takes a plain function pointer; the object to write to comes back
    // through the context argument. The line is copied into a string at once.
    static void Note(void* context, int32_t channel, int32_t code, const char* line) {
      static_cast<Heard*>(context)->lines.push_back(std::to_string(channel) + "/" + std::to_string(code) + ": " + line);
    }
  } heard;
  d.SimObserveCommands(&Heard::Note, &heard);
  ASSERT_EQ(d.SimIncomingCall(0, "8001", "8000"), 1);
  ASSERT_EQ(d.Info(0, card::kInfoNewCall), 1);
  d.Act(0, card::kCmdPlay, "/x/a.vox");
  // Dialling belongs to trunks, so this is refused, and the observer has to hear it too.
  d.Act(kUser0, card::kCmdDial);
  // Empties the log but keeps the observer, which is why the observer ends up with three lines and
  // the log with two.
  d.SimReset();
  d.Act(0, card::kCmdHangUp);
  d.SimObserveCommands(nullptr, nullptr);
  // Logged but not heard: the log's second line has no counterpart among the heard ones.
  d.Act(0, card::kCmdFlushKeys);
  const std::vector<std::string> log = d.Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(heard.lines, (std::vector<std::string>{
                             "0/1003: 1003 ch=0 data=/x/a.vox",
                             std::to_string(kUser0) + "/1012: 1012 ch=" + std::to_string(kUser0) + " refused",
                             "0/1007: " + log[0],
                         }));
}

TEST_F(SimExchangeTest, ClosedCardAnswersNothingAndInitCardStartsAfresh) {
  ASSERT_EQ(d.SimIncomingCall(0, "8001", "8000"), 1);
  d.Act(0, card::kCmdFlushKeys);
  ASSERT_EQ(d.CloseCard(), 1);
  EXPECT_EQ(d.Info(0, card::kInfoInCall), 0);
  EXPECT_EQ(d.Info(0, card::kInfoChannelType), 0);
  EXPECT_FALSE(d.Act(0, card::kCmdFlushKeys));
  EXPECT_EQ(d.SimIncomingCall(0, "8001", "8000"), 0);
  // No new configuration is needed; the one from SetUp is used again, while the call and the log
  // of the closed card are gone.
  ASSERT_TRUE(simtest::InitCard(&m_groups));
  EXPECT_EQ(d.Info(0, card::kInfoInCall), 0);
  EXPECT_EQ(d.Log(), std::vector<std::string>{});
}

}  // namespace
