// The runtime host's window with real widgets on the offscreen platform: its menus, toolbar,
// resource bar, channel list and tab strip, the load dialog and the about box, rows written
// from other threads, and the whole host on the simulated exchange: the card comes up, the
// rows fill, a call shows in its row and leaves it idle again.
//
// Waiting never has a time limit here: a test runs the GUI thread's event loop until what it
// waits for has happened (CTest's own timeout ends a test that hangs).
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDialogButtonBox>
#include <QEventLoop>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QThread>
#include <QToolBar>
#include <QTreeWidget>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "drivers/simulated/sim_exchange.h"
#include "host/channel_columns.h"
#include "host/channel_list.h"
#include "host/channel_tab_strip.h"
#include "host/host_runtime.h"
#include "host/main_window.h"
#include "host/resource_dock.h"
#include "platform/module_loader.h"
#include "widgets/about_box.h"
#include "free_ports.h"
#include "offscreen_app.h"
#include "test_support.h"

namespace {

using xvc::test::ScopedEnv;
using xvc::test::TempDir;

using xvc::test::FreePort;

// Runs the event loop until `done` holds, looking again each time `sender` emits `signal`.
// Everything the condition reads changes on this thread, inside the loop, so it cannot turn
// true unseen between the first look and the loop.
template <typename Sender, typename Signal, typename Condition>
void RunUntil(Sender* sender, Signal signal, Condition done) {
  QEventLoop loop;
  // The loop is the context object, so the lambda runs on this thread even if the signal is
  // emitted on another one.
  const auto connection = QObject::connect(sender, signal, &loop, [&] {
    if (done()) loop.quit();
  });
  // The first look comes after connecting and before exec: calling quit() on a loop that is not
  // running has no effect, so a condition that already holds must skip exec or the test would wait
  // for another signal.
  if (!done()) loop.exec();
  QObject::disconnect(connection);
}

// Runs `work` on a thread of its own while this (GUI) thread serves what it asks of it.
template <typename Work>
void RunOnOtherThread(Work work) {
  QEventLoop loop;
  std::thread other([&] {
    work();
    // The quit is posted to the loop's thread, not called from here. If the work ends before exec
    // has begun, the event stays queued and ends the loop as soon as it runs.
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });
  loop.exec();
  // Joining comes after the loop: a join in its place would block the GUI thread while the work
  // may be waiting for that same thread.
  other.join();
}

// One menu or toolbar entry as the tests compare it. The defaulted equality lets whole lists be
// compared at once, so a missing, extra or moved entry fails as well as a changed one.
struct MenuEntry {
  std::string text;
  int id;
  bool enabled;
  bool operator==(const MenuEntry&) const = default;
};

// GoogleTest finds this function by argument-dependent lookup and uses it to print entries when a
// comparison fails, so it has to stay in the namespace of MenuEntry.
void PrintTo(const MenuEntry& entry, std::ostream* out) {
  *out << "{" << entry.text << ", " << entry.id << ", " << (entry.enabled ? "enabled" : "disabled") << "}";
}

// The entries of a menu or toolbar; a separator shows as id 0.
std::vector<MenuEntry> Entries(const QList<QAction*>& actions) {
  std::vector<MenuEntry> entries;
  for (QAction* action : actions) {
    // A separator is entered as enabled whatever its action says, so the expected lists always
    // write a gap as {"", 0, true}.
    if (action->isSeparator()) entries.push_back({"", 0, true});
    else entries.push_back({action->text().toStdString(), action->data().toInt(), action->isEnabled()});
  }
  return entries;
}

// Finds a top-level menu by its full title, with the mnemonic such as "(&F)" included; null if
// there is none.
QMenu* Menu(MainWindow& window, const char* title) {
  for (QAction* action : window.menuBar()->actions()) {
    if (action->text() == QString::fromUtf8(title)) return action->menu();
  }
  return nullptr;
}

// Finds a menu command by the number stored in its action's data. It looks at the direct entries
// of the top-level menus, not into submenus, and gives null for an unknown number. Separators are
// skipped.
QAction* Command(MainWindow& window, int id) {
  for (QAction* top : window.menuBar()->actions()) {
    for (QAction* action : top->menu()->actions()) {
      if (!action->isSeparator() && action->data().toInt() == id) return action;
    }
  }
  return nullptr;
}

// Collects the texts of the warning boxes below `owner`, at any depth. Boxes are found by object
// name and not by visibility, so one that is hidden but not yet deleted still counts.
std::vector<std::string> WarningTexts(QObject& owner) {
  std::vector<std::string> texts;
  for (QMessageBox* box : owner.findChildren<QMessageBox*>("hostWarning")) texts.push_back(box->text().toStdString());
  return texts;
}

// Deletes the boxes at once instead of closing them, so that the next WarningTexts sees just the
// warnings raised after this call. findChildren returns a list of its own, which the deletions do
// not change.
void CloseWarnings(QObject& owner) {
  for (QMessageBox* box : owner.findChildren<QMessageBox*>("hostWarning")) delete box;
}

std::string Cell(const ChannelList& list, int row, int column) { return list.Text(row, column).toStdString(); }

// Gives the tests one shared application and each test its own home directory. Widgets cannot
// exist without a QApplication and a process can hold just one at a time, so it is made once for
// the suite; the directory and XVC_HOME are members and so are new for each test, which keeps one
// test's CTI.ini from reaching the next.
class BrannockWindowTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    s_app = xvc::test::NewOffscreenApplication("brannock_gui_tests");
  }
  static void TearDownTestSuite() {
    // The debug list window lives as long as the process in a host; here it goes before the
    // application it belongs to.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      // topLevelWidgets returns a copy of the list, so deleting a widget does not disturb the
      // walk.
      if (widget->objectName() == "lanternWindow") delete widget;
    }
    delete s_app;
    s_app = nullptr;
  }

  // Writes a CTI.ini for the simulated exchange with two outside lines and one inside line, and
  // with ports picked at the time of the call so that no fixed port has to be free. `extra` lands
  // after the network section, so it must open a section of its own if its keys belong elsewhere.
  // The tests call this before they build the window.
  void WriteIni(const std::string& extra) {
    home.Write("CTI.ini",
               "[板卡配置]\n驱动程序=SimExchange\n"
               "[模拟交换机]\n外线数=2\n内线数=1\n"
               "[CTI网络配置]\n服务器端口=" + std::to_string(FreePort(SOCK_STREAM)) +
                   "\n调试服务UDP端口=" + std::to_string(FreePort(SOCK_DGRAM)) +
                   "\n调试客户端UDP端口=" + std::to_string(FreePort(SOCK_DGRAM)) + "\n" + extra);
  }

  static QApplication* s_app;
  TempDir home;
  // Takes its value from `home`, so it must stay declared after it: members are built in order of
  // declaration and destroyed in reverse.
  ScopedEnv homeEnv{"XVC_HOME", home.Dir().c_str()};
};

