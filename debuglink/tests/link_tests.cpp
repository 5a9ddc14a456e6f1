// Both ends of the debug link in one process, over real UDP on loopback.
#include "debuglink/debug_link.h"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "link_fixtures.h"

namespace xvc::debuglink {
namespace {

using test::Collector;
using test::Datagram;
using test::Field;
using test::Le32;
using test::Payload;
using test::RawPeer;

// A studio and an interpreter that address each other, plus a raw socket that can stand in
// for either to see the exact bytes on the wire.
class LinkPair : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(studio.Open(0, &Collector::Callback, &studioSeen));
    ASSERT_TRUE(interpreter.Open(0, &Collector::Callback, &interpreterSeen));
    ASSERT_TRUE(wire.Bound());
    interpreter.SetReportAddr("127.0.0.1", studio.LocalPort());
    studio.SetCommandAddr("127.0.0.1", interpreter.LocalPort());
  }

  // Reports and commands of `link` go to the raw socket instead of the other end.
  void SendToWire(DebugLink& link) {
    link.SetReportAddr("127.0.0.1", wire.Port());
    link.SetCommandAddr("127.0.0.1", wire.Port());
  }

  test::PacingClock clock;
  test::ClockInstalled installed{&clock};
  Collector studioSeen, interpreterSeen;
  DebugLink studio, interpreter;
  RawPeer wire;
};

struct SendCase {
  const char* name;
  std::function<bool(DebugLink&)> send;
  Bytes expected;
};

std::vector<SendCase> Commands() {
  return {
      {"follow trunk", [](DebugLink& l) { return l.BeginDebug(3); }, Datagram(10, {Le32(3)})},
      {"stop following", [](DebugLink& l) { return l.StopDebug(); }, Datagram(20)},
      {"set breakpoint", [](DebugLink& l) { return l.SetStop(17, "/ivr/main.xvc"); },
       Datagram(30, {Field("/ivr/main.xvc", 250), Le32(17)})},
      {"clear breakpoint", [](DebugLink& l) { return l.ClearStop(17, "/ivr/main.xvc"); },
       Datagram(40, {Le32(17), Field("/ivr/main.xvc", 250)})},
      {"clear one file", [](DebugLink& l) { return l.ClearAllStop("/ivr/main.xvc"); },
       Datagram(80, {Field("/ivr/main.xvc", 250)})},
      {"clear every file", [](DebugLink& l) { return l.ClearAllStop(""); }, Datagram(80, {Field("", 250)})},
  };
}

TEST_F(LinkPair, CommandsTravelWithTheirExactBytes) {
  SendToWire(studio);
  for (const SendCase& c : Commands()) {
    ASSERT_TRUE(c.send(studio)) << c.name;
    std::optional<Bytes> got = wire.Receive();
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(test::Hex(*got), test::Hex(c.expected)) << c.name;
  }
}

TEST_F(LinkPair, CommandsReachTheInterpreterCallback) {
  std::vector<SendCase> commands = Commands();
  for (const SendCase& c : commands) ASSERT_TRUE(c.send(studio)) << c.name;
  ASSERT_TRUE(interpreterSeen.WaitFor(commands.size()));
  auto events = interpreterSeen.Events();
  ASSERT_EQ(events.size(), commands.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    EXPECT_EQ(events[i].type, commands[i].expected[5]) << commands[i].name;
    EXPECT_FALSE(events[i].detailSet) << commands[i].name;
    EXPECT_EQ(test::Hex(events[i].payload), test::Hex(Payload(commands[i].expected))) << commands[i].name;
  }
  EXPECT_FALSE(events[1].dataSet);  // stop following carries no data
  EXPECT_TRUE(studioSeen.Events().empty());
}

