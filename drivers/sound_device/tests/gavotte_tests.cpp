// The sound-card driver loaded by name, as the core loads it, with a virtual phone speaking to
// it over real UDP on loopback. The driver's port is a free port written into the test's
// CTI.ini; audio uses the timed null device, and time is a manual clock that the plug-in reads
// through the test program's platform layer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "audioconv/pumice.h"
#include "card_driver_module.h"
#include "line_client.h"
#include "phone_socket.h"
#include "platform/clock.h"
#include "platform/module_loader.h"
#include "platform/profile.h"
#include "scoped_env.h"
#include "scoped_umask.h"
#include "temp_dir.h"

namespace {

using phonetest::CallDatagram;
using phonetest::HangUpDatagram;
using phonetest::Header;
using phonetest::KeysDatagram;
using phonetest::Le32;
using phonetest::PhoneSocket;
using xvc::test::ScopedEnv;
using xvc::test::TempDir;

using Driver = xvc::test::CardDriver;

const Driver& TheDriver() {
  static const Driver driver = xvc::test::LoadCardDriver("Gavotte");
  return driver;
}

int DriverPort() { return xvc::test::SoundDriverPort(); }

// Waits (a generous limit, no timing asserted) for a condition that another thread makes true.
bool Eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

class GavotteTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(d.Complete()) << "Gavotte or one of its exports was not found";
    const std::string ini = m_home.File("CTI.ini");
    ASSERT_TRUE(xvc::WriteProfileString(ini, "声卡驱动", "虚拟电话UDP端口", std::to_string(DriverPort())));
    ASSERT_TRUE(xvc::WriteProfileString(ini, "声卡驱动", "使用空设备", "1"));
    xvc::SetSystemClock(&m_clock);
    int32_t groups[6] = {-1, -1, -1, -1, -1, -1};
    ASSERT_EQ(d.InitCard(1, &groups[0], &groups[1], &groups[2], &groups[3], &groups[4], &groups[5]), 1);
    EXPECT_EQ(std::vector<int32_t>(groups, groups + 6), (std::vector<int32_t>{0, 1, 0, 0, 0, 0}));
  }
  void TearDown() override {
    if (d.Complete()) d.CloseCard();
    xvc::SetSystemClock(nullptr);
  }

  // A call that the driver accepted.
  void CallUp(PhoneSocket& phone, int32_t number, int32_t called) {
    const auto reply = phone.Ask(CallDatagram(number, called));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->answered, 0);
    ASSERT_EQ(reply->result, 1);
  }
  std::string Key() const {
    std::string text;
    return d.Info(card::kInfoKey, &text) != 0 ? text.substr(0, 1) : "";
  }
  // The driver's file work runs in order on one worker: once a prompt queued after it has
  // played, all of it is done. The prompt lasts 1 ms of the test's clock.
  void WaitForTheDisk() {
    const std::string tick = m_home.Write("tick.vox", std::string(8, '\x55'));
    ASSERT_TRUE(d.Act(card::kCmdPlay, tick.c_str()));
    ASSERT_TRUE(Eventually([&] { return d.Info(card::kInfoPlayIdle) == 1; }));
  }

  const Driver& d = TheDriver();
  TempDir m_home;
  ScopedEnv m_homeEnv{"XVC_HOME", m_home.Dir().c_str()};
  xvc::ManualClock m_clock;
  PhoneSocket m_phone{DriverPort()};
};

TEST_F(GavotteTest, CallDatagramOfLength18IsIgnoredWithoutReply) {
  m_phone.Send(Header(0, 8001, 9) + Le32(100) + Le32(8001) + "x");
  // The next reply is the one to the following hang-up: nothing answered the long call.
  const auto reply = m_phone.Ask(HangUpDatagram(424242));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->answered, 1);
  EXPECT_EQ(reply->result, 0);  // a phone never seen
  EXPECT_EQ(d.Info(card::kInfoNewCall), 0);
}

TEST_F(GavotteTest, ACallSetsTheLineAndItsNumbersAndIsAnswered) {
  const auto reply = m_phone.Ask(CallDatagram(8001, 100));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, 3);
  EXPECT_EQ(reply->phone, 8001);
  EXPECT_EQ(reply->length, 5);
  EXPECT_EQ(reply->answered, 0);
  EXPECT_EQ(reply->result, 1);
  std::string text;
  EXPECT_EQ(d.Info(card::kInfoNewCall), 1);
  EXPECT_EQ(d.Info(card::kInfoInCall), 1);
  EXPECT_EQ(d.Info(card::kInfoCalled, &text), 0);
  EXPECT_EQ(text, "100");
  EXPECT_EQ(d.Info(card::kInfoCaller, &text), 0);
  EXPECT_EQ(text, "8001");
  EXPECT_EQ(d.Info(card::kInfoChannelType, &text), 1);
  EXPECT_EQ(text, "外线");
}