QApplication* BrannockWindowTest::s_app = nullptr;

// Start is not called here: menus, toolbar and title are complete once the constructor returns.
TEST_F(BrannockWindowTest, TitleMenusAndToolbar) {
  MainWindow window("");
  EXPECT_EQ(window.windowTitle().toStdString(), "原创CTI中间件运行平台");

  std::vector<std::string> titles;
  for (QAction* action : window.menuBar()->actions()) titles.push_back(action->text().toStdString());
  EXPECT_EQ(titles, (std::vector<std::string>{"文件(&F)", "编辑(&E)", "查看(&V)", "帮助(&H)"}));

  struct Row {
    const char* menu;
    std::vector<MenuEntry> entries;
  };
  // The expected menus in order, with the command number of each entry and whether it is enabled.
  // The edit commands are there but disabled.
  const Row rows[] = {
      {"文件(&F)", {{"载入脚本", 32771, true}, {"", 0, true}, {"退出(&X)", 57665, true}}},
      {"编辑(&E)",
       {{"撤消", 57643, false}, {"", 0, true}, {"剪切", 57635, false}, {"复制", 57634, false},
        {"粘贴", 57637, false}}},
      {"查看(&V)",
       {{"工具栏(&T)", 59392, true}, {"状态栏(&S)", 59393, true}, {"", 0, true}, {"显示调试窗口", 32772, true}}},
      {"帮助(&H)", {{"关于 Brannock(&A)...", 57664, true}}},
  };
  for (const Row& row : rows) {
    // Names the menu in the message of a failed check, since the checks below are the same for
    // each row.
    SCOPED_TRACE(row.menu);
    QMenu* menu = Menu(window, row.menu);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(Entries(menu->actions()), row.entries);
  }

  // Cut, copy, paste, (gap), print, (gap), about: only about has a handler.
  auto* tools = window.findChild<QToolBar*>("mainToolBar");
  ASSERT_NE(tools, nullptr);
  std::vector<std::pair<int, bool>> buttons;
  for (const MenuEntry& entry : Entries(tools->actions())) buttons.emplace_back(entry.id, entry.enabled);
  EXPECT_EQ(buttons, (std::vector<std::pair<int, bool>>{
                         {57635, false}, {57634, false}, {57637, false}, {0, true}, {57607, false}, {0, true}, {57664, true}}));
  for (QAction* action : tools->actions()) {
    if (!action->isSeparator()) {
      EXPECT_FALSE(action->icon().isNull()) << action->text().toStdString();
    }
  }
  // The toolbar's edit buttons are the edit menu's commands.
  EXPECT_EQ(tools->actions().front(), Command(window, 57635));
}

