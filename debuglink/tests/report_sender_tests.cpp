// The report queue on its own: a real sender thread, whose sends are written to a log in the
// order they happen, and a clock whose pauses are logged on the same thread and can be held,
// so a test decides when the sender may go on.
#include "debuglink/report_sender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link_fixtures.h"

namespace xvc::debuglink {
namespace {

// A datagram that says which report it belongs to: "(%#@*" then the type and a tag.
Bytes Tagged(DatagramType type, const std::string& tag) {
  Bytes out(kHeaderSize + tag.size());
  std::copy(std::begin(kMark), std::end(kMark), out.begin());
  out[5] = type;
  std::copy(tag.begin(), tag.end(), out.begin() + kHeaderSize);
  return out;
}

std::string TagOf(const Bytes& datagram) { return std::string(datagram.begin() + 6, datagram.end()); }

Report OneDatagram(DatagramType kind, const std::string& function, const std::string& tag, uint32_t pauseMs) {
  return Report{kind, function, {{Tagged(kind, tag), pauseMs}}};
}

class ReportSenderTest : public ::testing::Test {
protected:
  void SetUp() override {
    clock.onSleep = [this](uint32_t ms) {
      std::unique_lock lock(m_lock);
      m_log.push_back("sleep " + std::to_string(ms));
      if (std::this_thread::get_id() == m_poster) {
        m_pausedOnPoster = true;  // holding the poster would hold the test itself
        return;
      }
      ++m_sleeping;
      m_changed.notify_all();
      // Held at most for the arrival limit, so a poster that waits for the sender shows as a
      // failure instead of a hang.
      m_changed.wait_for(lock, std::chrono::milliseconds(test::kArrivalLimitMs), [this] { return !m_held; });
      --m_sleeping;
    };
  }
  void TearDown() override {
    Release();
    sender.Stop();
  }

  void Sent(const Bytes& datagram) {
    std::lock_guard lock(m_lock);
    m_log.push_back(TagOf(datagram));
  }
  // From now on the sender stops in its next pause until Release.
  void Hold() {
    std::lock_guard lock(m_lock);
    m_held = true;
  }
  void Release() {
    std::lock_guard lock(m_lock);
    m_held = false;
    m_changed.notify_all();
  }
  // Waits until the sender stands in a held pause; false when it did not within the arrival
  // limit.
  bool WaitUntilHeld() {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(test::kArrivalLimitMs),
                              [this] { return m_sleeping > 0; });
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(m_lock);
    return m_log;
  }
  bool PausedOnPoster() {
    std::lock_guard lock(m_lock);
    return m_pausedOnPoster;
  }