TEST_F(LinkPair, ReportsReachTheStudioCallback) {
  const int32_t ints[] = {7, -8};
  const float floats[] = {2.75f, -2.75f};
  const char* names[] = {"a", "b"};
  interpreter.SetRunMode(4, "/ivr/main.xvc");
  interpreter.PostInt(4, "voicemain", ints, names, 2);
  interpreter.PostFloat(4, "voicemain", floats, names, 2);
  interpreter.PostStr(4, "voicemain", kTextFirst, "hello", "s1");
  interpreter.PostStr(4, "voicemain", kTextLast, "", "s2");
  ASSERT_TRUE(studioSeen.WaitFor(5));
  auto events = studioSeen.Events();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].type, 90);
  EXPECT_EQ(events[0].payload, Payload(Datagram(90, {Field("/ivr/main.xvc", 250), Le32(4)})));
  EXPECT_EQ(events[1].type, 50);
  EXPECT_EQ(events[1].payload, Payload(Datagram(50, {Le32(2), Le32(4), Field("voicemain", 20),
                                                     Field("a", 20), Le32(7), Field("b", 20), Le32(-8)})));
  EXPECT_EQ(events[2].type, 60);
  EXPECT_EQ(events[2].payload, Payload(Datagram(60, {Le32(2), Le32(4), Field("voicemain", 20),
                                                     Field("a", 20), Le32(2), Field("b", 20), Le32(-2)})));
  for (int i : {3, 4}) {
    EXPECT_EQ(events[i].type, 70);
    EXPECT_EQ(events[i].detail, "voicemain");
    EXPECT_EQ(events[i].line, 4);
  }
  EXPECT_EQ(events[3].name, "s1");
  EXPECT_EQ(events[3].value, "hello");
  EXPECT_EQ(events[4].name, "s2");
  EXPECT_EQ(events[4].value, "");
  EXPECT_TRUE(interpreterSeen.Events().empty());
}

// What went over the wire and where the pauses fell. The pauses are taken on the link's sender
// thread; at each one, every datagram the link has sent so far is read first, so a datagram
// shows before the pause that follows it. Once everything posted is sent, whatever is left is
// read up to a closing marker (a follow-trunk command, which is sent at once).
class PacedWire : public LinkPair {
protected:
  void SetUp() override {
    LinkPair::SetUp();
    SendToWire(interpreter);
    clock.onSleep = [this](uint32_t ms) {
      ReadSent();
      log.push_back("sleep " + std::to_string(ms));
    };
  }

  // The sender is idle once everything is flushed; the pauses' reader goes before the log.
  void TearDown() override {
    interpreter.Flush();
    clock.onSleep = nullptr;
  }

  void ReadSent() {
    while (arrived < interpreter.ReportsSent()) {
      std::optional<Bytes> got = wire.Receive();
      Read(got);
      if (!got) return;
    }
  }

  std::vector<std::string> Finish() {
    interpreter.Flush();
    EXPECT_TRUE(interpreter.BeginDebug(0));
    for (;;) {
      std::optional<Bytes> got = wire.Receive();
      if (!got || (got->size() == 10 && (*got)[5] == 10)) break;
      Read(got);
    }
    return log;
  }

  // "50:a=1,b=2" for values, "100:a=0.5" for exact floats, "70:a=x,b=y" for texts,
  // "90:file@line" for positions.
  void Read(const std::optional<Bytes>& got) {
    if (!got) {
      log.push_back("nothing arrived");
      return;
    }
    const Bytes& d = *got;
    datagrams.push_back(d);
    ++arrived;
    std::string entry = std::to_string(d[5]) + ":";
    if (d[5] == 50 || d[5] == 60 || d[5] == 100) {
      int32_t count = ReadInt32(&d[6]);
      for (int32_t i = 0; i < count; ++i) {
        const uint8_t* at = &d[34 + 24 * size_t(i)];
        std::ostringstream value;
        if (d[5] == 100) value << std::bit_cast<float>(ReadInt32(at + 20));
        else value << ReadInt32(at + 20);
        entry += (i ? "," : "") + std::string(reinterpret_cast<const char*>(at)) + "=" + value.str();
      }
    } else if (d[5] == 70) {
      const char* at = reinterpret_cast<const char*>(&d[38]);
      const char* end = reinterpret_cast<const char*>(d.data() + d.size());
      for (int32_t i = 0; i < ReadInt32(&d[6]) && at < end; ++i) {
        std::string name = at;
        at += name.size() + 1;
        std::string value = at;
        at += value.size() + 1;
        entry += (i ? "," : "") + name + "=" + (value.size() > 8 ? std::to_string(value.size()) + "B" : value);
      }
    } else if (d[5] == 90) {
      entry += std::string(reinterpret_cast<const char*>(&d[6])) + "@" + std::to_string(ReadInt32(&d[256]));
    }
    log.push_back(entry);
  }

  std::vector<std::string> log;
  std::vector<Bytes> datagrams;
  uint64_t arrived = 0;  // report datagrams read from the wire
};