TEST_F(BrannockWindowTest, ViewMenuShowsAndHidesTheBars) {
  MainWindow window("");
  // The bars are judged by isHidden, which reports a widget's own hidden state. isVisible would
  // also be false whenever the window itself is hidden.
  window.show();
  auto* tools = window.findChild<QToolBar*>("mainToolBar");
  QStatusBar* status = window.statusBar();
  ASSERT_NE(tools, nullptr);
  QAction* toolbarItem = Command(window, 59392);
  QAction* statusItem = Command(window, 59393);
  ASSERT_TRUE(toolbarItem->isCheckable() && toolbarItem->isChecked());
  ASSERT_TRUE(statusItem->isCheckable() && statusItem->isChecked());

  // trigger() acts like the operator's click: it flips the check mark and runs the handler before
  // it returns, so the result can be checked on the next line.
  toolbarItem->trigger();
  EXPECT_TRUE(tools->isHidden());
  EXPECT_FALSE(status->isHidden());
  statusItem->trigger();
  EXPECT_TRUE(status->isHidden());
  toolbarItem->trigger();
  EXPECT_FALSE(tools->isHidden());

  // Hiding the whole window leaves the bars as the operator set them.
  window.hide();
  window.show();
  // The two bars were left in different states, toolbar shown and status bar hidden, so a window
  // that simply showed or hid both would fail one of these checks.
  EXPECT_FALSE(tools->isHidden());
  EXPECT_TRUE(status->isHidden());
}

TEST_F(BrannockWindowTest, StatusBarAndResourceBar) {
  MainWindow window("");
  window.show();
  for (const char* indicator : {"CAP", "NUM", "SCRL"}) {
    // The labels are found by object names made of "indicator" and the text, for example
    // "indicatorCAP".
    auto* label = window.statusBar()->findChild<QLabel*>(QStringLiteral("indicator") + indicator);
    ASSERT_NE(label, nullptr) << indicator;
    EXPECT_EQ(label->text().toStdString(), indicator);
  }

  ResourceDock& dock = window.Resources();
  EXPECT_EQ(dock.windowTitle().toStdString(), "工具项");
  EXPECT_EQ(window.dockWidgetArea(&dock), Qt::LeftDockWidgetArea);
  // The width is settled by the window's layout, which starts from the tree's size hint; this is
  // why the window is shown first.
  EXPECT_EQ(dock.width(), ResourceDock::kDefaultWidth);
  ASSERT_EQ(dock.Pages()->count(), 1);
  EXPECT_EQ(dock.Pages()->tabText(0).toStdString(), "操作页");
  EXPECT_EQ(dock.Pages()->widget(0), dock.Tree());

  QTreeWidget* tree = dock.Tree();
  ASSERT_EQ(tree->topLevelItemCount(), 1);
  QTreeWidgetItem* root = tree->topLevelItem(0);
  EXPECT_EQ(root->text(0).toStdString(), "CTI核心服务");
  EXPECT_TRUE(root->isExpanded());
  std::vector<std::string> children;
  for (int i = 0; i < root->childCount(); ++i) {
    // Collected from top to bottom, so the comparison below checks the order of the items as well
    // as their texts.
    children.push_back(root->child(i)->text(0).toStdString());
    EXPECT_FALSE(root->child(i)->icon(0).isNull());
  }
  EXPECT_EQ(children, (std::vector<std::string>{"IVR资源状态", "座席卡资源状态", "传真资源状态"}));
}

