#include "host/main_window.h"

#include <QAction>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFileDialog>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMetaObject>
#include <QStatusBar>
#include <QToolBar>

#include "core/halyard.h"
#include "host/channel_list.h"
#include "host/host_runtime.h"
#include "host/painted_icons.h"
#include "host/qt_host_view.h"
#include "host/resource_dock.h"
#include "host/script_loader.h"
#include "widgets/about_box.h"

namespace {

constexpr const char* kWindowTitle = "原创CTI中间件运行平台";
constexpr const char* kFileMenu = "文件(&F)";
constexpr const char* kEditMenu = "编辑(&E)";
constexpr const char* kViewMenu = "查看(&V)";
constexpr const char* kHelpMenu = "帮助(&H)";
constexpr const char* kLoadScript = "载入脚本";
constexpr const char* kExit = "退出(&X)";
constexpr const char* kUndo = "撤消";
constexpr const char* kCut = "剪切";
constexpr const char* kCopy = "复制";
constexpr const char* kPaste = "粘贴";
constexpr const char* kPrint = "打印";
constexpr const char* kToolBar = "工具栏(&T)";
constexpr const char* kStatusBar = "状态栏(&S)";
constexpr const char* kShowDebugWindow = "显示调试窗口";
constexpr const char* kAbout = "关于 Brannock(&A)...";
constexpr const char* kToolBarTitle = "工具栏";
constexpr const char* kReady = "就绪";
constexpr const char* kOpenTitle = "打开语音脚本文件";
constexpr const char* kScriptFilter = "脚本流程.xvc (*.xvc)";
constexpr const char* kFlowFilter = "图形流程.xvs (*.xvs)";
// The standard indicators of the status bar. Qt cannot read the state of the lock keys, so
// they stay dimmed, as they show when the keys are off.
constexpr const char* kIndicators[] = {"CAP", "NUM", "SCRL"};

// Each command's identifier rides on its actions as data, so that the menu item and the
// toolbar button of one command can be told to be the same command.
enum CommandId {
  kIdLoadScript = 32771,
  kIdShowDebugWindow = 32772,
  kIdPrint = 57607,
  kIdCopy = 57634,
  kIdCut = 57635,
  kIdPaste = 57637,
  kIdUndo = 57643,
  kIdAbout = 57664,
  kIdExit = 57665,
  kIdToolBar = 59392,
  kIdStatusBar = 59393,
};

QString Text(const char* utf8) { return QString::fromUtf8(utf8); }

QAction* Command(QObject* owner, const char* text, CommandId id, const QIcon& icon = QIcon()) {
  auto* action = new QAction(icon, Text(text), owner);
  action->setData(int(id));
  return action;
}

// A command without a handler is shown, but cannot be chosen.
QAction* InactiveCommand(QObject* owner, const char* text, CommandId id, QKeySequence::StandardKey key,
                         const QIcon& icon = QIcon()) {
  QAction* action = Command(owner, text, id, icon);
  action->setShortcut(key);
  action->setEnabled(false);
  return action;
}

// A "show or hide" item of the view menu for `bar`. Its tick is read from the bar each time
// the menu opens rather than followed through the bar's visibility signal, which also fires
// when the whole window is hidden.
QAction* VisibilityCommand(QMenu* menu, const char* text, CommandId id, QWidget* bar) {
  QAction* action = Command(menu, text, id);
  action->setCheckable(true);
  action->setChecked(true);
  QObject::connect(action, &QAction::triggered, bar, &QWidget::setVisible);
  QObject::connect(menu, &QMenu::aboutToShow, action, [action, bar] { action->setChecked(!bar->isHidden()); });
  menu->addAction(action);
  return action;
}

}  // namespace

MainWindow::MainWindow(std::string commandLine, QWidget* parent) : QMainWindow(parent) {
  setObjectName("brannockWindow");
  setWindowTitle(Text(kWindowTitle));
  setWindowIcon(painted_icons::Application());
  m_channels = new ChannelList(this);
  setCentralWidget(m_channels);
  m_resources = new ResourceDock(this);
  addDockWidget(Qt::LeftDockWidgetArea, m_resources);
  resizeDocks({m_resources}, {ResourceDock::kDefaultWidth}, Qt::Horizontal);
  CreateMenusAndToolBar();
  CreateStatusBar();
  resize(1000, 600);

  m_view = std::make_unique<QtHostView>(*m_channels, *this);
  m_runtime = std::make_unique<HostRuntime>(*m_view, std::move(commandLine));
  m_loader = std::make_unique<ScriptLoader>(*m_runtime, [this](const std::string& path) {
    // Queued after any warning the load posted to this window, so it arrives after it.
    QMetaObject::invokeMethod(
        this, [this, done = QString::fromStdString(path)] { emit scriptLoadFinished(done); },
        Qt::QueuedConnection);
  });
}

MainWindow::~MainWindow() { Shutdown(); }

HostView& MainWindow::View() const { return *m_view; }