std::string ValuesEntry(int type, int from, int to) {
  std::string entry = std::to_string(type) + ":";
  for (int i = from; i < to; ++i) entry += (i > from ? "," : "") + ("v" + std::to_string(i)) + "=" + std::to_string(i);
  return entry;
}

TEST_F(PacedWire, IntegersGoTwentyToADatagramEachFollowedByAPause) {
  struct Case {
    int count;
    std::vector<std::string> expected;
  } cases[] = {
      {45, {ValuesEntry(50, 0, 20), "sleep 200", ValuesEntry(50, 20, 40), "sleep 200",
            ValuesEntry(50, 40, 45), "sleep 200"}},
      {20, {ValuesEntry(50, 0, 20), "sleep 200"}},
      {21, {ValuesEntry(50, 0, 20), "sleep 200", ValuesEntry(50, 20, 21), "sleep 200"}},
      {1, {ValuesEntry(50, 0, 1), "sleep 200"}},
      {0, {}},
      {-3, {}},
  };
  for (const Case& c : cases) {
    log.clear();
    std::vector<int32_t> values;
    std::vector<std::string> names;
    std::vector<const char*> namePointers;
    for (int i = 0; i < std::max(c.count, 0); ++i) {
      values.push_back(i);
      names.push_back("v" + std::to_string(i));
    }
    for (const std::string& n : names) namePointers.push_back(n.c_str());
    interpreter.PostInt(8, "voicemain", values.data(), namePointers.data(), c.count);
    EXPECT_EQ(Finish(), c.expected) << c.count << " integers";
  }
  EXPECT_EQ(datagrams.size() >= 3 ? datagrams[2].size() : 0u, 34u + 24u * 5u);  // the third of 45
}

TEST_F(PacedWire, FloatsAreTruncatedTowardZero) {
  const float values[] = {2.75f, -2.75f, 0.5f};
  const char* names[] = {"up", "down", "half"};
  interpreter.PostFloat(2, "f", values, names, 3);
  EXPECT_EQ(Finish(), (std::vector<std::string>{"60:up=2,down=-2,half=0", "sleep 200"}));
  ASSERT_EQ(datagrams.size(), 1u);
  EXPECT_EQ(test::Hex(datagrams[0]),
            test::Hex(Datagram(60, {Le32(3), Le32(2), Field("f", 20), Field("up", 20), Le32(2),
                                    Field("down", 20), Le32(-2), Field("half", 20), Le32(0)})));
}

// Each truncated datagram is followed at once by the exact one of the same variables, and the
// pause comes after the pair: the truncated datagrams keep their bytes and their spacing.
TEST_F(PacedWire, ExactFloatsFollowTheTruncatedOnes) {
  std::vector<float> values;
  std::vector<std::string> names;
  for (int i = 0; i < 22; ++i) {
    values.push_back(float(i) + 0.5f);
    names.push_back("v" + std::to_string(i));
  }
  std::vector<const char*> namePointers;
  for (const std::string& n : names) namePointers.push_back(n.c_str());
  auto entries = [&](int type, int from, int to) {
    std::string entry = std::to_string(type) + ":";
    for (int i = from; i < to; ++i)
      entry += (i > from ? "," : "") + names[size_t(i)] + "=" + std::to_string(i) + (type == 100 ? ".5" : "");
    return entry;
  };
  interpreter.PostFloatExact(3, "f", values.data(), namePointers.data(), 22);
  EXPECT_EQ(Finish(), (std::vector<std::string>{entries(60, 0, 20), entries(100, 0, 20), "sleep 200",
                                                entries(60, 20, 22), entries(100, 20, 22), "sleep 200"}));
  ASSERT_EQ(datagrams.size(), 4u);
  EXPECT_EQ(test::Hex(datagrams[3]),
            test::Hex(Datagram(100, {Le32(2), Le32(3), Field("f", 20), Field("v20", 20), Le32(0x41A40000),
                                     Field("v21", 20), Le32(0x41AC0000)})));
  log.clear();
  interpreter.PostFloatExact(3, "f", values.data(), namePointers.data(), 0);
  EXPECT_EQ(Finish(), std::vector<std::string>{}) << "no floats, nothing sent";
}