TEST_F(BrannockWindowTest, ChannelColumnsAndLayout) {
  // The list is tested by itself, without a window or an engine around it.
  ChannelList list;
  QTableWidget* rows = list.Rows();
  ASSERT_EQ(rows->columnCount(), 8);
  const std::pair<const char*, int> columns[] = {{"通道号", 60},    {"通道类型", 80}, {"开始时间", 130},
                                                 {"时长", 80},      {"被叫号码", 100}, {"主叫号码", 100},
                                                 {"流程状态", 100}, {"户叫次数", 100}};
  for (int c = 0; c < 8; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(rows->horizontalHeaderItem(c)->text().toStdString(), columns[c].first);
    EXPECT_EQ(rows->columnWidth(c), columns[c].second);
  }
  EXPECT_TRUE(rows->horizontalHeader()->defaultAlignment() & Qt::AlignLeft);
  EXPECT_EQ(rows->selectionBehavior(), QAbstractItemView::SelectRows);
  EXPECT_TRUE(rows->showGrid());
  EXPECT_EQ(rows->rowCount(), 0);

  // Shown before it is resized, because Qt holds back the resize event of a hidden widget and the
  // layout would not follow yet.
  list.show();
  list.resize(600, 300);
  // The rows are 6 narrower and 22 shorter than the list: 600 by 300 gives 594 by 278. The strip
  // keeps a height of 20, so it starts at 300 - 20 = 280, which leaves a gap of 2 below the rows.
  EXPECT_EQ(rows->geometry(), QRect(0, 0, 594, 278));
  EXPECT_EQ(list.Tabs()->geometry(), QRect(2, 280, 594, 20));
  // However small the window gets, the strip keeps its height at the bottom.
  list.resize(30, 25);
  // The same sums at 30 by 25: 30 - 6 = 24 across, the strip's top at 25 - 20 = 5, and 25 - 22 = 3
  // left for the rows.
  EXPECT_EQ(list.Tabs()->geometry(), QRect(2, 5, 24, 20));
  EXPECT_EQ(rows->geometry(), QRect(0, 0, 24, 3));
}