// A prompt's conversion may take as long as the disk wants; the phone's datagrams are answered
// meanwhile. Here the prompt is a named pipe that the test has not written yet, so the
// conversion waits until it does.
TEST_F(GavotteTest, DatagramsAreAnsweredWhileAPromptIsConverted) {
  CallUp(m_phone, 8007, 100);
  const std::string vox = m_home.File("slow.vox");
  ASSERT_EQ(mkfifo(vox.c_str(), 0600), 0);
  std::thread play([&] { d.Act(card::kCmdPlay, vox.c_str()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the conversion waits now
  const auto reply = m_phone.Ask(KeysDatagram(8007, "5"));
  EXPECT_TRUE(reply.has_value()) << "the keys were answered while the prompt was converted";
  // Let the conversion go on: the prompt's bytes, then its end. The converter may give up on a
  // source that is not a regular file and close it first: that write then fails, harmlessly.
  const auto oldPipeAction = signal(SIGPIPE, SIG_IGN);
  const int fifo = open(vox.c_str(), O_WRONLY);
  const std::string samples(800, '\xD5');
  if (write(fifo, samples.data(), samples.size()) < 0) {}
  close(fifo);
  play.join();
  signal(SIGPIPE, oldPipeAction);
  EXPECT_EQ(Key(), "5");
}

// The host's state, told on the card as a whole: while the host is not serving, a phone's
// call is refused as on a busy channel; the call that is up goes on (its keys, its call
// datagram repeated), and a host that serves again gets calls again. A state the contract does
// not know is refused and changes nothing.
TEST_F(GavotteTest, HostThatIsNotServingGetsNoNewCall) {
  const auto tell = [&](int32_t state) {
    return d.ActChn(card::kWholeCard, card::kChannelClass, card::kCmdHostState, &state) != 0;
  };
  EXPECT_FALSE(d.ActChn(card::kWholeCard, card::kChannelClass, card::kCmdHostState, nullptr));
  EXPECT_FALSE(tell(3));
  struct Row {
    const char* name;
    int32_t state;
    int32_t newCall;  // the reply to another phone's call once the channel is free
  };
  const Row rows[] = {{"no flow", card::kHostNoFlow, 0}, {"draining", card::kHostDraining, 0}, {"serving", card::kHostServing, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(tell(card::kHostServing));
    ASSERT_NO_FATAL_FAILURE(CallUp(m_phone, 8001, 100));
    ASSERT_TRUE(tell(row.state));
    const auto again = m_phone.Ask(CallDatagram(8001, 100));  // the phone's own call, repeated
    ASSERT_TRUE(again);
    EXPECT_EQ(again->result, 1);
    const auto keys = m_phone.Ask(KeysDatagram(8001, "4"));
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->result, 1);
    EXPECT_EQ(Key(), "4");
    ASSERT_TRUE(d.Act(card::kCmdFlushKeys));
    ASSERT_TRUE(m_phone.Ask(HangUpDatagram(8001)));
    ASSERT_EQ(d.Info(card::kInfoInCall), 0);
    PhoneSocket other(DriverPort());
    const auto reply = other.Ask(CallDatagram(8002, 200));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result, row.newCall);
    EXPECT_EQ(d.Info(card::kInfoNewCall), row.newCall);
    if (row.newCall) {
      ASSERT_TRUE(other.Ask(HangUpDatagram(8002)));
    }
  }
}

// A card opened for a host without a flow refuses the very first call, before any state was
// told, and takes calls once told the host serves.
TEST_F(GavotteTest, CardOpenedWithoutAFlowRefusesFromItsStart) {
  d.CloseCard();
  int32_t groups[6];
  ASSERT_EQ(d.InitCard(card::kInitStandard | card::kInitWithoutFlow, &groups[0], &groups[1], &groups[2], &groups[3],
                       &groups[4], &groups[5]),
            1);
  const auto refused = m_phone.Ask(CallDatagram(8001, 100));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result, 0);
  EXPECT_EQ(d.Info(card::kInfoNewCall), 0);
  int32_t serving = card::kHostServing;
  ASSERT_TRUE(d.ActChn(card::kWholeCard, card::kChannelClass, card::kCmdHostState, &serving));
  ASSERT_NO_FATAL_FAILURE(CallUp(m_phone, 8001, 100));
}

// A file the test holds in place of the disk: a named pipe whose other end nobody has opened
// yet, so the driver, opening it, waits there as long as a slow disk would make it wait, until
// the test feeds it (the driver reads) or takes what it writes (the driver writes).
class HeldFile {
public:
  explicit HeldFile(std::string path) : m_path(std::move(path)) {
    mkfifo(m_path.c_str(), 0600);
    // For the rest of the program: the driver may close its end first, and a write into a
    // pipe nobody reads any more must fail rather than end the test program.
    signal(SIGPIPE, SIG_IGN);
  }
  ~HeldFile() {
    // Whatever still waits on the pipe (a test that failed half-way) is let go, and a later
    // open of the path makes a plain file.
    const int writer = open(m_path.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) close(writer);
    const int reader = open(m_path.c_str(), O_RDONLY | O_NONBLOCK);
    unlink(m_path.c_str());
    if (reader >= 0) close(reader);
  }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  const std::string& Path() const { return m_path; }
  // The driver reads: it gets `bytes` and their end.
  void Feed(const std::string& bytes) const {
    const int fd = open(m_path.c_str(), O_WRONLY);
    if (fd < 0) return;
    if (write(fd, bytes.data(), bytes.size()) < 0) {}  // the converter may not read a pipe
    close(fd);
  }
  // The driver writes: what it wrote between its next open of the file and its close.
  std::string Take() const {
    const int fd = open(m_path.c_str(), O_RDONLY);
    std::string bytes;
    if (fd < 0) return bytes;
    char block[4096];
    for (ssize_t n; (n = read(fd, block, sizeof block)) > 0;) bytes.append(block, size_t(n));
    close(fd);
    return bytes;
  }

private:
  std::string m_path;
};

// Calls the driver on a thread of its own, as the host's scheduling thread does, and says
// whether the call came back while its file stayed held. No time is judged: the file is held
// for the whole wait, however long it takes, and only then let go (`release`), so that a call
// that waits for the disk can end and the test with it.
bool ReturnsWhileHeld(const std::function<void()>& call, const std::function<void()>& release) {
  std::atomic<bool> back{false};
  std::thread host([&] {
    call();
    back = true;
  });
  const bool returned = Eventually([&] { return back.load(); });
  if (!returned) release();
  host.join();
  return returned;
}

// Starts a recording into `path` that is over its time once 2010 ms have passed.
void Record(const xvc::test::CardDriver& d, const std::string& path) {
  card::RecordBlock block{};
  std::strcpy(block.path, path.c_str());
  block.maxMs = 10;  // the driver allows 2000 ms more
  d.Act(card::kCmdRecord, &block);
}

// A ".vox" prompt is converted for the player by the driver's disk worker: the host's play
// command comes back while the conversion waits for the disk, and the prompt counts as playing
// until it has been converted and played.
TEST_F(GavotteTest, APromptIsConvertedWhileTheHostGoesOn) {
  HeldFile prompt(m_home.File("held.vox"));
  ASSERT_TRUE(ReturnsWhileHeld([&] { d.Act(card::kCmdPlay, prompt.Path().c_str()); }, [&] { prompt.Feed(""); }))
      << "the host's thread waited for the prompt's conversion";
  EXPECT_EQ(d.Info(card::kInfoPlayIdle), 0) << "a prompt that waits for its conversion is playing";
  prompt.Feed(std::string(800, '\x55'));
  EXPECT_TRUE(Eventually([&] { return d.Info(card::kInfoPlayIdle) == 1; }));
  EXPECT_TRUE(std::filesystem::exists(m_home.File("TempWav/held.wav")));
}

// Plays queue behind a conversion that waits for the disk. One stopped before the disk
// reaches it has ended for the host at once, and does not start when the disk comes to it.
// The clock is the real one here, so that a ten-second prompt that did start would still be
// playing when the test looks; a recording started after the stop marks the moment the disk
// has gone past the stopped play.
TEST_F(GavotteTest, APlayStoppedWhileItWaitsForTheDiskNeverStarts) {
  xvc::SetSystemClock(nullptr);
  HeldFile held(m_home.File("held.vox"));
  HeldFile marker(m_home.File("marker.wav"));
  const std::string stopped = m_home.Write("stopped.vox", std::string(80000, '\x55'));
  ASSERT_TRUE(ReturnsWhileHeld([&] { d.Act(card::kCmdPlay, held.Path().c_str()); }, [&] { held.Feed(""); }));
  ASSERT_TRUE(d.Act(card::kCmdPlay, stopped.c_str()));
  EXPECT_EQ(d.Info(card::kInfoPlayIdle), 0) << "a prompt that waits for the disk is playing";
  ASSERT_TRUE(d.Act(card::kCmdStopPlay));
  EXPECT_EQ(d.Info(card::kInfoPlayIdle), 1) << "a stopped play is over, converted or not";
  Record(d, marker.Path());
  held.Feed("");
  EXPECT_EQ(marker.Take(), "");
  EXPECT_EQ(d.Info(card::kInfoPlayIdle), 1) << "the stopped prompt started when the disk came to it";
}

// A recording replaced by the next one is written after the next one has started. When that
// write fails, 518 still speaks of the recording the last 1005 started, which is fine.
TEST_F(GavotteTest, AReplacedRecordingThatFailsLateIsNotTheNextOnesFailure) {
  const std::string gone = m_home.File("gone");
  std::filesystem::create_directory(gone);
  Record(d, gone + "/first.wav");
  WaitForTheDisk();  // its file is made
  HeldFile held(m_home.File("held.vox"));
  ASSERT_TRUE(ReturnsWhileHeld([&] { d.Act(card::kCmdPlay, held.Path().c_str()); }, [&] { held.Feed(""); }));
  std::filesystem::remove_all(gone);  // before the disk comes to the first recording's write
  Record(d, m_home.File("next.wav"));
  held.Feed("");
  WaitForTheDisk();
  EXPECT_FALSE(std::filesystem::exists(gone + "/first.wav"));
  EXPECT_EQ(d.Info(card::kInfoRecordFailed), 0);
}

// A recording's file is the disk worker's to make when the recording starts and to write when
// it ends, however it ends. Each row holds that file (a ".wav" target, written as it is) under
// one call of the host's thread, which must come back while the file is held; let go, the file
// is made, then written whole.
struct HeldRecordingRow {
  const char* name;
  bool startedFirst;  // the recording into the held file runs, its empty file made, before the call
  void (*call)(const xvc::test::CardDriver& d, xvc::ManualClock& clock, const std::string& held,
               const std::string& other);
};

void PrintTo(const HeldRecordingRow& row, std::ostream* out) { *out << row.name; }

class GavotteHeldRecording : public GavotteTest, public ::testing::WithParamInterface<HeldRecordingRow> {};

TEST_P(GavotteHeldRecording, TheHostGoesOnWhileItsFileWaitsForTheDisk) {
  const HeldRecordingRow& row = GetParam();
  HeldFile held(m_home.File("held.wav"));
  const std::string other = m_home.File("other.wav");
  if (row.startedFirst) {
    std::string made = "not made";
    std::thread disk([&] { made = held.Take(); });
    Record(d, held.Path());
    disk.join();
    ASSERT_EQ(made, "");
  }
  ASSERT_TRUE(ReturnsWhileHeld([&] { row.call(d, m_clock, held.Path(), other); }, [&] { held.Take(); }))
      << "the host's thread waited for the recording's file";
  EXPECT_EQ(d.Info(card::kInfoRecordFailed), 0) << "a file that waits for the disk has not failed";
  std::string written = held.Take();
  if (!row.startedFirst) {
    EXPECT_EQ(written, "") << "the file is made, empty, when the recording starts";
    EXPECT_EQ(d.Info(card::kInfoRecording), 1);
    ASSERT_TRUE(d.Act(card::kCmdStopRecord));
    written = held.Take();
  }
  // The whole recording, its header telling its length.
  ASSERT_GE(written.size(), 44u);
  EXPECT_EQ(written.substr(0, 4), "RIFF");
  EXPECT_EQ(size_t(phonetest::ReadLe32(written, 40)) + 44, written.size());
  EXPECT_EQ(d.Info(card::kInfoRecordFailed), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, GavotteHeldRecording,
    ::testing::Values(
        HeldRecordingRow{"Starting", false, [](const auto& d, auto&, const auto& held, const auto&) { Record(d, held); }},
        HeldRecordingRow{"StoppedByTheHost", true,
                         [](const auto& d, auto&, const auto&, const auto&) { d.Act(card::kCmdStopRecord); }},
        HeldRecordingRow{"EndedByAReset", true,
                         [](const auto& d, auto&, const auto&, const auto&) { d.Act(card::kCmdReset); }},
        HeldRecordingRow{"OverTimeFoundByTheHost", true,
                         [](const auto& d, auto& clock, const auto&, const auto&) {
                           clock.Advance(3000);
                           Eventually([&] { return d.Info(card::kInfoRecording) == 0; });
                         }},
        HeldRecordingRow{"ReplacedByANewRecording", true,
                         [](const auto& d, auto&, const auto&, const auto& other) { Record(d, other); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GavotteTest, ASecondPhoneIsRefusedWhileTheChannelIsBusy) {
  CallUp(m_phone, 8001, 100);
  PhoneSocket other(DriverPort());
  const auto reply = other.Ask(CallDatagram(8002, 200));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->phone, 8002);
  EXPECT_EQ(reply->result, 0);
  std::string text;
  d.Info(card::kInfoCaller, &text);
  EXPECT_EQ(text, "8001");
  d.Info(card::kInfoCalled, &text);
  EXPECT_EQ(text, "100");
}

// A call is tied to the socket of the phone that made it. Another socket, on another port or
// another address of this machine, that sends keys, a hang-up or the call again under the
// caller's number changes nothing and hears nothing back; the phone itself goes on.
class StrangerSocket : public GavotteTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(StrangerSocket, CannotSteerOrEndSomeoneElsesCall) {
  CallUp(m_phone, 8101, 100);
  PhoneSocket stranger(DriverPort(), GetParam());
  stranger.Send(KeysDatagram(8101, "9"));
  stranger.Send(HangUpDatagram(8101));
  stranger.Send(CallDatagram(8101, 555));
  // Datagrams are handled in the order they arrive: the stranger's first reply answers this
  // request about a number never seen, so nothing answered the three before it.
  const auto reply = stranger.Ask(HangUpDatagram(424243));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->phone, 424243);
  EXPECT_EQ(reply->result, 0);

  EXPECT_EQ(d.Info(card::kInfoInCall), 1);
  EXPECT_EQ(Key(), "");
  std::string text;
  d.Info(card::kInfoCalled, &text);
  EXPECT_EQ(text, "100");

  const auto keys = m_phone.Ask(KeysDatagram(8101, "5"));
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->result, 1);
  EXPECT_EQ(Key(), "5");
  const auto hangUp = m_phone.Ask(HangUpDatagram(8101));
  ASSERT_TRUE(hangUp);
  EXPECT_EQ(hangUp->result, 1);
  EXPECT_EQ(d.Info(card::kInfoInCall), 0);
}

INSTANTIATE_TEST_SUITE_P(Senders, StrangerSocket, ::testing::Values("127.0.0.1", "127.0.0.2"),
                         [](const auto& info) { return info.index == 0 ? "AnotherPort" : "AnotherAddress"; });

// Without 虚拟电话地址 the driver listens on 127.0.0.1 only. A call sent to another address of
// this machine goes nowhere: the reply that comes is the one to the hang-up sent after it to
// 127.0.0.1.
TEST_F(GavotteTest, ListensOnLoopbackOnlyByDefault) {
  PhoneSocket elsewhere(DriverPort(), "127.0.0.1", "127.0.0.2");
  elsewhere.Send(CallDatagram(8102, 100));
  PhoneSocket local(DriverPort());
  const auto reply = local.Ask(HangUpDatagram(424244));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->phone, 424244);
  EXPECT_EQ(d.Info(card::kInfoNewCall), 0);
  CallUp(local, 8102, 100);
}

TEST_F(GavotteTest, TheSamePhoneGetsItsChannelBackAfterHangingUp) {
  CallUp(m_phone, 8003, 100);
  const auto hangUp = m_phone.Ask(HangUpDatagram(8003));
  ASSERT_TRUE(hangUp);
  EXPECT_EQ(hangUp->answered, 1);
  EXPECT_EQ(hangUp->result, 1);
  EXPECT_EQ(d.Info(card::kInfoInCall), 0);
  CallUp(m_phone, 8003, 101);
  std::string text;
  EXPECT_EQ(d.Info(card::kInfoNewCall), 1);
  d.Info(card::kInfoCalled, &text);
  EXPECT_EQ(text, "101");
}

TEST_F(GavotteTest, FiveKeyDatagramsOfThreeFillTheBufferAndASixthRestartsIt) {
  CallUp(m_phone, 8004, 100);
  for (const char* keys : {"123", "456", "789", "0*#", "555"}) {
    const auto reply = m_phone.Ask(KeysDatagram(8004, keys));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->answered, 2);
    EXPECT_EQ(reply->result, 1);
  }
  EXPECT_EQ(Key(), "1");  // 15 characters held, the first still first
  ASSERT_TRUE(m_phone.Ask(KeysDatagram(8004, "987")));
  EXPECT_EQ(Key(), "9");
  EXPECT_TRUE(d.Act(card::kCmdFlushKeys));
  EXPECT_EQ(d.Info(card::kInfoKey), 0);
}