// A breakpoint's report as the engine posts it (the position, the function's texts, its
// integers and a pause, its floats and a pause) keeps every byte, the order and the pauses.
TEST_F(PacedWire, AVariableReportKeepsItsBytesOrderAndPauses) {
  const int32_t ints[] = {7, -8};
  const float floats[] = {2.75f};
  const char* intNames[] = {"n", "m"};
  const char* floatNames[] = {"f"};
  interpreter.SetRunMode(6, "/ivr/main.xvc");
  interpreter.PostStr(6, "voicemain", kTextFirst, "hi", "s");
  interpreter.PostStr(6, "voicemain", kTextLast, "yo", "t");
  interpreter.PostInt(6, "voicemain", ints, intNames, 2);
  interpreter.PostPause(50);
  interpreter.PostFloatExact(6, "voicemain", floats, floatNames, 1);
  interpreter.PostPause(50);
  EXPECT_EQ(Finish(), (std::vector<std::string>{"90:/ivr/main.xvc@6", "sleep 50", "70:s=hi,t=yo", "sleep 100",
                                                "50:n=7,m=-8", "sleep 200", "sleep 50", "60:f=2", "100:f=2.75",
                                                "sleep 200", "sleep 50"}));
  const Bytes text = {'s', 0, 'h', 'i', 0, 't', 0, 'y', 'o', 0};
  const std::vector<Bytes> expected = {
      Datagram(90, {Field("/ivr/main.xvc", 250), Le32(6)}),
      Datagram(70, {Le32(2), Le32(int32_t(text.size())), Le32(6), Field("voicemain", 20), text}),
      Datagram(50, {Le32(2), Le32(6), Field("voicemain", 20), Field("n", 20), Le32(7), Field("m", 20), Le32(-8)}),
      Datagram(60, {Le32(1), Le32(6), Field("voicemain", 20), Field("f", 20), Le32(2)}),
      Datagram(100, {Le32(1), Le32(6), Field("voicemain", 20), Field("f", 20), Le32(0x40300000)}),
  };
  ASSERT_EQ(datagrams.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(test::Hex(datagrams[i]), test::Hex(expected[i])) << i;
}

// The sender held in a pause, as when the studio is slow to take reports: posting goes on
// without waiting for it, nothing more is sent meanwhile, and of the reports of one kind for
// one function only the latest is sent, where the first of them stood in the queue.
class HeldWire : public PacedWire {
protected:
  void SetUp() override {
    PacedWire::SetUp();
    clock.onSleep = [this](uint32_t ms) {
      ReadSent();
      std::unique_lock lock(m_lock);
      log.push_back("sleep " + std::to_string(ms));
      if (std::this_thread::get_id() == m_poster) {
        m_pausedOnPoster = true;  // holding the poster would hold the test itself
        return;
      }
      m_sleeping = true;
      m_changed.notify_all();
      // Held at most for the arrival limit: a poster that waits for this pause is then let go
      // and the test sees what went out meanwhile, instead of hanging.
      m_changed.wait_for(lock, std::chrono::milliseconds(test::kArrivalLimitMs), [this] { return !m_held; });
      m_sleeping = false;
    };
  }
  void TearDown() override {
    Release();
    PacedWire::TearDown();
  }

  // False when the sender was not held within the arrival limit.
  bool WaitUntilHeld() {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(test::kArrivalLimitMs), [this] { return m_sleeping; });
  }
  void Release() {
    std::lock_guard lock(m_lock);
    m_held = false;
    m_changed.notify_all();
  }
  bool PausedOnPoster() {
    std::lock_guard lock(m_lock);
    return m_pausedOnPoster;
  }

private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_held = true;
  bool m_sleeping = false;
  bool m_pausedOnPoster = false;
  const std::thread::id m_poster = std::this_thread::get_id();
};