TEST_F(BrannockWindowTest, TabStripItemsAndItsMenu) {
  ChannelList list;
  // The width matters further down: the strip needs free room to the right of its tabs for the
  // click beside them.
  list.resize(700, 300);
  list.show();
  ChannelTabStrip* tabs = list.Tabs();
  ASSERT_EQ(tabs->count(), 2);
  EXPECT_EQ(tabs->tabText(0).toStdString(), "中继通道状态");
  EXPECT_EQ(tabs->tabText(1).toStdString(), "座习通道状态");
  EXPECT_FALSE(tabs->tabIcon(0).isNull());
  EXPECT_FALSE(tabs->tabIcon(1).isNull());
  EXPECT_EQ(tabs->currentIndex(), 0);

  // Choosing a tab leaves the list as it is.
  list.InsertRow(0);
  list.SetText(0, kColumnState, "空闲");
  tabs->setCurrentIndex(1);
  EXPECT_EQ(list.Rows()->rowCount(), 1);
  EXPECT_EQ(Cell(list, 0, kColumnState), "空闲");

  // A right-click on the first tab offers all three commands.
  auto openMenu = [tabs](const QPoint& position) {
    QContextMenuEvent event(QContextMenuEvent::Mouse, position, tabs->mapToGlobal(position));
    // sendEvent delivers the event before it returns, so the menu it opens can be looked up
    // straight away.
    QCoreApplication::sendEvent(tabs, &event);
    QMenu* shown = nullptr;
    for (QMenu* menu : tabs->findChildren<QMenu*>("channelTabsMenu")) {
      // A closed menu may still be a child of the strip, so the visible one is taken.
      if (menu->isVisible()) shown = menu;
    }
    return shown;
  };
  auto item = [](QMenu* menu, const char* text) -> QAction* {
    for (QAction* action : menu->actions()) {
      if (action->text() == QString::fromUtf8(text)) return action;
    }
    return nullptr;
  };
  QMenu* menu = openMenu(tabs->tabRect(0).center());
  ASSERT_NE(menu, nullptr);
  ASSERT_EQ(menu->actions().size(), 3);
  EXPECT_TRUE(item(menu, "Insert Item")->isEnabled());
  EXPECT_TRUE(item(menu, "Delete Item")->isEnabled());
  EXPECT_TRUE(item(menu, "Rename")->isEnabled());
  // Inserting on a tab puts the new item at that tab's place: the new one becomes index 0 and the
  // trunk tab moves to 1, which is why the rename below clicks on tab 1.
  item(menu, "Insert Item")->trigger();
  menu->close();
  ASSERT_EQ(tabs->count(), 3);
  EXPECT_EQ(tabs->tabText(0).toStdString(), "New SS_WHITERECT Item");
  EXPECT_EQ(tabs->tabText(1).toStdString(), "中继通道状态");

  // Renaming is refused: the strip is not editable.
  menu = openMenu(tabs->tabRect(1).center());
  ASSERT_NE(menu, nullptr);
  item(menu, "Rename")->trigger();
  menu->close();
  EXPECT_EQ(WarningTexts(*tabs), (std::vector<std::string>{
                                     "EditLabel(...) failed.\nPossible errors:\n1. Item index out of range.\n"
                                     "2. Item not selected.\n3. CTCS_EDITLABELS style not specified."}));
  EXPECT_EQ(tabs->tabText(1).toStdString(), "中继通道状态");
  // Without this the refused rename would still be listed when the later checks ask for the
  // warnings.
  CloseWarnings(*tabs);

  // Beside the tabs only inserting is offered, and it appends.
  const QRect last = tabs->tabRect(tabs->count() - 1);
  // The click lands 10 pixels past the last tab; this makes sure the point is still inside the
  // strip.
  ASSERT_LT(last.right() + 10, tabs->width());
  menu = openMenu(QPoint(last.right() + 10, last.center().y()));
  ASSERT_NE(menu, nullptr);
  EXPECT_TRUE(item(menu, "Insert Item")->isEnabled());
  EXPECT_FALSE(item(menu, "Delete Item")->isEnabled());
  EXPECT_FALSE(item(menu, "Rename")->isEnabled());
  item(menu, "Insert Item")->trigger();
  menu->close();
  // Three tabs become four and the new one is last, at index 3.
  ASSERT_EQ(tabs->count(), 4);
  EXPECT_EQ(tabs->tabText(3).toStdString(), "New SS_WHITERECT Item");

  menu = openMenu(tabs->tabRect(0).center());
  ASSERT_NE(menu, nullptr);
  // Removes the item inserted first, so the trunk tab is back at index 0.
  item(menu, "Delete Item")->trigger();
  menu->close();
  ASSERT_EQ(tabs->count(), 3);
  EXPECT_EQ(tabs->tabText(0).toStdString(), "中继通道状态");
  EXPECT_TRUE(WarningTexts(*tabs).empty());

  // What the strip refuses, and why.
  EXPECT_FALSE(tabs->InsertItem(9, "x"));
  EXPECT_FALSE(tabs->DeleteItem(9));
  EXPECT_FALSE(tabs->SetItemLabel(0, ""));
  EXPECT_EQ(tabs->count(), 3);
  EXPECT_EQ(tabs->tabText(0).toStdString(), "中继通道状态");
  EXPECT_EQ(WarningTexts(*tabs),
            (std::vector<std::string>{"InsertItem(...) failed.\nPossible errors:\n1. Item index out of range.",
                                      "DeleteItem(...) failed.\nPossible errors:\n1. Item index out of range.",
                                      "Invalid label name"}));
  // A direct call with a valid index and a non-empty text does change the label, although the
  // menu's Rename is refused.
  EXPECT_TRUE(tabs->SetItemLabel(2, "改名"));
  EXPECT_EQ(tabs->tabText(2).toStdString(), "改名");
  CloseWarnings(*tabs);
}

