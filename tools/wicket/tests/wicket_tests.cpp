// The virtual telephone's command-line mode run as its own process against the real sound-card
// driver loaded by name in the test, over UDP on loopback with a free port. What the phone did
// is read back from the driver as the host reads it: 503, 502, 506, 507, 508.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "child_process.h"
#include "card_driver_module.h"
#include "line_client.h"
#include "platform/module_loader.h"
#include "platform/profile.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace {

using xvc::test::ChildProcess;
using xvc::test::ScopedEnv;
using xvc::test::TempDir;

using Driver = xvc::test::CardDriver;

// The static loads the driver once, and all tests in the process share it; SetUp and TearDown open
// and close the card around each one.
const Driver& TheDriver() {
  static const Driver driver = xvc::test::LoadCardDriver("Gavotte");
  return driver;
}

int DriverPort() { return xvc::test::SoundDriverPort(); }

class WicketTest : public ::testing::Test {
protected:
  // CTI.ini is written before InitCard, so the settings are in place when the driver starts. The
  // environment already points to the temporary directory, because the fixture's members are built
  // before SetUp runs.
  void SetUp() override {
    ASSERT_TRUE(d.InitCard && d.GetChnInfo && d.ActChn && d.CloseCard) << "Gavotte was not found";
    const std::string ini = m_home.File("CTI.ini");
    ASSERT_TRUE(xvc::WriteProfileString(ini, "声卡驱动", "虚拟电话UDP端口", std::to_string(DriverPort())));
    ASSERT_TRUE(xvc::WriteProfileString(ini, "声卡驱动", "使用空设备", "1"));
    int32_t g[6];
    ASSERT_EQ(d.InitCard(1, &g[0], &g[1], &g[2], &g[3], &g[4], &g[5]), 1);
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped at its first assertion, so the function may not have
    // been found.
    if (d.CloseCard) d.CloseCard();
  }

  // The test's own arguments come last, and Wicket keeps the last value of a repeated option, so a
  // test can replace the number 8101. The 20 ms key gap replaces the default 300 to keep the tests
  // short.
  ChildProcess Phone(std::vector<std::string> args) {
    std::vector<std::string> all{"--port", std::to_string(DriverPort()), "--number", "8101", "--key-gap", "20"};
    all.insert(all.end(), args.begin(), args.end());
    return ChildProcess(std::string(XVC_BIN_DIR) + "/Wicket", all, {});
  }

  const Driver& d = TheDriver();
  TempDir m_home;
  // Declared after m_home because it uses that directory's path, and destroyed before it.
  ScopedEnv m_homeEnv{"XVC_HOME", m_home.Dir().c_str()};
};

TEST_F(WicketTest, ACallWithKeysAndAHangUpReachTheDriver) {
  ChildProcess phone = Phone({"--run"});
  phone.Send("call 100");
  // The call names no FROM, so the phone fills in its own number, 8101. Waiting for the printed
  // answer also makes sure the driver has handled the call before it is questioned.
  ASSERT_TRUE(phone.WaitFor("call 100 8101: 1")) << phone.Output();
  std::string text;
  EXPECT_EQ(d.Info(card::kInfoNewCall), 1);
  d.Info(card::kInfoCalled, &text);
  EXPECT_EQ(text, "100");
  d.Info(card::kInfoCaller, &text);
  EXPECT_EQ(text, "8101");

  phone.Send("keys 5");
  ASSERT_TRUE(phone.WaitFor("keys 5: 1")) << phone.Output();
  EXPECT_EQ(d.Info(card::kInfoKey, &text), 1);
  EXPECT_EQ(text.substr(0, 1), "5");

  phone.Send("hangup");
  ASSERT_TRUE(phone.WaitFor("hangup: 1")) << phone.Output();
  EXPECT_EQ(d.Info(card::kInfoInCall), 0);
  phone.Send("quit");
  // Exit code 0 after quit means that no request was refused or left unanswered.
  EXPECT_EQ(phone.Wait(10), 0) << phone.Output();
}