TEST_F(HeldWire, OnlyTheLatestReportOfAKindIsSent) {
  interpreter.SetRunMode(1, "/ivr/main.xvc");
  ASSERT_TRUE(WaitUntilHeld());
  const char* names[] = {"n"};
  for (int32_t pass = 2; pass <= 40; ++pass) {
    interpreter.SetRunMode(pass, "/ivr/main.xvc");
    const int32_t values[] = {pass};
    interpreter.PostInt(pass, "voicemain", values, names, 1);
    interpreter.PostPause(50);
    interpreter.PostInt(pass, "helper", values, names, 1);
    interpreter.PostStr(pass, "voicemain", kTextFirst, std::to_string(pass).c_str(), "a");
    interpreter.PostStr(pass, "voicemain", kTextLast, "z", "b");
  }
  EXPECT_EQ(interpreter.ReportsSent(), 1u) << "nothing goes while the sender is held";
  EXPECT_EQ(interpreter.ReportsReplaced(), 4u * 38u);
  EXPECT_EQ(interpreter.ReportsDropped(), 0u);
  Release();
  EXPECT_EQ(Finish(), (std::vector<std::string>{"90:/ivr/main.xvc@1", "sleep 50", "90:/ivr/main.xvc@40", "sleep 50",
                                                "50:n=40", "sleep 200", "sleep 50", "50:n=40", "sleep 200",
                                                "70:a=40,b=z", "sleep 100"}));
  EXPECT_EQ(ReadInt32(&datagrams[2][10]), 40) << "the latest report's line";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&datagrams[3][14])), "helper");
  EXPECT_FALSE(PausedOnPoster()) << "a pause was taken on the posting thread";
}

TEST_F(PacedWire, PositionReportIsFollowedByAPause) {
  interpreter.SetRunMode(12, "/ivr/main.xvc");
  EXPECT_EQ(Finish(), (std::vector<std::string>{"90:/ivr/main.xvc@12", "sleep 50"}));
}

struct TextPost {
  int32_t position;
  std::string name;
  std::string value;
};

TEST_F(PacedWire, TextSeriesAreBatched) {
  const std::string hundred(100, 'x');
  std::string gbk600;
  for (int i = 0; i < 300; ++i) gbk600 += "\xC4\xE3";
  struct Case {
    const char* name;
    std::vector<TextPost> posts;
    std::vector<std::string> expected;
  } cases[] = {
      {"positions 0 5 5 -1 give one datagram",
       {{0, "a", "1"}, {5, "b", "2"}, {5, "c", "3"}, {-1, "d", "4"}},
       {"70:a=1,b=2,c=3,d=4", "sleep 100"}},
      {"a single variable goes at once", {{-100, "s", "only"}}, {"70:s=only"}},
      {"two pairs", {{0, "a", "1"}, {-1, "b", "2"}}, {"70:a=1,b=2", "sleep 100"}},
      {"an overflowing series splits",  // 104 bytes a pair: the fifth would reach 490
       {{0, "p0", hundred}, {5, "p1", hundred}, {5, "p2", hundred}, {5, "p3", hundred},
        {5, "p4", hundred}, {-1, "p5", hundred}},
       {"70:p0=100B,p1=100B,p2=100B,p3=100B", "sleep 50", "70:p4=100B,p5=100B", "sleep 100"}},
      {"reaching 490 exactly splits",  // 245 + 245
       {{0, "a", std::string(242, 'y')}, {-1, "b", std::string(242, 'y')}},
       {"70:a=242B", "sleep 50", "70:b=242B", "sleep 100"}},
      {"489 bytes stay together",  // 245 + 244
       {{0, "a", std::string(242, 'y')}, {-1, "b", std::string(241, 'y')}},
       {"70:a=242B,b=241B", "sleep 100"}},
      {"a value too long for a datagram is cut", {{-100, "big", std::string(1000, 'z')}}, {"70:big=485B"}},
      {"a cut never splits a GBK character", {{-100, "s", gbk600}}, {"70:s=486B"}},
      {"a long pair in the middle goes alone",
       {{0, "a", "1"}, {5, "big", std::string(1000, 'z')}, {-1, "c", "3"}},
       {"70:a=1", "sleep 50", "70:big=485B", "sleep 50", "70:c=3", "sleep 100"}},
      {"a first position starts a new batch", {{0, "old", "1"}, {0, "new", "2"}, {-1, "last", "3"}},
       {"70:new=2,last=3", "sleep 100"}},
  };
  for (const Case& c : cases) {
    log.clear();
    for (const TextPost& p : c.posts) interpreter.PostStr(9, "voicemain", p.position, p.value.c_str(), p.name.c_str());
    EXPECT_EQ(Finish(), c.expected) << c.name;
  }
}