// 1025 takes the first key only; the rest keep their order.
TEST_F(GavotteTest, TakingAKeyLeavesTheOthers) {
  CallUp(m_phone, 8006, 100);
  ASSERT_TRUE(m_phone.Ask(KeysDatagram(8006, "12#")));
  std::string taken;
  for (int i = 0; i < 3; ++i) {
    taken += Key();
    EXPECT_TRUE(d.Act(card::kCmdTakeKey));
  }
  EXPECT_EQ(taken, "12#");
  EXPECT_EQ(d.Info(card::kInfoKey), 0);
  EXPECT_TRUE(d.Act(card::kCmdTakeKey)) << "an empty buffer stays empty";
}

TEST_F(GavotteTest, KeysWhileTheLineIsIdleClearTheBuffer) {
  CallUp(m_phone, 8005, 100);
  ASSERT_TRUE(m_phone.Ask(KeysDatagram(8005, "12")));
  ASSERT_EQ(Key(), "1");
  ASSERT_TRUE(m_phone.Ask(HangUpDatagram(8005)));
  const auto reply = m_phone.Ask(KeysDatagram(8005, "34"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result, 1);
  EXPECT_EQ(d.Info(card::kInfoKey), 0);
}

TEST_F(GavotteTest, KeysFromAnUnknownPhoneOrWithMoreThanTenCharactersAreRefused) {
  const auto unknown = m_phone.Ask(KeysDatagram(515151, "1"));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->result, 0);
  CallUp(m_phone, 8006, 100);
  const auto tooMany = m_phone.Ask(KeysDatagram(8006, "1234567890", 11));
  ASSERT_TRUE(tooMany);
  EXPECT_EQ(tooMany->result, 0);
  EXPECT_EQ(d.Info(card::kInfoKey), 0);
}