TEST_F(BrannockWindowTest, RowsWrittenFromAnotherThreadWaitForTheGuiThread) {
  MainWindow window("");
  HostView& view = window.View();
  ChannelList& list = window.Channels();
  const QThread* guiThread = QThread::currentThread();
  // Atomic because the writing thread sets it while the GUI thread reads it in the handler below.
  std::atomic<bool> setTextReturned{false};
  bool changedOnGuiThread = true;
  bool writerWaited = true;
  QObject::connect(list.Rows(), &QTableWidget::itemChanged, list.Rows(), [&](QTableWidgetItem* item) {
    changedOnGuiThread = changedOnGuiThread && QThread::currentThread() == guiThread;
    // The writer sets the flag only after SetText has returned. While the handler runs inside that
    // write the flag must still be false; finding it true would mean that the writer had gone on
    // too early.
    if (item->column() == kColumnState && item->text() == "接通状态") writerWaited = !setTextReturned;
  });

  std::string readBack;
  // The writes need this thread's event loop, which RunOnOtherThread keeps running: each one waits
  // until the GUI thread has carried it out.
  RunOnOtherThread([&] {
    view.InsertRow(0);
    view.InsertRow(1);
    view.SetText(1, kColumnChannel, "5");
    view.SetText(1, kColumnState, "接通状态");
    setTextReturned = true;
    view.SetImage(1, kColumnChannel, kImageConnected);
    // Reads the cell from the writing thread, directly after writing it, and must get the new
    // text.
    readBack = view.GetText(1, kColumnState);
  });

  EXPECT_TRUE(changedOnGuiThread);
  EXPECT_TRUE(writerWaited) << "the writer went on before the row was written";
  EXPECT_EQ(readBack, "接通状态");
  ASSERT_EQ(list.Rows()->rowCount(), 2);
  EXPECT_EQ(Cell(list, 1, kColumnChannel), "5");
  EXPECT_EQ(Cell(list, 1, kColumnState), "接通状态");
  EXPECT_EQ(list.Image(1, kColumnChannel), kImageConnected);
  EXPECT_FALSE(list.Rows()->item(1, kColumnChannel)->icon().isNull());
  // Row 0 was inserted but given no image, and -1 stands for that.
  EXPECT_EQ(list.Image(0, kColumnChannel), -1);

  // On the GUI thread itself the same writes are made at once.
  view.SetText(0, kColumnState, "空闲");
  // No event loop is running at this point, so a write that was merely queued would not show in
  // the checks that follow.
  view.SetImage(1, kColumnChannel, kImageIdle);
  EXPECT_EQ(Cell(list, 0, kColumnState), "空闲");
  EXPECT_EQ(list.Image(1, kColumnChannel), kImageIdle);
  EXPECT_EQ(view.GetText(1, kColumnChannel), "5");
}

TEST_F(BrannockWindowTest, LoadDialogRefusesWhileTheCardIsNotReady) {
  const std::string script = home.Write("flows/main.xvc", "function voicemain()\r\nend function\r\n");
  MainWindow window("");  // not started: the card is not ready
  // The dialog is shown without waiting for an answer, so trigger() returns and the test can
  // operate it.
  Command(window, 32771)->trigger();
  auto* dialog = window.findChild<QFileDialog*>("openScriptDialog");
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->windowTitle().toStdString(), "打开语音脚本文件");
  EXPECT_EQ(dialog->nameFilters(), (QStringList{"脚本流程.xvc (*.xvc)", "图形流程.xvs (*.xvs)"}));
  EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);

  QString finished;
  // Connected before the click, since the load runs on the loader's thread and its end must not be
  // missed.
  QObject::connect(&window, &MainWindow::scriptLoadFinished, &window, [&](const QString& path) { finished = path; });
  // As the operator does it: the file's name in the dialog, then its open button.
  dialog->selectFile(QString::fromStdString(script));
  auto* buttons = dialog->findChild<QDialogButtonBox*>();
  ASSERT_NE(buttons, nullptr);
  ASSERT_NE(buttons->button(QDialogButtonBox::Open), nullptr);
  buttons->button(QDialogButtonBox::Open)->click();
  // The slot that fills `finished` was connected first and Qt calls slots in the order of
  // connection, so the path is set by the time RunUntil looks at it.
  RunUntil(&window, &MainWindow::scriptLoadFinished, [&] { return !finished.isEmpty(); });

  EXPECT_EQ(finished.toStdString(), script);
  const auto boxes = window.findChildren<QMessageBox*>("hostWarning");
  // The refusal brings exactly one box, and it already exists here: it was queued during the load,
  // before the loader reported the end.
  ASSERT_EQ(boxes.size(), 1);
  EXPECT_EQ(boxes[0]->text().toStdString(), "卡还未初始化完成,请稍后加载");
  EXPECT_EQ(boxes[0]->windowTitle().toStdString(), "提示");
  EXPECT_EQ(boxes[0]->icon(), QMessageBox::Warning);
  EXPECT_TRUE(boxes[0]->isVisible());
  // The refused load has left no trace: no rows and no running script.
  EXPECT_EQ(window.Channels().Rows()->rowCount(), 0);
  EXPECT_FALSE(window.Runtime().Running());
}