TEST_F(PacedWire, FourTextPairsHaveTheirExactBytes) {
  interpreter.PostStr(6, "voicemain", kTextFirst, "1", "a");
  interpreter.PostStr(6, "voicemain", 5, "22", "b");
  interpreter.PostStr(6, "voicemain", 5, "", "c");
  interpreter.PostStr(6, "voicemain", kTextLast, "4", "d");
  Finish();
  ASSERT_EQ(datagrams.size(), 1u);
  const Bytes text = {'a', 0, '1', 0, 'b', 0, '2', '2', 0, 'c', 0, 0, 'd', 0, '4', 0};
  EXPECT_EQ(test::Hex(datagrams[0]),
            test::Hex(Datagram(70, {Le32(4), Le32(int32_t(text.size())), Le32(6), Field("voicemain", 20), text})));
}

// Forged datagrams sent to the interpreter, each followed by a valid marker from the same
// socket: when the marker has arrived, so has everything sent before it.
TEST_F(LinkPair, MalformedAndForeignDatagramsAreDropped) {
  RawPeer local("127.0.0.1");
  RawPeer other("127.0.0.2");
  ASSERT_TRUE(local.Bound());
  ASSERT_TRUE(other.Bound());
  Bytes setStop = Datagram(30, {Field("/ivr/a.xvc", 250), Le32(1)});
  Bytes short30(setStop.begin(), setStop.end() - 1);
  Bytes wrongFirst = setStop;
  wrongFirst[0] = 'X';
  const uint16_t port = interpreter.LocalPort();
  ASSERT_TRUE(local.SendTo(short30, port));
  ASSERT_TRUE(local.SendTo(wrongFirst, port));
  ASSERT_TRUE(other.SendTo(setStop, port));
  ASSERT_TRUE(local.SendTo(Datagram(20), port));  // the marker
  ASSERT_TRUE(interpreterSeen.WaitFor(1));
  ASSERT_TRUE(local.SendTo(setStop, port));  // the same datagram from the right address passes
  ASSERT_TRUE(interpreterSeen.WaitFor(2));
  auto events = interpreterSeen.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, 20);
  EXPECT_EQ(events[1].type, 30);
}

TEST_F(LinkPair, ReportsFromAnotherAddressAreDropped) {
  RawPeer local("127.0.0.1");
  RawPeer other("127.0.0.2");
  ASSERT_TRUE(other.Bound());
  const Bytes position = Datagram(90, {Field("/ivr/a.xvc", 250), Le32(1)});
  ASSERT_TRUE(other.SendTo(position, studio.LocalPort()));
  ASSERT_TRUE(local.SendTo(position, studio.LocalPort()));
  ASSERT_TRUE(studioSeen.WaitFor(1));
  ASSERT_TRUE(local.SendTo(Datagram(90, {Field("/ivr/b.xvc", 250), Le32(2)}), studio.LocalPort()));
  ASSERT_TRUE(studioSeen.WaitFor(2));
  auto events = studioSeen.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload, Payload(position));
}

TEST_F(LinkPair, ClearingEveryFileReachesTheHandler) {
  ASSERT_TRUE(studio.ClearAllStop(""));
  ASSERT_TRUE(interpreterSeen.WaitFor(1));
  auto events = interpreterSeen.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, 80);
  ASSERT_EQ(events[0].payload.size(), 250u);
  EXPECT_EQ(events[0].payload, Bytes(250, 0));
}

TEST_F(LinkPair, DatagramsBeyond1500BytesAreDropped) {
  RawPeer local("127.0.0.1");
  auto texts = [](size_t textLength) {
    Bytes text(textLength, 'v');
    text[0] = 'n';
    text[1] = 0;
    text.back() = 0;
    return Datagram(70, {Le32(1), Le32(int32_t(textLength)), Le32(0), Field("f", 20), text});
  };
  ASSERT_TRUE(local.SendTo(texts(1463), studio.LocalPort()));  // 1501 bytes
  ASSERT_TRUE(local.SendTo(texts(1462), studio.LocalPort()));  // 1500 bytes
  ASSERT_TRUE(studioSeen.WaitFor(1));
  ASSERT_TRUE(local.SendTo(Datagram(90, {Field("end", 250), Le32(0)}), studio.LocalPort()));
  ASSERT_TRUE(studioSeen.WaitFor(2));
  auto events = studioSeen.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, 70);
  EXPECT_EQ(events[0].value.size(), 1462u - 3u);
  EXPECT_EQ(events[1].type, 90);
}