TEST_F(GavotteTest, HangingUpTheChannelEndsTheCallAndTellsThePhone) {
  CallUp(m_phone, 8007, 100);
  EXPECT_TRUE(d.Act(card::kCmdHangUp));
  EXPECT_EQ(d.Info(card::kInfoNewCall), 0);
  const auto datagram = m_phone.Receive();
  ASSERT_TRUE(datagram);
  EXPECT_EQ(*datagram, HangUpDatagram(8007));
  // The phone's acknowledgement gets no reply; the next reply answers the next request.
  m_phone.Send(Header(3, 8007, 5) + Le32(1) + std::string(1, '\1'));
  const auto reply = m_phone.Ask(CallDatagram(8007, 100));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->answered, 0);
}

TEST_F(GavotteTest, PlayingAVoxPathConvertsItIntoTempWavAndLastsTheFilesLength) {
  const std::string vox = m_home.Write("v/hello.vox", std::string(8000, '\x55'));  // one second
  const uint32_t start = m_clock.TickMs();
  ASSERT_TRUE(d.Act(card::kCmdPlay, vox.c_str()));
  ASSERT_TRUE(Eventually([&] { return d.Info(card::kInfoPlayIdle) == 1; }));
  EXPECT_TRUE(std::filesystem::exists(m_home.File("TempWav/hello.wav")));
  // The null device paces the play on the clock, which only the player moves here.
  EXPECT_EQ(m_clock.TickMs() - start, 1000u);
}