TEST_F(BrannockWindowTest, AboutBoxLinksToTheConfiguredSite) {
  struct Row {
    const char* name;
    std::string ini;
    bool link;
  };
  // The configured address has a blank before and after it in the file, while the link is expected
  // without them, so this row also checks that the value is trimmed.
  const Row rows[] = {
      {"configured", "[运行平台]\n网站地址= https://ivr.example.org/about \n", true},
      {"not configured", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Comes before the window is built, so the file is in place whenever the host reads it.
    WriteIni(row.ini);
    MainWindow window("");
    Command(window, 57664)->trigger();
    auto* box = window.findChild<AboutBox*>("aboutBox");
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->windowTitle().toStdString(), "关于 Brannock");
    EXPECT_EQ(box->findChild<QLabel*>("aboutVersion")->text().toStdString(), "Fenwick CTI 1.0 版");
    EXPECT_FALSE(box->findChild<QLabel*>("aboutIcon")->pixmap().isNull());
    const std::string link = box->Link()->text().toStdString();
    // The wording is the same with and without an address; the difference lies in the anchor and
    // in whether the label is enabled.
    EXPECT_NE(link.find("查看Orrery网站"), std::string::npos) << link;
    if (row.link) {
      EXPECT_NE(link.find("href=\"https://ivr.example.org/about\""), std::string::npos) << link;
      EXPECT_TRUE(box->Link()->openExternalLinks());
      EXPECT_TRUE(box->Link()->isEnabled());
    } else {
      // With no address the label is plain text and disabled, so there is nothing to click.
      EXPECT_EQ(link.find("href"), std::string::npos) << link;
      EXPECT_FALSE(box->Link()->isEnabled());
    }
  }
}

TEST_F(BrannockWindowTest, ExitClosesTheWindow) {
  MainWindow window("");
  window.show();
  // The spy must exist before the command is triggered. The count is read without running the
  // event loop, so the signal has to come during the trigger itself, and just once.
  QSignalSpy closed(&window, &MainWindow::closed);
  Command(window, 57665)->trigger();
  EXPECT_EQ(closed.count(), 1);
  EXPECT_FALSE(window.isVisible());
}