TEST_F(LinkPair, ReopeningKeepsThePortAndReplacesTheCallback) {
  const uint16_t port = interpreter.LocalPort();
  Collector replacement;
  EXPECT_TRUE(interpreter.Open(int(port) + 1, &Collector::Callback, &replacement));
  EXPECT_EQ(interpreter.LocalPort(), port);
  ASSERT_TRUE(studio.BeginDebug(1));
  ASSERT_TRUE(replacement.WaitFor(1));
  EXPECT_TRUE(interpreterSeen.Events().empty());
  auto events = replacement.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, Le32(1));
  interpreter.Open(0, nullptr, nullptr);  // `replacement` goes before the link does
}

// Which of this machine's addresses the link listens on. Linux routes all of 127/8 to the
// loopback interface, so 127.0.0.2 stands for "another address of this machine". A probe
// (follow trunk 1) goes to the address under test, then a marker (follow trunk 2) to one the
// link surely listens on; loopback delivers each during its send, so once the marker is in,
// the probe either came before it or never comes.
struct BindRow {
  const char* name;
  const char* bound;  // nullptr: Open without an address
  const char* probe;  // where the probe goes
  const char* marker;
  bool probeArrives;
};

void PrintTo(const BindRow& row, std::ostream* out) { *out << row.name; }

class BoundAddress : public ::testing::TestWithParam<BindRow> {};

