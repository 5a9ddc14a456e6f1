// The debug list window in a process with a QApplication on the offscreen platform, driven
// through the library's two exports as the core and the host call them. The window is one per
// process, so each test starts by emptying its list; the test that needs the window not to
// exist yet comes first (CTest runs every case in a process of its own anyway).
#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QKeyEvent>
#include <QListWidget>
#include <QScrollBar>
#include <QThread>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "debugwindow/lantern.h"
#include "offscreen_app.h"
#include "test_support.h"

namespace {

class LanternTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    s_app = xvc::test::NewOffscreenApplication("lantern_gui_tests");
  }
  // The window lives as long as the process does in a host; here it goes before the
  // application it belongs to, and the next application gets a new one.
  static void TearDownTestSuite() {
    for (QWidget* window : Windows()) delete window;
    delete s_app;
    s_app = nullptr;
  }

  static std::vector<QWidget*> Windows() {
    std::vector<QWidget*> found;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (widget->objectName() == "lanternWindow") found.push_back(widget);
    }
    return found;
  }
  static QWidget* Window() {
    auto windows = Windows();
    return windows.size() == 1 ? windows.front() : nullptr;
  }
  static QListWidget* Lines() {
    QWidget* window = Window();
    return window != nullptr ? window->findChild<QListWidget*>("lanternLines") : nullptr;
  }
  // Shows the window and empties its list, so a test sees only its own lines.
  static QListWidget* FreshWindow() {
    EXPECT_EQ(CreateShow(), 1);
    QListWidget* lines = Lines();
    if (lines != nullptr) lines->clear();
    return lines;
  }
  static std::vector<std::string> Texts(QListWidget* lines) {
    std::vector<std::string> texts;
    for (int row = 0; row < lines->count(); ++row) texts.push_back(lines->item(row)->text().toStdString());
    return texts;
  }
  static int HorizontalExtent(QListWidget* lines) {
    lines->doItemsLayout();
    return lines->horizontalScrollBar()->maximum();
  }

  static inline QApplication* s_app = nullptr;
};

TEST_F(LanternTest, LineAddedBeforeTheWindowExistsIsLost) {
  if (!Windows().empty()) GTEST_SKIP() << "another test of this process created the window first";
  AddCTIData("before the window");
  EXPECT_TRUE(Windows().empty());  // adding a line does not create the window
  ASSERT_EQ(CreateShow(), 1);
  QListWidget* lines = Lines();
  ASSERT_NE(lines, nullptr);
  EXPECT_EQ(lines->count(), 0);
  AddCTIData("after the window");
  EXPECT_EQ(Texts(lines), std::vector<std::string>{"after the window"});
}

TEST_F(LanternTest, NewestLineIsOnTop) {
  QListWidget* lines = FreshWindow();
  ASSERT_NE(lines, nullptr);
  AddCTIData("A");
  AddCTIData("B");
  AddCTIData("C");
  AddCTIData("初始化卡成功");
  EXPECT_EQ(Texts(lines), (std::vector<std::string>{"初始化卡成功", "C", "B", "A"}));
}

TEST_F(LanternTest, FirstCreateShowPlacesTheWindowTopLeftAndTheSecondShowsTheSameOne) {
  ASSERT_EQ(CreateShow(), 1);
  QWidget* first = Window();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->windowTitle(), QString::fromUtf8("调试窗口"));
  EXPECT_TRUE(first->isVisible());
  first->hide();
  first->move(40, 30);  // the operator moved it; showing it again keeps it there

  EXPECT_EQ(CreateShow(), 1);
  EXPECT_EQ(Windows().size(), 1u);
  EXPECT_EQ(Window(), first);
  EXPECT_TRUE(first->isVisible());
  EXPECT_EQ(first->pos(), QPoint(40, 30));
  first->move(0, 0);
}

TEST_F(LanternTest, NewWindowStandsAtTheTopLeftCorner) {
  if (!Windows().empty()) GTEST_SKIP() << "another test of this process created the window first";
  ASSERT_EQ(CreateShow(), 1);
  ASSERT_NE(Window(), nullptr);
  EXPECT_EQ(Window()->pos(), QPoint(0, 0));
  EXPECT_GT(Window()->width(), 0);
  EXPECT_GT(Window()->height(), 0);
}

TEST_F(LanternTest, HorizontalExtentFollowsTheWidestLine) {
  QListWidget* lines = FreshWindow();
  ASSERT_NE(lines, nullptr);
  AddCTIData("short");
  EXPECT_EQ(HorizontalExtent(lines), 0);  // fits in the window: nothing to scroll

  const std::string wide(150, 'W');
  const std::string wider(300, 'W');
  AddCTIData(wide.c_str());
  const int wideExtent = HorizontalExtent(lines);
  EXPECT_GT(wideExtent, 0);
  AddCTIData(wider.c_str());
  const int widerExtent = HorizontalExtent(lines);
  EXPECT_GT(widerExtent, wideExtent);

  delete lines->takeItem(0);  // the wider line: the extent shrinks to the widest remaining one
  EXPECT_EQ(HorizontalExtent(lines), wideExtent);
  delete lines->takeItem(0);
  EXPECT_EQ(HorizontalExtent(lines), 0);
  EXPECT_EQ(Texts(lines), std::vector<std::string>{"short"});
}

