// The exported C surface: the process's own link against a DebugLink in this process, and
// the interpreter side in a second process (sextant_peer) against a studio here.
#include "debuglink/sextant.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "debuglink/debug_link.h"
#include "link_fixtures.h"

extern char** environ;

namespace xvc::debuglink {
namespace {

using test::Collector;
using test::Datagram;
using test::Field;
using test::Le32;
using test::Payload;

// The exported link plays both roles here: it is the interpreter for `studio` and sends its
// reports there, and it is also a studio whose commands go to `studio`. Tests in one process
// share the exported link, so each one sets it up again (a second init only swaps the callback).
class Exports : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(studio.Open(0, &Collector::Callback, &studioSeen));
    VB_CTISetVSAddr("127.0.0.1", studio.LocalPort());
    VB_SetDebugCTIAddr("127.0.0.1", studio.LocalPort());
    ASSERT_TRUE(VB_InitCTIDebug(0, &Collector::Callback, &exportedSeen));
    const uint16_t exported = ProcessDebugLink().LocalPort();
    ASSERT_NE(exported, 0);
    studio.SetCommandAddr("127.0.0.1", exported);
    studio.SetReportAddr("127.0.0.1", exported);
  }
  // The exported link outlives the test: its pauses are all taken before this test's clock goes.
  void TearDown() override {
    ProcessDebugLink().Flush();
    VB_InitCTIDebug(0, nullptr, nullptr);
  }

  test::PacingClock clock;
  test::ClockInstalled installed{&clock};
  Collector studioSeen, exportedSeen;
  DebugLink studio;
};

TEST_F(Exports, CommandsAreSentAndReceived) {
  EXPECT_TRUE(VB_CTIBeginDebug(4));
  EXPECT_TRUE(VB_CTIStopDebug());
  EXPECT_TRUE(VB_CTISetStop(3, "/ivr/a.xvc"));
  EXPECT_TRUE(VB_CTIClearStop(3, "/ivr/a.xvc"));
  EXPECT_TRUE(VB_CTIClearAllStop(""));
  ASSERT_TRUE(studioSeen.WaitFor(5));
  auto sent = studioSeen.Events();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].payload, Le32(4));
  EXPECT_EQ(sent[1].type, 20);
  EXPECT_EQ(sent[2].payload, Payload(Datagram(30, {Field("/ivr/a.xvc", 250), Le32(3)})));
  EXPECT_EQ(sent[3].payload, Payload(Datagram(40, {Le32(3), Field("/ivr/a.xvc", 250)})));
  EXPECT_EQ(sent[4].payload, Bytes(250, 0));

  ASSERT_TRUE(studio.SetStop(9, "/ivr/b.xvc"));
  ASSERT_TRUE(studio.ClearAllStop(""));
  ASSERT_TRUE(exportedSeen.WaitFor(2));
  auto received = exportedSeen.Events();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].payload, Payload(Datagram(30, {Field("/ivr/b.xvc", 250), Le32(9)})));
  EXPECT_EQ(received[1].type, 80);
  EXPECT_EQ(received[1].payload, Bytes(250, 0));
}

TEST_F(Exports, ReportsArePacedThroughTheSystemClock) {
  std::vector<uint32_t> pauses;
  clock.onSleep = [&](uint32_t ms) { pauses.push_back(ms); };
  std::vector<int32_t> ints(45, 1);
  std::vector<float> floats = {2.75f, -2.75f};
  std::vector<std::string> names;
  std::vector<const char*> namePointers;
  for (int i = 0; i < 45; ++i) names.push_back("v" + std::to_string(i));
  for (const std::string& n : names) namePointers.push_back(n.c_str());

  VB_CTISetRunMode(1, "/ivr/a.xvc");
  VB_CTIPostInt(1, "voicemain", ints.data(), namePointers.data(), 45);
  VB_CTIPostFloat(1, "voicemain", floats.data(), namePointers.data(), 2);
  VB_CTIPostStr(1, "voicemain", 0, "x", "s1");
  VB_CTIPostStr(1, "voicemain", -1, "y", "s2");
  VB_CTIPostStr(1, "greet", -100, "z", "s3");  // another function: it replaces nothing
  VB_CTIPostPause(30);
  ProcessDebugLink().Flush();
  EXPECT_EQ(pauses, (std::vector<uint32_t>{50, 200, 200, 200, 200, 100, 30}));
  EXPECT_EQ(clock.TickMs(), 980u);

  ASSERT_TRUE(studioSeen.WaitFor(8));
  auto events = studioSeen.Events();
  ASSERT_EQ(events.size(), 8u);
  std::vector<int> types;
  for (const auto& e : events) types.push_back(e.type);
  EXPECT_EQ(types, (std::vector<int>{90, 50, 50, 50, 60, 70, 70, 70}));
  EXPECT_EQ(events[4].payload, Payload(Datagram(60, {Le32(2), Le32(1), Field("voicemain", 20),
                                                     Field("v0", 20), Le32(2), Field("v1", 20), Le32(-2)})));
  EXPECT_EQ(events[7].detail, "greet");
  EXPECT_EQ(events[7].name, "s3");
  EXPECT_EQ(events[7].value, "z");
}

TEST_F(Exports, NullTextsAndArraysAreHarmless) {
  EXPECT_TRUE(VB_CTISetStop(1, nullptr));
  VB_CTIPostInt(1, nullptr, nullptr, nullptr, 3);
  const int32_t one[] = {1};
  const char* noName[] = {nullptr};
  VB_CTIPostInt(1, nullptr, one, noName, 1);
  VB_CTIPostStr(1, nullptr, -100, nullptr, nullptr);
  ASSERT_TRUE(studioSeen.WaitFor(2));
  auto events = studioSeen.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload, Payload(Datagram(30, {Field("", 250), Le32(1)})));
  EXPECT_EQ(events[1].payload, Payload(Datagram(50, {Le32(1), Le32(1), Field("", 20), Field("", 20), Le32(1)})));
  // The text pair with an empty name ends the walk at once: nothing is delivered for it.
}