TEST_F(WicketTest, EveryKeyTravelsInItsOwnDatagram) {
  ChildProcess phone = Phone({"--run"});
  phone.Send("call 200 8102");
  ASSERT_TRUE(phone.WaitFor("call 200 8102: 1")) << phone.Output();
  phone.Send("keys 12#");
  // One result is printed for each datagram, so three keys give three ones. The # is an ordinary
  // key here; it starts a comment only at the beginning of a line.
  ASSERT_TRUE(phone.WaitFor("keys 12#: 1 1 1")) << phone.Output();
  std::string text;
  ASSERT_EQ(d.Info(card::kInfoKey, &text), 1);
  EXPECT_EQ(text.substr(0, 1), "1");
  phone.Send("quit");
  EXPECT_EQ(phone.Wait(10), 0);
}

// The phone gets no command while the hang-up arrives, so the message can appear only because the
// input loop also watches the socket.
TEST_F(WicketTest, TheDriverHangingUpIsShownAndThePhoneGoesOn) {
  ChildProcess phone = Phone({"--run"});
  phone.Send("call 300");
  ASSERT_TRUE(phone.WaitFor("call 300 8101: 1")) << phone.Output();
  ASSERT_EQ(d.ActChn(0, card::kChannelClass, card::kCmdHangUp, nullptr), 1);
  ASSERT_TRUE(phone.WaitFor("通话结束")) << phone.Output();
  EXPECT_EQ(d.Info(card::kInfoNewCall), 0);
  // A second call on the same process shows that the hang-up did not end the script.
  phone.Send("call 301");
  ASSERT_TRUE(phone.WaitFor("call 301 8101: 1")) << phone.Output();
  EXPECT_EQ(d.Info(card::kInfoNewCall), 1);
  phone.Send("quit");
  EXPECT_EQ(phone.Wait(10), 0);
}

// The first script covers a comment, a call, a key, a pause of 50 ms and a hang-up, and must end
// with 0.
TEST_F(WicketTest, AScriptFileRunsToItsEndAndARefusalGivesExitCodeOne) {
  const std::string good = m_home.Write("call.txt", "# a short call\ncall 400\nkeys 7\nwait 0.05\nhangup\n");
  ChildProcess first = Phone({"--script", good});
  EXPECT_EQ(first.Wait(20), 0) << first.Output();
  EXPECT_TRUE(first.WaitFor("hangup: 1", 1)) << first.Output();
  EXPECT_EQ(d.Info(card::kInfoInCall), 0);

  // A phone that never called cannot press keys.
  const std::string refused = m_home.Write("keys.txt", "keys 9\n");
  // The second --number overrides the one from Phone. Code 1 also proves that the driver replied,
  // since silence would give 2.
  ChildProcess second = Phone({"--number", "8199", "--script", refused});
  EXPECT_EQ(second.Wait(20), 1) << second.Output();
}

TEST_F(WicketTest, WithoutAPortItFindsTheDriversPortInCtiIni) {
  const std::string script = m_home.Write("call.txt", "call 500 8103\n");
  // Started directly because Phone would add --port. With no port given, Wicket looks in the
  // CTI.ini under XVC_HOME, and exit code 0 shows that the call was answered there.
  ChildProcess phone(std::string(XVC_BIN_DIR) + "/Wicket", {"--script", script}, {"XVC_HOME=" + m_home.Dir()});
  EXPECT_EQ(phone.Wait(20), 0) << phone.Output();
  std::string text;
  EXPECT_EQ(d.Info(card::kInfoNewCall), 1);
  d.Info(card::kInfoCaller, &text);
  EXPECT_EQ(text, "8103");
}

// An unknown word sends nothing to the driver, but it counts like a missing answer, hence exit
// code 2.
TEST_F(WicketTest, AnUnknownCommandIsReported) {
  const std::string bad = m_home.Write("bad.txt", "dial 100\n");
  ChildProcess phone = Phone({"--script", bad});
  EXPECT_EQ(phone.Wait(20), 2) << phone.Output();
  EXPECT_TRUE(phone.WaitFor("dial 100", 1));
}

}  // namespace