struct CloseWay {
  const char* name;
  std::function<void(QWidget* window, QListWidget* lines)> close;
};

void PressKey(QWidget* target, int key) {
  // Sent to the list, which has the focus in use; the key travels up to the window.
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
  QApplication::sendEvent(target, &press);
}

TEST_F(LanternTest, ClosingHidesTheWindowAndTheNextCreateShowShowsTheSameLines) {
  const std::vector<CloseWay> ways = {
      {"close button", [](QWidget* window, QListWidget*) { window->close(); }},
      {"Esc", [](QWidget*, QListWidget* lines) { PressKey(lines, Qt::Key_Escape); }},
      {"Enter", [](QWidget*, QListWidget* lines) { PressKey(lines, Qt::Key_Return); }},
  };
  for (const CloseWay& way : ways) {
    SCOPED_TRACE(way.name);
    QListWidget* lines = FreshWindow();
    ASSERT_NE(lines, nullptr);
    QWidget* window = Window();
    AddCTIData("one");
    AddCTIData("two");

    way.close(window, lines);
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(Windows().size(), 1u);  // hidden, not destroyed

    AddCTIData("while hidden");
    EXPECT_EQ(CreateShow(), 1);
    EXPECT_EQ(Window(), window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(Texts(lines), (std::vector<std::string>{"while hidden", "two", "one"}));
  }
}

TEST_F(LanternTest, LineFromAWorkerThreadIsInsertedOnTheGuiThreadBeforeTheCallReturns) {
  QListWidget* lines = FreshWindow();
  ASSERT_NE(lines, nullptr);
  std::atomic<bool> inserted{false};
  std::atomic<bool> insertedOnGuiThread{false};
  std::atomic<bool> insertedWhenReturned{false};
  auto connection = QObject::connect(lines->model(), &QAbstractItemModel::rowsInserted, [&] {
    insertedOnGuiThread = QThread::currentThread() == s_app->thread();
    inserted = true;
  });

  std::thread worker([&] {
    AddCTIData("来自调度线程");
    insertedWhenReturned = inserted.load();
    // exit, not quit: quit first closes every window, and the window must stay as it is.
    QMetaObject::invokeMethod(s_app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
  });
  QApplication::exec();
  worker.join();
  QObject::disconnect(connection);

  EXPECT_TRUE(insertedWhenReturned);
  EXPECT_TRUE(insertedOnGuiThread);
  EXPECT_EQ(Texts(lines), std::vector<std::string>{"来自调度线程"});
}

TEST_F(LanternTest, CreateShowFromAWorkerThreadShowsTheWindowOnTheGuiThread) {
  if (QWidget* existing = Window()) existing->hide();
  std::atomic<int> result{-1};
  std::thread worker([&] {
    result = CreateShow();
    // exit, not quit: quit first closes every window, and the window must stay as it is.
    QMetaObject::invokeMethod(s_app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
  });
  QApplication::exec();
  worker.join();

  EXPECT_EQ(result, 1);
  QWidget* window = Window();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->thread(), s_app->thread());
}

// A worker posts a line while the application ends: no event loop runs any more, and the
// call must come back (the line going to standard output) instead of waiting for ever.
TEST_F(LanternTest, LinePostedWhenNoEventLoopRunsDoesNotHangItsThread) {
  ASSERT_NE(FreshWindow(), nullptr);
  testing::internal::CaptureStdout();
  auto posted = std::async(std::launch::async, [] { AddCTIData("应用程序结束时的一行"); });
  const bool returned = posted.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Whatever happened, the worker is released before the test goes on.
  while (posted.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
    QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  const std::string said = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(returned) << "the worker still waited for the GUI thread after five seconds";
  EXPECT_NE(said.find("应用程序结束时的一行"), std::string::npos) << said;
}

// Runs the probe and returns what it printed on standard output; `status` gets its exit code.
std::string RunProbe(const std::string& mode, int* status) {
  const std::string command = std::string(LANTERN_HEADLESS_PROBE) + " " + mode;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string out;
  char buffer[256];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int raw = pclose(pipe);
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

TEST(LanternHeadlessTest, WithoutAQApplicationLinesGoToStandardOutput) {
  for (const char* mode : {"none", "core"}) {
    SCOPED_TRACE(mode);
    int status = -1;
    const std::string out = RunProbe(mode, &status);
    EXPECT_EQ(status, 0) << "CreateShow must refuse without a QApplication";
    EXPECT_EQ(out, "初始化卡成功\n连接池 1 连接成功\n\nlast\n");
  }
}

// An observer (a flow-test runner) takes the lines, from any thread, in place of standard
// output; once it is gone they go to standard output again.
TEST(LanternHeadlessTest, AnObserverTakesTheLinesUntilItIsTurnedOff) {
  int status = -1;
  const std::string out = RunProbe("observed", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "heard 初始化卡成功|连接池 1 连接成功||last|\nafter\n");
}

}  // namespace