// A child process with its standard output on a pipe that the test reads line by line.
class Peer {
public:
  explicit Peer(uint16_t studioPort) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string port = std::to_string(studioPort);
    char* argv[] = {const_cast<char*>(SEXTANT_PEER), port.data(), nullptr};
    if (posix_spawn(&m_pid, SEXTANT_PEER, &actions, nullptr, argv, environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    m_out = fds[0];
  }
  ~Peer() {
    if (m_pid > 0 && !m_reaped) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0) close(m_out);
  }

  bool Started() const { return m_pid > 0; }

  // The next line, or "" when none came within the arrival limit.
  std::string Line() {
    for (;;) {
      size_t end = m_buffer.find('\n');
      if (end != std::string::npos) {
        std::string line = m_buffer.substr(0, end);
        m_buffer.erase(0, end + 1);
        return line;
      }
      pollfd ready{m_out, POLLIN, 0};
      if (poll(&ready, 1, test::kArrivalLimitMs) != 1) return "";
      char chunk[512];
      ssize_t got = read(m_out, chunk, sizeof chunk);
      if (got <= 0) return "";
      m_buffer.append(chunk, size_t(got));
    }
  }

  // The exit status, or -1 when the child did not end normally.
  int Wait() {
    int status = 0;
    if (waitpid(m_pid, &status, 0) != m_pid) return -1;
    m_reaped = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

private:
  pid_t m_pid = -1;
  bool m_reaped = false;
  int m_out = -1;
  std::string m_buffer;
};

TEST(ExportsAcrossProcesses, EveryTypeRoundTripsWithItsBytes) {
  test::PacingClock clock;  // only this side's pauses; the peer paces on the real clock
  test::ClockInstalled installed(&clock);
  Collector studioSeen;
  DebugLink studio;
  ASSERT_TRUE(studio.Open(0, &Collector::Callback, &studioSeen));
  Peer peer(studio.LocalPort());
  ASSERT_TRUE(peer.Started());
  std::string ready = peer.Line();
  ASSERT_EQ(ready.rfind("port ", 0), 0u) << ready;
  studio.SetCommandAddr("127.0.0.1", std::stoi(ready.substr(5)));

  // Follow trunk 6: the peer answers with a position, integers, floats and texts.
  ASSERT_TRUE(studio.BeginDebug(6));
  EXPECT_EQ(peer.Line(), "cmd 10 " + test::Hex(Le32(6)));
  ASSERT_TRUE(studioSeen.WaitFor(7));
  auto reports = studioSeen.Events();
  ASSERT_EQ(reports.size(), 7u);
  EXPECT_EQ(reports[0].type, 90);
  EXPECT_EQ(test::Hex(reports[0].payload), test::Hex(Payload(Datagram(90, {Field("/ivr/main.xvc", 250), Le32(6)}))));
  EXPECT_EQ(reports[1].type, 50);
  EXPECT_EQ(test::Hex(reports[1].payload),
            test::Hex(Payload(Datagram(50, {Le32(3), Le32(6), Field("voicemain", 20), Field("a", 20), Le32(1),
                                            Field("b", 20), Le32(-2), Field("c", 20), Le32(3)}))));
  EXPECT_EQ(reports[2].type, 60);
  EXPECT_EQ(test::Hex(reports[2].payload),
            test::Hex(Payload(Datagram(60, {Le32(2), Le32(6), Field("voicemain", 20), Field("a", 20), Le32(2),
                                            Field("b", 20), Le32(-2)}))));
  struct Text {
    const char* function;
    const char* name;
    const char* value;
  } texts[] = {{"voicemain", "s1", "first"}, {"voicemain", "s2", "middle"}, {"voicemain", "s3", "last"},
               {"greet", "only", "alone"}};
  for (int i = 0; i < 4; ++i) {
    const test::Received& r = reports[3 + size_t(i)];
    EXPECT_EQ(r.type, 70);
    EXPECT_EQ(r.detail, texts[i].function);
    EXPECT_EQ(r.name, texts[i].name);
    EXPECT_EQ(r.value, texts[i].value);
    EXPECT_EQ(r.line, 6);
  }

  // Every other command, as the peer's callback saw it.
  struct Command {
    std::function<bool()> send;
    Bytes expected;
  } commands[] = {
      {[&] { return studio.SetStop(11, "/ivr/main.xvc"); }, Datagram(30, {Field("/ivr/main.xvc", 250), Le32(11)})},
      {[&] { return studio.ClearStop(11, "/ivr/main.xvc"); }, Datagram(40, {Le32(11), Field("/ivr/main.xvc", 250)})},
      {[&] { return studio.ClearAllStop("/ivr/main.xvc"); }, Datagram(80, {Field("/ivr/main.xvc", 250)})},
      {[&] { return studio.ClearAllStop(""); }, Datagram(80, {Field("", 250)})},
      {[&] { return studio.StopDebug(); }, Datagram(20)},
  };
  for (const Command& c : commands) {
    ASSERT_TRUE(c.send());
    EXPECT_EQ(peer.Line(), "cmd " + std::to_string(c.expected[5]) + " " + test::Hex(Payload(c.expected)));
  }
  EXPECT_EQ(peer.Line(), "bye");
  EXPECT_EQ(peer.Wait(), 0);  // the library closed its link at exit without trouble
}

}  // namespace
}  // namespace xvc::debuglink