// The whole host on the simulated exchange with two trunks.
TEST_F(BrannockWindowTest, CardComesUpAndACallShowsInItsRow) {
  WriteIni("");
  const std::string flowText = "function voicemain()\r\n  dim n\r\n  n = n + 1\r\nend function\r\n";
  const std::string script = home.Write("flows/main.xvc", flowText);
  MainWindow window("");
  window.show();
  bool ready = false;
  // Connected before Start, as the initialisation runs on another thread and reports back when it
  // is done.
  QObject::connect(&window, &MainWindow::cardReady, &window, [&] { ready = true; });
  window.Start();
  // The loop does more than wait: the initialisation writes its rows through this thread and could
  // not finish if the thread stood still.
  RunUntil(&window, &MainWindow::cardReady, [&] { return ready; });

  ChannelList& list = window.Channels();
  ASSERT_TRUE(window.Runtime().CardReady());
  // Two rows for the two outside lines in CTI.ini; the inside line has no row here.
  ASSERT_EQ(list.Rows()->rowCount(), 2);
  for (int t = 0; t < 2; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(Cell(list, t, kColumnChannel), std::to_string(t));
    EXPECT_EQ(Cell(list, t, kColumnType), "外线");
    EXPECT_EQ(Cell(list, t, kColumnState), "空闲");
    EXPECT_EQ(Cell(list, t, kColumnCount), "0");
    EXPECT_EQ(list.Image(t, kColumnChannel), kImageIdle);
  }

  // The debug list window was opened first and shows the host's progress.
  QListWidget* lines = nullptr;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    // The debug list is a top-level window of its own, so it is looked for among the application's
    // windows and not among the children of the main window.
    if (widget->objectName() == "lanternWindow" && widget->isVisible()) lines = widget->findChild<QListWidget*>("lanternLines");
  }
  ASSERT_NE(lines, nullptr);
  EXPECT_FALSE(lines->findItems("初始化完成", Qt::MatchExactly).isEmpty());
  // "显示调试窗口" shows it again after the operator closed it.
  lines->window()->close();
  Command(window, 32772)->trigger();
  EXPECT_TRUE(lines->window()->isVisible());

  QStringList finished;
  QObject::connect(&window, &MainWindow::scriptLoadFinished, &window, [&](const QString& path) { finished << path; });
  // A graphical flow is not loaded, and nothing is said about it. It holds a good script, so
  // that loading it would start the trunks.
  window.LoadScriptFile(QString::fromStdString(home.Write("flows/main.xvs", flowText)));
  // `finished` grows by one path for each load asked for, whether it was loaded or not, so size 1
  // marks the end of this request and size 2 the end of the next.
  RunUntil(&window, &MainWindow::scriptLoadFinished, [&] { return finished.size() == 1; });
  EXPECT_TRUE(WarningTexts(window).empty());
  EXPECT_FALSE(window.Runtime().Running()) << "the graphical flow was loaded";
  window.LoadScriptFile(QString::fromStdString(script));
  RunUntil(&window, &MainWindow::scriptLoadFinished, [&] { return finished.size() == 2; });
  EXPECT_TRUE(WarningTexts(window).empty());
  ASSERT_TRUE(window.Runtime().Running());

  // The name is the driver that WriteIni puts in CTI.ini. The test plays the outside caller
  // through the functions this module exports.
  xvc::ModuleHandle exchange = xvc::LoadModule("SimExchange");
  ASSERT_NE(exchange, nullptr);
  auto incomingCall = reinterpret_cast<SimIncomingCallFn>(xvc::FindExport(exchange, "SimIncomingCall"));
  auto hangUp = reinterpret_cast<SimHangUpFn>(xvc::FindExport(exchange, "SimHangUp"));
  ASSERT_TRUE(incomingCall && hangUp);

  // Calls channel 1 and not 0, so the check on row 0 further down can show that the call stays in
  // its own row. The second argument must appear as the caller and the third as the called number.
  ASSERT_TRUE(incomingCall(1, "13800000001", "95500"));
  // The cells below are read without further waiting, so the host has to have filled them by the
  // time the count turns to 1.
  RunUntil(list.Rows(), &QTableWidget::itemChanged, [&] { return Cell(list, 1, kColumnCount) == "1"; });
  EXPECT_EQ(Cell(list, 1, kColumnState), "接通状态");
  EXPECT_EQ(Cell(list, 1, kColumnCaller), "13800000001");
  EXPECT_EQ(Cell(list, 1, kColumnCalled), "95500");
  // The time varies from run to run, so just its form is checked: date and time to the second
  // here, hours, minutes and seconds for the duration below.
  EXPECT_TRUE(std::regex_match(Cell(list, 1, kColumnStart), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
      << Cell(list, 1, kColumnStart);
  EXPECT_TRUE(std::regex_match(Cell(list, 1, kColumnTalk), std::regex(R"(\d\d:\d\d:\d\d)")))
      << Cell(list, 1, kColumnTalk);
  EXPECT_EQ(list.Image(1, kColumnChannel), kImageConnected);
  EXPECT_EQ(Cell(list, 0, kColumnState), "空闲");

  ASSERT_TRUE(hangUp(1));
  RunUntil(list.Rows(), &QTableWidget::itemChanged, [&] {
    // Cells are written one at a time, so an idle state alone does not mean that the row has been
    // cleared; the wait ends when the caller is gone too.
    return Cell(list, 1, kColumnState) == "空闲" && Cell(list, 1, kColumnCaller).empty();
  });
  for (int column : {kColumnStart, kColumnTalk, kColumnCalled, kColumnCaller})
    EXPECT_EQ(Cell(list, 1, column), "") << column;
  EXPECT_EQ(Cell(list, 1, kColumnChannel), "1");
  EXPECT_EQ(Cell(list, 1, kColumnType), "外线");
  // The count is a running total and survives the hang-up, unlike the times and numbers of the
  // call.
  EXPECT_EQ(Cell(list, 1, kColumnCount), "1");
  EXPECT_EQ(list.Image(1, kColumnChannel), kImageIdle);

  // Closing stops the scheduling thread while it may be writing a row.
  window.Shutdown();
  EXPECT_FALSE(window.Runtime().Running());
}

}  // namespace