void MainWindow::CreateMenusAndToolBar() {
  QMenu* file = menuBar()->addMenu(Text(kFileMenu));
  QAction* load = Command(file, kLoadScript, kIdLoadScript);
  connect(load, &QAction::triggered, this, &MainWindow::OpenScriptDialog);
  file->addAction(load);
  file->addSeparator();
  QAction* exit = Command(file, kExit, kIdExit);
  connect(exit, &QAction::triggered, this, &QWidget::close);
  file->addAction(exit);

  QMenu* edit = menuBar()->addMenu(Text(kEditMenu));
  edit->addAction(InactiveCommand(this, kUndo, kIdUndo, QKeySequence::Undo));
  edit->addSeparator();
  QAction* cut = InactiveCommand(this, kCut, kIdCut, QKeySequence::Cut, painted_icons::Cut());
  QAction* copy = InactiveCommand(this, kCopy, kIdCopy, QKeySequence::Copy, painted_icons::Copy());
  QAction* paste = InactiveCommand(this, kPaste, kIdPaste, QKeySequence::Paste, painted_icons::Paste());
  edit->addActions({cut, copy, paste});

  QAction* print = InactiveCommand(this, kPrint, kIdPrint, QKeySequence::Print, painted_icons::Print());
  QAction* about = Command(this, kAbout, kIdAbout, painted_icons::About());
  connect(about, &QAction::triggered, this, &MainWindow::ShowAbout);

  QToolBar* tools = addToolBar(Text(kToolBarTitle));
  tools->setObjectName("mainToolBar");
  tools->setIconSize(QSize(16, 16));
  tools->addActions({cut, copy, paste});
  tools->addSeparator();
  tools->addAction(print);
  tools->addSeparator();
  tools->addAction(about);

  QMenu* view = menuBar()->addMenu(Text(kViewMenu));
  VisibilityCommand(view, kToolBar, kIdToolBar, tools);
  VisibilityCommand(view, kStatusBar, kIdStatusBar, statusBar());
  view->addSeparator();
  QAction* debugWindow = Command(view, kShowDebugWindow, kIdShowDebugWindow);
  connect(debugWindow, &QAction::triggered, this, [] { CreateDWin(); });
  view->addAction(debugWindow);

  QMenu* help = menuBar()->addMenu(Text(kHelpMenu));
  help->addAction(about);
}

void MainWindow::CreateStatusBar() {
  QStatusBar* bar = statusBar();
  bar->setObjectName("mainStatusBar");
  bar->addWidget(new QLabel(Text(kReady)), 1);
  for (const char* indicator : kIndicators) {
    auto* label = new QLabel(Text(indicator));
    label->setObjectName(QStringLiteral("indicator") + Text(indicator));
    label->setAlignment(Qt::AlignCenter);
    label->setMinimumWidth(label->fontMetrics().horizontalAdvance(label->text()) + 12);
    label->setEnabled(false);
    bar->addPermanentWidget(label);
  }
}

void MainWindow::Start() {
  if (m_readyWatcher.joinable() || m_shutDown) return;
  // The debug list window first, so the core's progress lines of the initialisation land in it.
  CreateDWin();
  m_runtime->Start();
  m_readyWatcher = std::thread([this] {
    m_runtime->WaitUntilReady();
    QMetaObject::invokeMethod(this, [this] { emit cardReady(); }, Qt::QueuedConnection);
  });
}

void MainWindow::Shutdown() {
  if (m_shutDown) return;
  m_shutDown = true;
  m_view->Close();
  // Writes already on their way are served by this loop while another thread waits for the
  // workers; the initialisation (and the start-up load it may make) has to end before the
  // last stop, or it could start a scheduling thread after it.
  QEventLoop serving;
  std::thread stopper([this, &serving] {
    m_loader->Finish();
    if (m_readyWatcher.joinable()) m_readyWatcher.join();
    m_runtime->Stop();
    QMetaObject::invokeMethod(&serving, &QEventLoop::quit, Qt::QueuedConnection);
  });
  serving.exec();
  stopper.join();
}

void MainWindow::LoadScriptFile(const QString& path) {
  if (m_shutDown) return;
  m_loader->Request(path.toStdString());
}

QFileDialog* MainWindow::OpenScriptDialog() {
  auto* dialog = new QFileDialog(this, Text(kOpenTitle));
  dialog->setObjectName("openScriptDialog");
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setNameFilters({Text(kScriptFilter), Text(kFlowFilter)});
  connect(dialog, &QFileDialog::fileSelected, this, &MainWindow::LoadScriptFile);
  dialog->open();
  return dialog;
}

void MainWindow::ShowAbout() {
  auto* box = new AboutBox(QString::fromUtf8("关于 Brannock"), QString::fromUtf8("Fenwick CTI 1.0 版"),
                           painted_icons::Application(), this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  QMainWindow::closeEvent(event);
  if (event->isAccepted()) emit closed();
}
