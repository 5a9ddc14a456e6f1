// The virtual telephone's window against the real driver loaded by name, over UDP on loopback:
// buttons pressed as a person presses them, the driver's state read as the host reads it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <chrono>
#include <functional>
#include <thread>

#include "core/card_driver.h"
#include "line_client.h"
#include "platform/module_loader.h"
#include "platform/profile.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "tools/wicket/wicket_window.h"

namespace {

using xvc::test::ScopedEnv;
using xvc::test::TempDir;

// Runs the event loop until the condition holds (a generous limit, no timing asserted).
bool Eventually(const std::function<bool()>& condition) {
  // Qt delivers socket activity to the window only while events are processed, so each round pumps
  // the loop before it looks. 2000 rounds of 5 ms allow at least 10 seconds before giving up.
  for (int i = 0; i < 2000; ++i) {
    QApplication::processEvents();
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One more look covers a change that came during the last sleep.
  return condition();
}

TEST(WicketWindowTest, CallKeysAndTheDriversHangUpShowInTheWindow) {
  TempDir home;
  ScopedEnv homeEnv("XVC_HOME", home.Dir().c_str());
  // No display on a test machine, and Qt wants a private runtime folder (mkdtemp gives 0700).
  TempDir runtime;
  ScopedEnv runtimeEnv("XDG_RUNTIME_DIR", runtime.Dir().c_str());
  // Qt chooses its platform plugin when the QApplication is constructed, so the variables have to
  // be in place before that.
  ScopedEnv platformEnv("QT_QPA_PLATFORM", "offscreen");
  // The same port goes into the profile for the driver and into the PhoneLink below; the two must
  // agree or no datagram arrives.
  const int port = xvc::test::FreeUdpPort();
  ASSERT_TRUE(xvc::WriteProfileString(home.File("CTI.ini"), "声卡驱动", "虚拟电话UDP端口", std::to_string(port)));
  ASSERT_TRUE(xvc::WriteProfileString(home.File("CTI.ini"), "声卡驱动", "使用空设备", "1"));
  xvc::ModuleHandle module = xvc::LoadModule("Gavotte");
  ASSERT_NE(module, nullptr);
  auto initCard = reinterpret_cast<InitCardFn>(xvc::FindExport(module, "InitCard"));
  auto info = reinterpret_cast<GetChnInfoFn>(xvc::FindExport(module, "GetChnInfo"));
  auto act = reinterpret_cast<ActChnFn>(xvc::FindExport(module, "ActChn"));
  ASSERT_TRUE(initCard && info && act);
  int32_t g[6];
  ASSERT_EQ(initCard(1, &g[0], &g[1], &g[2], &g[3], &g[4], &g[5]), 1);
  char buffer[60] = {};

  int argc = 1;
  char name[] = "wicket_window_tests";
  // QApplication keeps references to argc and argv, so both are locals declared before it and
  // outlive it.
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  wicket::PhoneLink link("127.0.0.1", uint16_t(port));
  ASSERT_TRUE(link.Open());
  wicket::WicketWindow window(link, 8201);
  // Widgets are found by the object names the window's constructor sets; a renamed one makes
  // findChild return null.
  window.findChild<QLineEdit*>("called")->setText("555");
  auto* state = window.findChild<QLabel*>("state");
  auto* log = window.findChild<QPlainTextEdit*>("log");

  // click() runs the slot at once, but the label changes only when the driver's answer to the call
  // is read, hence the wait.
  window.findChild<QPushButton*>("call")->click();
  ASSERT_TRUE(Eventually([&] { return state->text() == QStringLiteral("通话中"); })) << log->toPlainText().toStdString();
  EXPECT_EQ(info(0, 1, card::kInfoNewCall, buffer), 1);
  info(0, 1, card::kInfoCalled, buffer);
  EXPECT_STREQ(buffer, "555");
  info(0, 1, card::kInfoCaller, buffer);
  EXPECT_STREQ(buffer, "8201");

  window.findChild<QPushButton*>("key#")->click();
  ASSERT_TRUE(Eventually([&] { return info(0, 1, card::kInfoKey, buffer) == 1; }));
  EXPECT_EQ(buffer[0], '#');

  ASSERT_EQ(act(0, 1, card::kCmdHangUp, nullptr), 1);
  ASSERT_TRUE(Eventually([&] { return state->text() == QStringLiteral("空闲"); }));
  // ReadDriver logs the line before it changes the label, so it is already there once the label
  // reads idle.
  EXPECT_TRUE(log->toPlainText().contains(QStringLiteral("通话结束")));

  window.findChild<QPushButton*>("call")->click();
  ASSERT_TRUE(Eventually([&] { return info(0, 1, card::kInfoNewCall, buffer) == 1; }));
  window.findChild<QPushButton*>("hangup")->click();
  // The hang-up button sets the label to idle without waiting for an answer, so the label would
  // prove nothing here; the driver itself is asked whether the call has ended.
  ASSERT_TRUE(Eventually([&] { return info(0, 1, card::kInfoInCall, buffer) == 0; }));
}

}  // namespace