// With "显示动作" the driver tells on standard output what the channel does, one line each, so a
// headless demonstration shows the call as it happens.
TEST_F(GavotteTest, ShowsWhatTheChannelDoesWhenAsked) {
  d.CloseCard();
  ASSERT_TRUE(xvc::WriteProfileString(m_home.File("CTI.ini"), "声卡驱动", "显示动作", "1"));
  int32_t groups[6];
  ASSERT_EQ(d.InitCard(1, &groups[0], &groups[1], &groups[2], &groups[3], &groups[4], &groups[5]), 1);
  const std::string vox = m_home.Write("voc/menu.vox", std::string(800, '\x55'));
  testing::internal::CaptureStdout();
  CallUp(m_phone, 8101, 95500);
  ASSERT_TRUE(m_phone.Ask(KeysDatagram(8101, "1#")));
  ASSERT_TRUE(d.Act(card::kCmdPlay, vox.c_str()));
  ASSERT_TRUE(Eventually([&] { return d.Info(card::kInfoPlayIdle) == 1; }));
  d.Info(card::kInfoPlayIdle);  // the end shows once
  ASSERT_TRUE(d.Act(card::kCmdPlay, vox.c_str()));
  ASSERT_TRUE(d.Act(card::kCmdStopPlay));
  ASSERT_TRUE(d.Act(card::kCmdHangUp));
  const std::string said = testing::internal::GetCapturedStdout();
  EXPECT_EQ(said, "声卡: 来电, 主叫 8101, 被叫 95500\n声卡: 按键 1#\n声卡: 放音 " + vox + "\n声卡: 放音结束 " +
                      vox + "\n声卡: 放音 " + vox + "\n声卡: 停止放音 " + vox + "\n声卡: 挂机\n");
}