  test::PacingClock clock;
  test::ClockInstalled installed{&clock};
  ReportSender sender{[this](const Bytes& datagram) { Sent(datagram); }};

private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::string> m_log;
  bool m_held = false;
  int m_sleeping = 0;
  bool m_pausedOnPoster = false;
  const std::thread::id m_poster = std::this_thread::get_id();
};

using Lines = std::vector<std::string>;

TEST_F(ReportSenderTest, SendsInOrderWithEveryPause) {
  ASSERT_TRUE(sender.Post(Report{kIntValues, "f", {{Tagged(kIntValues, "i1"), 200}, {Tagged(kIntValues, "i2"), 200}}}));
  ASSERT_TRUE(sender.Post(Report{kFloatValues, "f", {{Tagged(kFloatValues, "f1"), 0}, {Tagged(kExactFloatValues, "x1"), 200}}}));
  ASSERT_TRUE(sender.Post(OneDatagram(kPosition, "", "p", 50)));
  EXPECT_TRUE(sender.Post(Report{kTextValues, "f", {}})) << "an empty report is nothing to send";
  sender.Flush();
  EXPECT_EQ(Log(), (Lines{"i1", "sleep 200", "i2", "sleep 200", "f1", "x1", "sleep 200", "p", "sleep 50"}));
  EXPECT_FALSE(PausedOnPoster());
}

// Held in its first pause, the sender sends nothing more while the poster goes on posting: of
// the reports of one kind and function only the latest goes out, where the first of them stood.
TEST_F(ReportSenderTest, ANewerReportReplacesTheOneThatWaits) {
  Hold();
  ASSERT_TRUE(sender.Post(OneDatagram(kPosition, "", "p0", 50)));
  ASSERT_TRUE(WaitUntilHeld());
  for (int i = 1; i <= 30; ++i) {
    ASSERT_TRUE(sender.Post(OneDatagram(kPosition, "", "p" + std::to_string(i), 50)));
    ASSERT_TRUE(sender.Post(OneDatagram(kIntValues, "f", "f" + std::to_string(i), 200)));
    ASSERT_TRUE(sender.Post(OneDatagram(kIntValues, "g", "g" + std::to_string(i), 200)));
    ASSERT_TRUE(sender.Post(OneDatagram(kFloatValues, "f", "ff" + std::to_string(i), 200)));
  }
  EXPECT_EQ(Log(), (Lines{"p0", "sleep 50"})) << "posting waited for nothing";
  EXPECT_EQ(sender.Replaced(), 4u * 29u);
  Release();
  sender.Flush();
  EXPECT_EQ(Log(), (Lines{"p0", "sleep 50", "p30", "sleep 50", "f30", "sleep 200", "g30", "sleep 200",
                        "ff30", "sleep 200"}));
  EXPECT_FALSE(PausedOnPoster());
}

// A report the sender has begun is not changed; the next one of its kind queues behind it.
TEST_F(ReportSenderTest, AReportOnItsWayIsNotReplaced) {
  Hold();
  ASSERT_TRUE(sender.Post(Report{kIntValues, "f", {{Tagged(kIntValues, "a1"), 200}, {Tagged(kIntValues, "a2"), 200}}}));
  ASSERT_TRUE(WaitUntilHeld());
  ASSERT_TRUE(sender.Post(OneDatagram(kIntValues, "f", "b", 200)));
  ASSERT_TRUE(sender.Post(OneDatagram(kIntValues, "f", "c", 200)));
  Release();
  sender.Flush();
  EXPECT_EQ(Log(), (Lines{"a1", "sleep 200", "a2", "sleep 200", "c", "sleep 200"}));
}

// A pause after the last report goes with it: while it waits, while it is on its way, or, once
// it is sent, alone before whatever comes next. Pauses in a row add up while they wait.
TEST_F(ReportSenderTest, PausesFollowTheLastReport) {
  // Waiting: the sender is held in the pause of another report.
  Hold();
  ASSERT_TRUE(sender.Post(OneDatagram(kPosition, "", "p", 5)));
  ASSERT_TRUE(WaitUntilHeld());
  ASSERT_TRUE(sender.Post(OneDatagram(kIntValues, "f", "a", 10)));
  sender.PauseAfterLast(50);
  sender.PauseAfterLast(30);
  sender.PauseAfterLast(0);
  ASSERT_TRUE(sender.Post(OneDatagram(kIntValues, "g", "b", 10)));
  Release();
  sender.Flush();
  EXPECT_EQ(Log(), (Lines{"p", "sleep 5", "a", "sleep 10", "sleep 80", "b", "sleep 10"}));

  // On its way: held in its own pause.
  Hold();
  ASSERT_TRUE(sender.Post(OneDatagram(kIntValues, "f", "c", 10)));
  ASSERT_TRUE(WaitUntilHeld());
  sender.PauseAfterLast(50);
  sender.PauseAfterLast(30);
  ASSERT_TRUE(sender.Post(OneDatagram(kIntValues, "g", "d", 10)));
  Release();
  sender.Flush();
  Lines log = Log();
  EXPECT_EQ(Lines(log.begin() + 7, log.end()), (Lines{"c", "sleep 10", "sleep 80", "d", "sleep 10"}));

  // Sent to its end: the pause goes alone, and what is added while it is taken follows it.
  ASSERT_TRUE(sender.Post(OneDatagram(kIntValues, "f", "e", 10)));
  sender.Flush();
  Hold();
  sender.PauseAfterLast(40);
  ASSERT_TRUE(WaitUntilHeld());
  sender.PauseAfterLast(2);
  ASSERT_TRUE(sender.Post(OneDatagram(kIntValues, "f", "g", 10)));
  Release();
  sender.Flush();
  log = Log();
  EXPECT_EQ(Lines(log.begin() + 12, log.end()), (Lines{"e", "sleep 10", "sleep 40", "sleep 2", "g", "sleep 10"}));
  EXPECT_FALSE(PausedOnPoster());
}

// Replacing a report drops the pauses that followed it; those posted after the new one follow it.
TEST_F(ReportSenderTest, AReplacedReportTakesItsOwnPauses) {
  Hold();
  ASSERT_TRUE(sender.Post(OneDatagram(kPosition, "", "p", 50)));
  ASSERT_TRUE(WaitUntilHeld());
  ASSERT_TRUE(sender.Post(OneDatagram(kIntValues, "f", "old", 200)));
  sender.PauseAfterLast(50);
  ASSERT_TRUE(sender.Post(OneDatagram(kIntValues, "f", "new", 200)));
  sender.PauseAfterLast(7);
  Release();
  sender.Flush();
  EXPECT_EQ(Log(), (Lines{"p", "sleep 50", "new", "sleep 200", "sleep 7"}));
}

TEST_F(ReportSenderTest, TheQueueIsBounded) {
  Hold();
  ASSERT_TRUE(sender.Post(OneDatagram(kIntValues, "first", "first", 1)));
  ASSERT_TRUE(WaitUntilHeld());
  size_t refused = 0;
  for (size_t i = 0; i < ReportSender::kCapacity + 10; ++i)
    if (!sender.Post(OneDatagram(kIntValues, "f" + std::to_string(i), "x", 0))) ++refused;
  EXPECT_EQ(refused, 10u);
  EXPECT_EQ(sender.Dropped(), 10u);
  // A report that replaces one that waits still gets in.
  EXPECT_TRUE(sender.Post(OneDatagram(kIntValues, "f0", "y", 0)));
  Release();
  sender.Flush();
  const Lines log = Log();
  EXPECT_EQ(log.size(), 2 + ReportSender::kCapacity);
  EXPECT_EQ(log[2], "y");
}

// Stopping sends every report that waits, with its pauses, and refuses reports from then on.
TEST_F(ReportSenderTest, StoppingSendsWhatWaits) {
  Hold();
  ASSERT_TRUE(sender.Post(OneDatagram(kPosition, "", "p", 50)));
  ASSERT_TRUE(WaitUntilHeld());
  ASSERT_TRUE(sender.Post(OneDatagram(kIntValues, "f", "i", 200)));
  ASSERT_TRUE(sender.Post(OneDatagram(kTextValues, "f", "t", 100)));
  std::thread stopper([&] { sender.Stop(); });
  // Once a report is refused, the stop has begun; the sender is still held.
  int accepted = 0;
  while (sender.Post(OneDatagram(kFloatValues, "probe" + std::to_string(accepted), "probe", 0))) ++accepted;
  Release();
  stopper.join();
  Lines expected = {"p", "sleep 50", "i", "sleep 200", "t", "sleep 100"};
  for (int i = 0; i < accepted; ++i) expected.push_back("probe");
  EXPECT_EQ(Log(), expected);
  // Stopped for good: nothing more is taken, and flushing has nothing to wait for.
  EXPECT_FALSE(sender.Post(OneDatagram(kPosition, "", "again", 0)));
  sender.PauseAfterLast(10);
  sender.Flush();
  EXPECT_EQ(Log(), expected);
}

}  // namespace
}  // namespace xvc::debuglink
