// msgbox in a process with a QApplication: the box appears on the GUI thread, modal, and the
// caller waits until it is closed. A timer on the GUI thread finds the box among the top-level
// widgets, notes what it shows and presses OK, as a person testing a script would.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "platform/encoding.h"
#include "platform/module_loader.h"
#include "offscreen_app.h"
#include "test_support.h"
#include "value/param_list.h"

namespace {

struct SeenBox {
  bool found = false;
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  qsizetype buttons = 0;
  bool callerWaiting = false;  // the msgbox call had not returned while the box was up
};

class MsgBoxGuiTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    s_app = xvc::test::NewOffscreenApplication("msgbox_gui_tests");
  }
  static void TearDownTestSuite() {
    delete s_app;
  }

  static ScriptModuleFunc MsgBox() {
    void* module = xvc::LoadModule("Dovetail");
    return reinterpret_cast<ScriptModuleFunc>(xvc::FindExport(module, "msgbox"));
  }

  // Looks for the box on every turn of the GUI thread's event loop, including the box's own
  // modal loop. Gives up (and ends the program, since a blocked caller cannot be released)
  // only after thousands of turns without a box.
  static void CloseBoxWhenShown(SeenBox& seen, std::function<bool()> callerWaiting) {
    auto* timer = new QTimer(s_app);
    auto polls = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, [timer, polls, &seen, callerWaiting] {
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box == nullptr || !box->isVisible()) continue;
        seen = {true, box->windowTitle(), box->text(), box->icon(), box->buttons().size(),
                callerWaiting()};
        timer->stop();
        timer->deleteLater();
        if (QAbstractButton* ok = box->button(QMessageBox::Ok)) ok->click();
        else box->reject();
        return;
      }
      if (++*polls > 5000) {
        ADD_FAILURE() << "no message box appeared";
        std::abort();
      }
    });
    timer->start(10);
  }

  static inline QApplication* s_app = nullptr;
};

TEST_F(MsgBoxGuiTest, CallFromAWorkerThreadWaitsForTheBoxOnTheGuiThread) {
  ScriptModuleFunc msgbox = MsgBox();
  ASSERT_NE(msgbox, nullptr);
  CScriptVar arg, result;
  arg = xvc::Utf8ToGbk("通话结束 2.5");
  result = "old";
  std::atomic<bool> returned{false};
  SeenBox seen;
  CloseBoxWhenShown(seen, [&returned] { return !returned.load(); });

  std::thread worker([&] {
    CParamList params{{&arg}};
    msgbox(&params, &result);
    returned = true;
    QMetaObject::invokeMethod(s_app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
  });
  QApplication::exec();
  worker.join();

  EXPECT_TRUE(seen.found);
  EXPECT_EQ(seen.title, QString::fromUtf8("脚本调试"));
  EXPECT_EQ(seen.text, QString::fromUtf8("通话结束 2.5"));
  EXPECT_EQ(seen.icon, QMessageBox::Information);
  EXPECT_EQ(seen.buttons, 1);
  EXPECT_TRUE(seen.callerWaiting);
  EXPECT_EQ(result.type, kVarInt);
  EXPECT_EQ(result.intValue, 0);
}

TEST_F(MsgBoxGuiTest, CallOnTheGuiThreadShowsTheBoxDirectly) {
  ScriptModuleFunc msgbox = MsgBox();
  ASSERT_NE(msgbox, nullptr);
  CScriptVar arg, result;
  arg = 2.5f;
  result = "old";
  bool returned = false;
  SeenBox seen;
  CloseBoxWhenShown(seen, [&returned] { return !returned; });

  CParamList params{{&arg}};
  msgbox(&params, &result);
  returned = true;

  EXPECT_TRUE(seen.found);
  EXPECT_EQ(seen.title, QString::fromUtf8("脚本调试"));
  EXPECT_EQ(seen.text, QString("2.50"));
  EXPECT_TRUE(seen.callerWaiting);
  EXPECT_EQ(result.type, kVarInt);
  EXPECT_EQ(result.intValue, 0);
}

}  // namespace