TEST_F(GavotteTest, PlayingAWavPathPlaysItDirectly) {
  const std::string vox = m_home.Write("v/two.vox", std::string(16000, '\x55'));
  const std::string wav = m_home.File("direct.wav");
  ASSERT_EQ(PcmtoWave(vox.c_str(), wav.c_str()), 1);
  const uint32_t start = m_clock.TickMs();
  ASSERT_TRUE(d.Act(card::kCmdPlay, wav.c_str()));
  ASSERT_TRUE(Eventually([&] { return d.Info(card::kInfoPlayIdle) == 1; }));
  EXPECT_EQ(m_clock.TickMs() - start, 2000u);
  EXPECT_FALSE(std::filesystem::exists(m_home.File("TempWav/direct.wav")));
  EXPECT_TRUE(d.Act(card::kCmdStopPlay));
  EXPECT_EQ(d.Info(card::kInfoPlayIdle), 1);
}

// The play ends as soon as the driver has looked at the file, and nothing was played: the
// clock, which only a player moves here, stands where it stood.
TEST_F(GavotteTest, AFileThatIsNotWavLeavesThePlayerIdle) {
  const uint32_t start = m_clock.TickMs();
  const std::string bad = m_home.Write("bad.wav", "RIFX and more bytes than a header would need........");
  ASSERT_TRUE(d.Act(card::kCmdPlay, bad.c_str()));
  EXPECT_TRUE(Eventually([&] { return d.Info(card::kInfoPlayIdle) == 1; }));
  ASSERT_TRUE(d.Act(card::kCmdPlay, m_home.File("missing.vox").c_str()));
  EXPECT_TRUE(Eventually([&] { return d.Info(card::kInfoPlayIdle) == 1; }));
  EXPECT_EQ(m_clock.TickMs(), start);
}

// A recording whose file cannot be made says so (518) while it runs, so that recordvox can
// fail; the next recording starts with no failure.
TEST_F(GavotteTest, RecordingThatCannotBeWrittenIsReported) {
  m_home.Write("plain", "");
  card::RecordBlock block{};
  std::strcpy(block.path, m_home.File("plain/x.vox").c_str());
  block.maxMs = 60000;
  ASSERT_TRUE(d.Act(card::kCmdRecord, &block));
  EXPECT_TRUE(Eventually([&] { return d.Info(card::kInfoRecordFailed) != 0; }));
  ASSERT_TRUE(d.Act(card::kCmdStopRecord));
  std::strcpy(block.path, m_home.File("fine.vox").c_str());
  ASSERT_TRUE(d.Act(card::kCmdRecord, &block));
  EXPECT_EQ(d.Info(card::kInfoRecordFailed), 0);
  ASSERT_TRUE(d.Act(card::kCmdStopRecord));
  WaitForTheDisk();
  EXPECT_TRUE(std::filesystem::exists(m_home.File("fine.vox")));
  EXPECT_EQ(d.Info(card::kInfoRecordFailed), 0) << "the good one was written";
}