TEST_P(BoundAddress, DecidesWhichDestinationsReachTheLink) {
  const BindRow& row = GetParam();
  Collector seen;
  DebugLink link;
  ASSERT_TRUE(row.bound ? link.Open(row.bound, 0, &Collector::Callback, &seen)
                        : link.Open(0, &Collector::Callback, &seen));
  RawPeer studio;  // on 127.0.0.1, the address commands are accepted from
  link.SetReportAddr("127.0.0.1", studio.Port());
  ASSERT_TRUE(studio.SendTo(Datagram(10, {Le32(1)}), link.LocalPort(), row.probe));
  ASSERT_TRUE(studio.SendTo(Datagram(10, {Le32(2)}), link.LocalPort(), row.marker));
  std::vector<test::Received> events;
  for (size_t count = 1; count <= 2; ++count) {
    ASSERT_TRUE(seen.WaitFor(count)) << "the marker never came";
    events = seen.Events();
    if (events.back().payload == Le32(2)) break;
  }
  ASSERT_EQ(events.back().payload, Le32(2));
  EXPECT_EQ(events.size() == 2 && events[0].payload == Le32(1), row.probeArrives);
  link.Open(0, nullptr, nullptr);  // `seen` goes before the link does
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, BoundAddress,
    ::testing::Values(
        BindRow{"LoopbackByDefaultIgnoresAnotherAddress", nullptr, "127.0.0.2", "127.0.0.1", false},
        BindRow{"LoopbackByDefaultHearsLoopback", nullptr, "127.0.0.1", "127.0.0.1", true},
        BindRow{"ExplicitLoopbackIgnoresAnotherAddress", "127.0.0.1", "127.0.0.2", "127.0.0.1", false},
        BindRow{"ConfiguredAddressIsHeard", "127.0.0.2", "127.0.0.2", "127.0.0.2", true},
        BindRow{"ConfiguredAddressIgnoresLoopback", "127.0.0.2", "127.0.0.1", "127.0.0.2", false},
        BindRow{"EveryAddressHearsBoth", "0.0.0.0", "127.0.0.2", "127.0.0.1", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DebugLinkEndpoint, AnAddressThatCannotBeBoundOpensNothing) {
  // Not an address at all, or not one of this machine's (192.0.2.0/24 is set aside for
  // documentation): the link stays closed instead of listening anywhere else.
  for (const char* bad : {"localhost", "", "127.0.0", "256.0.0.1", " 127.0.0.1", "192.0.2.1"}) {
    DebugLink link;
    EXPECT_FALSE(link.Open(bad, 0, nullptr, nullptr)) << '"' << bad << '"';
    EXPECT_EQ(link.LocalPort(), 0) << '"' << bad << '"';
  }
  DebugLink link;
  EXPECT_FALSE(link.Open(nullptr, 0, nullptr, nullptr)) << "null address";
}

TEST(DebugLinkEndpoint, ATakenPortMovesTheBindToTheNext) {
  RawPeer blocker("0.0.0.0");
  ASSERT_TRUE(blocker.Bound());
  DebugLink link;
  ASSERT_TRUE(link.Open(blocker.Port(), nullptr, nullptr));
  EXPECT_GT(link.LocalPort(), blocker.Port());
}

TEST(DebugLinkEndpoint, TheSearchStopsAfterPort65535) {
  RawPeer blocker("0.0.0.0", 65535);  // when another program holds the port, all the better
  DebugLink link;
  EXPECT_FALSE(link.Open(65535, nullptr, nullptr));
  EXPECT_EQ(link.LocalPort(), 0);
  link.SetCommandAddr("127.0.0.1", 9);
  EXPECT_FALSE(link.StopDebug());
}

TEST(DebugLinkEndpoint, PortsOutsideTheRangeAreRefused) {
  for (int port : {-1, 65536, 1 << 20}) {
    DebugLink link;
    EXPECT_FALSE(link.Open(port, nullptr, nullptr)) << port;
  }
}

TEST(DebugLinkEndpoint, SendsNeedASocketAndAnAddress) {
  RawPeer peer;
  DebugLink link;
  link.SetCommandAddr("127.0.0.1", peer.Port());
  EXPECT_FALSE(link.BeginDebug(1)) << "before the socket is open";
  ASSERT_TRUE(link.Open(0, nullptr, nullptr));
  EXPECT_TRUE(link.BeginDebug(1));
  DebugLink unaddressed;
  ASSERT_TRUE(unaddressed.Open(0, nullptr, nullptr));
  EXPECT_FALSE(unaddressed.BeginDebug(1)) << "no address set";
  for (const char* bad : {"localhost", "127.0.0", "127.0.0.1.5", "", "256.0.0.1", " 127.0.0.1"}) {
    unaddressed.SetCommandAddr(bad, peer.Port());
    EXPECT_FALSE(unaddressed.BeginDebug(1)) << '"' << bad << '"';
  }
  unaddressed.SetCommandAddr(nullptr, peer.Port());
  EXPECT_FALSE(unaddressed.BeginDebug(1)) << "null address";
  unaddressed.SetCommandAddr("127.0.0.1", 70000);
  EXPECT_FALSE(unaddressed.BeginDebug(1)) << "port beyond 65535";
  unaddressed.SetCommandAddr("127.0.0.1", peer.Port());
  EXPECT_TRUE(unaddressed.BeginDebug(1));
}

TEST(DebugLinkEndpoint, ClosingReleasesThePort) {
  uint16_t port = 0;
  {
    DebugLink link;
    ASSERT_TRUE(link.Open(0, nullptr, nullptr));
    port = link.LocalPort();
    RawPeer taken("0.0.0.0", port);
    EXPECT_FALSE(taken.Bound());
  }
  RawPeer again("0.0.0.0", port);
  EXPECT_TRUE(again.Bound());
}

TEST(DebugLinkEndpoint, ACallbackMaySendOnTheReceivingThread) {
  // The interpreter answers every command with a position report from inside its callback,
  // and waits there until it is sent.
  struct Answering {
    DebugLink* link;
    static void Callback(void* context, int32_t type, const char*, const void*, int32_t) {
      // Queued, and sent before the next command is handled: a newer position would
      // otherwise replace this one while it waits.
      static_cast<Answering*>(context)->link->SetRunMode(type, "answer");
      static_cast<Answering*>(context)->link->Flush();
    }
  };
  test::PacingClock clock;
  test::ClockInstalled installed(&clock);
  Collector studioSeen;
  DebugLink studio, interpreter;
  Answering answering{&interpreter};
  ASSERT_TRUE(studio.Open(0, &Collector::Callback, &studioSeen));
  ASSERT_TRUE(interpreter.Open(0, &Answering::Callback, &answering));
  interpreter.SetReportAddr("127.0.0.1", studio.LocalPort());
  studio.SetCommandAddr("127.0.0.1", interpreter.LocalPort());
  ASSERT_TRUE(studio.BeginDebug(1));
  ASSERT_TRUE(studio.StopDebug());
  ASSERT_TRUE(studioSeen.WaitFor(2));
  auto events = studioSeen.Events();
  EXPECT_EQ(events[0].payload, Payload(Datagram(90, {Field("answer", 250), Le32(10)})));
  EXPECT_EQ(events[1].payload, Payload(Datagram(90, {Field("answer", 250), Le32(20)})));
}

}  // namespace
}  // namespace xvc::debuglink