// A WAV prompt that the system's converters refuse is not played: the play ends at once, as
// for a missing file, and with "显示动作" a line says which prompt and why.
struct RefusedPromptRow {
  const char* name;
  uint16_t tag, channels;
  uint32_t rate, byteRate;
  uint16_t blockAlign, bits;
  const char* why;
};

void PrintTo(const RefusedPromptRow& row, std::ostream* out) { *out << row.name; }

class GavotteRefusedPrompt : public GavotteTest, public ::testing::WithParamInterface<RefusedPromptRow> {};

std::string Le16(uint16_t value) { return {char(value & 0xFF), char(value >> 8)}; }

// The canonical 44-byte layout, which the card's own player reads, before a second of bytes.
std::string CanonicalWav(const RefusedPromptRow& f) {
  const std::string data(16000, '\x80');
  return "RIFF" + Le32(int32_t(36 + data.size())) + "WAVEfmt " + Le32(16) + Le16(f.tag) + Le16(f.channels) +
         Le32(int32_t(f.rate)) + Le32(int32_t(f.byteRate)) + Le16(f.blockAlign) + Le16(f.bits) + "data" +
         Le32(int32_t(data.size())) + data;
}

TEST_P(GavotteRefusedPrompt, EndsAtOnceWithALine) {
  const RefusedPromptRow& row = GetParam();
  d.CloseCard();
  ASSERT_TRUE(xvc::WriteProfileString(m_home.File("CTI.ini"), "声卡驱动", "显示动作", "1"));
  int32_t groups[6];
  ASSERT_EQ(d.InitCard(1, &groups[0], &groups[1], &groups[2], &groups[3], &groups[4], &groups[5]), 1);
  const std::string wav = m_home.Write("voc/prompt.wav", CanonicalWav(row));
  const uint32_t start = m_clock.TickMs();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(d.Act(card::kCmdPlay, wav.c_str()));
  const bool idle = Eventually([&] { return d.Info(card::kInfoPlayIdle) == 1; });
  const std::string said = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(idle) << "the prompt is playing";
  EXPECT_EQ(m_clock.TickMs(), start) << "the prompt was played";
  EXPECT_EQ(said, "声卡: 放音 " + wav + "\n声卡: 拒绝放音 " + wav + ": " + row.why + "\n声卡: 放音结束 " + wav + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Prompts, GavotteRefusedPrompt,
    ::testing::Values(
        RefusedPromptRow{"EightBitMonoAtSixteenKilobytes", 1, 1, 8000, 16000, 1, 8, "WAV 文件头前后矛盾"},
        RefusedPromptRow{"SixteenBitMonoAtEightKilobytes", 1, 1, 8000, 8000, 2, 16, "WAV 文件头前后矛盾"},
        RefusedPromptRow{"Stereo", 1, 2, 8000, 16000, 2, 8,
                         "WAV 格式不能转换 (只放 8000 Hz 单声道的 A 律、8 位或 16 位 PCM)"},
        RefusedPromptRow{"Rate16000", 1, 1, 16000, 32000, 2, 16,
                         "WAV 格式不能转换 (只放 8000 Hz 单声道的 A 律、8 位或 16 位 PCM)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GavotteTest, RecordingAVoxPathRecordsSilenceUntilOverTimeAndConvertsIt) {
  card::RecordBlock block{};
  const std::string target = m_home.File("rec.vox");
  std::strcpy(block.path, target.c_str());
  block.maxMs = 1000;  // the driver allows 2000 ms more
  ASSERT_TRUE(d.Act(card::kCmdRecord, &block));
  EXPECT_EQ(d.Info(card::kInfoRecording), 1);
  m_clock.Advance(3000);
  EXPECT_EQ(d.Info(card::kInfoRecording), 1);  // not yet more than the limit
  m_clock.Advance(1);
  EXPECT_TRUE(Eventually([&] { return d.Info(card::kInfoRecording) == 0; }));
  d.CloseCard();  // which waits for the recording's file to be written
  const std::string wav = m_home.Read("TempWav/rec.wav");
  ASSERT_GE(wav.size(), 44u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(36, 4), "data");
  const int32_t data = phonetest::ReadLe32(wav, 40);
  EXPECT_EQ(size_t(data) + 44, wav.size());
  EXPECT_EQ(data % 4096, 0);
  EXPECT_TRUE(std::filesystem::exists(target));
  EXPECT_EQ(std::filesystem::file_size(target), size_t(data));
}

// Recordings and converted prompts are the driver's own files, made private by the driver
// even in a program, like this one, whose umask would let everyone read them.
struct PrivateFileRow {
  const char* name;
  bool record;          // recorded to `path`; otherwise `path` is a one-second prompt played
  const char* path;     // in the application directory
  std::vector<const char*> made;  // what must exist afterwards, without access for others
};

void PrintTo(const PrivateFileRow& row, std::ostream* out) { *out << row.name; }

class GavottePrivateFiles : public GavotteTest, public ::testing::WithParamInterface<PrivateFileRow> {
protected:
  // A member, so that it is in force before the set-up opens the card, which makes the
  // folder for converted copies.
  xvc::test::ScopedUmask m_permissive{0};
};

TEST_P(GavottePrivateFiles, HaveNoAccessForOthersWhateverTheUmask) {
  const PrivateFileRow& row = GetParam();
  if (row.record) {
    card::RecordBlock block{};
    std::strcpy(block.path, m_home.File(row.path).c_str());
    block.maxMs = 10;
    ASSERT_TRUE(d.Act(card::kCmdRecord, &block));
    m_clock.Advance(3000);
    ASSERT_TRUE(Eventually([&] { return d.Info(card::kInfoRecording) == 0; }));
    d.CloseCard();  // which waits for the recording's files to be written
  } else {
    const std::string vox = m_home.Write(row.path, std::string(8000, '\x55'));
    ASSERT_TRUE(d.Act(card::kCmdPlay, vox.c_str()));
    ASSERT_TRUE(Eventually([&] { return d.Info(card::kInfoPlayIdle) == 1; }));
  }
  for (const char* made : row.made) EXPECT_EQ(xvc::test::AccessForOthers(m_home.File(made)), 0) << made;
}

INSTANTIATE_TEST_SUITE_P(
    Written, GavottePrivateFiles,
    ::testing::Values(PrivateFileRow{"VoxRecording", true, "rec.vox", {"rec.vox", "TempWav/rec.wav", "TempWav"}},
                      PrivateFileRow{"WavRecording", true, "rec.wav", {"rec.wav"}},
                      PrivateFileRow{"ConvertedPrompt", false, "voc/hi.vox", {"TempWav/hi.wav", "TempWav"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GavotteTest, ResetClearsTheChannel) {
  CallUp(m_phone, 8008, 100);
  ASSERT_TRUE(m_phone.Ask(KeysDatagram(8008, "7")));
  EXPECT_TRUE(d.Act(card::kCmdReset));
  std::string text;
  EXPECT_EQ(d.Info(card::kInfoInCall), 0);
  EXPECT_EQ(d.Info(card::kInfoKey), 0);
  d.Info(card::kInfoCaller, &text);
  EXPECT_EQ(text, "0");
  EXPECT_EQ(d.InitLink(), 1);
}

// Streamed audio for a bridge on the null device: what the device hears (silence) is kept for
// reading as A-law, what is written is played at the pace of the clock, a flush drops it, the
// queue is bounded, and a stopped stream neither keeps nor takes anything.
TEST_F(GavotteTest, StreamsAudioForABridge) {
  CallUp(m_phone, 8011, 100);
  uint8_t some[400];
  std::fill(std::begin(some), std::end(some), uint8_t(0x2A));
  card::AudioBlock write{some, 0, int32_t(sizeof some)};
  EXPECT_FALSE(d.Act(card::kCmdAudioWrite, &write)) << "not streaming";
  int32_t on = 1;
  ASSERT_TRUE(d.Act(card::kCmdAudioStream, &on));
  std::vector<uint8_t> heard;
  ASSERT_TRUE(Eventually([&] {
    uint8_t buffer[800];
    card::AudioBlock read{buffer, int32_t(sizeof buffer), 0};
    d.Act(card::kCmdAudioRead, &read);
    heard.insert(heard.end(), buffer, buffer + read.length);
    return heard.size() >= 160;
  }));
  EXPECT_EQ(std::count(heard.begin(), heard.end(), uint8_t(0xD5)), std::ptrdiff_t(heard.size())) << "A-law silence";
  ASSERT_TRUE(d.Act(card::kCmdAudioWrite, &write));
  EXPECT_TRUE(Eventually([&] { return d.Info(card::kInfoAudioQueued) == 0; })) << "played out";
  std::vector<uint8_t> tooMuch(card::kAudioQueueBytes + 1, 0x2A);
  card::AudioBlock big{tooMuch.data(), 0, int32_t(tooMuch.size())};
  EXPECT_FALSE(d.Act(card::kCmdAudioWrite, &big));
  std::vector<uint8_t> second(8000, 0x2A);
  card::AudioBlock one{second.data(), 0, int32_t(second.size())};
  ASSERT_TRUE(d.Act(card::kCmdAudioWrite, &one));
  ASSERT_TRUE(d.Act(card::kCmdAudioFlush));
  EXPECT_LE(d.Info(card::kInfoAudioQueued), 20) << "at most the frame being played";
  int32_t off = 0;
  ASSERT_TRUE(d.Act(card::kCmdAudioStream, &off));
  uint8_t buffer[100];
  card::AudioBlock read{buffer, int32_t(sizeof buffer), 0};
  ASSERT_TRUE(d.Act(card::kCmdAudioRead, &read));
  EXPECT_EQ(read.length, 0);
  EXPECT_FALSE(d.Act(card::kCmdAudioWrite, &write));
}

}  // namespace
