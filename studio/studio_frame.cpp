/*
 * Runs the main window of the script studio: it opens editors as sub-windows, routes menu commands
 * to the active one, and takes a script from saving through compiling to a test run or a simulated
 * run. Menu actions carry a command id, by which the tool bar and UpdateMenus find them again, so
 * the menus must be built first. Files come in through OpenOrActivate, which keeps one editor per
 * path. A simulation saves, compiles, writes the start-up file and starts the host; the debug
 * client then reports lines and variables, which go to the editors and the debug page.
 */
#include "studio/studio_frame.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDir>
#include <QDockWidget>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QInputDialog>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QPageSetupDialog>
#include <QPrintDialog>
#include <QPrintPreviewDialog>
#include <QPrinter>
#include <QSettings>
#include <QStatusBar>
#include <QStyle>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>

#include "studio/debug_client.h"
#include "studio/debug_pane.h"
#include "studio/find_dialog.h"
#include "studio/flow_tests.h"
#include "studio/output_pane.h"
#include "studio/script_document.h"
#include "studio/script_view.h"
#include "studio/simulation.h"
#include "studio/studio_icons.h"
#include "studio/workspace_tree.h"
#include "widgets/about_box.h"

namespace {

constexpr const char* kFrameTitle = "语音脚本集成开发环境";
// The title of an unsaved script is this word with a running number, such as Larkspur1 and then
// Larkspur2.
constexpr const char* kNewTitleBase = "Larkspur";
constexpr const char* kOpenTitle = "选择语音脚本文件";
constexpr const char* kScriptFilter = "语音脚本文件(*.xvc)";
constexpr const char* kWorkspace = "工作区";
constexpr const char* kWorkspacePage = "操作页";
constexpr const char* kOutput = "信息输出区";
constexpr const char* kReady = "就绪";
constexpr const char* kLinkFailed = "初始化开发环境客户端调试端口失败";
constexpr const char* kWarningTitle = "提示";
constexpr const char* kRecentGroup = "Recent File List";
// The place mark is filled with 1 up to kRecentFiles, so the first key is File1, not File0.
constexpr const char* kRecentKey = "File%1";
constexpr const char* kRecentMenu = "最近文件";
constexpr const char* kNoRecent = "(无)";
constexpr const char* kNotSaved = "无法保存文件 %1";
constexpr const char* kSaveBeforeRun = "模拟运行的是磁盘上的文件。是否先保存对 %1 的更改?";
constexpr const char* kStartFileNotWritten = "无法把启动文件写入 %1,模拟运行没有启动。";
constexpr const char* kNoScenarios = "%1 旁边(及其 tests 文件夹中)没有以它为流程的测试场景文件(*.scenario)。";
constexpr const char* kTestsRunning = "测试还在运行。";
constexpr const char* kTestsStart = "运行测试: %1 个场景文件";
constexpr const char* kTestsPassed = "测试全部通过。";
constexpr const char* kTestsFailed = "有测试未通过。";
constexpr const char* kTestsUnreadable = "测试场景文件有错误,没有运行。";
constexpr const char* kTestsNotRun = "无法运行 xvctest。";
constexpr const char* kForeignHost = "已有一个不是由开发环境启动的运行主机在运行,它只运行自己载入的脚本。请先关闭它,再模拟运行。";

QString Text(const char* utf8) { return QString::fromUtf8(utf8); }

// Compares the spelling only, without regard to case. Neither path is cleaned or looked up on
// disk, so /a/x.xvc and /a/./x.xvc count as different.
bool SamePath(const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

// The compiler and the running engine name files in lower case. Where the file system tells
// case apart, the file is found again by matching each part of the path without regard to
// case; a path that matches nothing is kept as it is.
QString ExistingPath(const QString& path) {
  // A path that exists as written is taken at once, so a directory is listed only when the
  // spelling differs from the disk.
  if (QFileInfo::exists(path)) return path;
  // The walk starts at the root, so `path` must be absolute; OpenOrActivate turns relative ones
  // away beforehand. For /home/flows/main.xvc with Flows/Main.xvc on disk, `found` grows from / to
  // /home, /home/Flows and /home/Flows/Main.xvc.
  QString found = QStringLiteral("/");
  for (const QString& part : QDir::cleanPath(path).split(u'/', Qt::SkipEmptyParts)) {
    const QDir folder(found);
    // An exact name wins over one that differs in case, so with both Flows and flows present the
    // part flows leads to flows.
    QString match = folder.exists(part) ? part : QString();
    if (match.isEmpty()) {
      // Hidden and system entries are listed too, since a script may lie below a folder whose name
      // starts with a dot.
      const QStringList entries =
          folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
      for (const QString& entry : entries) {
        if (SamePath(entry, part)) {
          match = entry;
          break;
        }
      }
    }
    // One part without a match gives back the caller's whole path, never a half-corrected one.
    if (match.isEmpty()) return path;
    found = folder.filePath(match);
  }
  return found;
}

// Gives null both for a null window and for a window that holds some other widget, so callers can
// pass on the active window without testing it.
CLarkspurView* ViewOf(QMdiSubWindow* window) {
  return window ? qobject_cast<CLarkspurView*>(window->widget()) : nullptr;
}

}  // namespace

// The order of the calls below matters. CreateToolBar looks up actions that CreateMenus has
// registered, and UpdateMenus needs the complete set of commands. The debug client's signals are
// connected before the link is started, so no early report is lost.
StudioFrame::StudioFrame(QWidget* parent)
    : QMainWindow(parent),
      m_area(new QMdiArea),
      m_output(new OutputPane),
      m_tree(new WorkspaceTree),
      m_debug(new DebugClient(this)),
      m_finder(new FindDialog(this)),
      m_simulation(std::make_unique<Simulation>()),
      m_printer(std::make_unique<QPrinter>()),
      m_caretPane(new QLabel) {
  setObjectName("studioFrame");
  setWindowTitle(Text(kFrameTitle));
  setWindowIcon(studio_icons::Application());
  setAcceptDrops(true);
  m_area->setObjectName("documentArea");
  setCentralWidget(m_area);
  connect(m_area, &QMdiArea::subWindowActivated, this, &StudioFrame::OnViewActivated);
  CreateMenus();
  CreateToolBar();
  CreateStatusBar();
  CreateDocks();
  DebugPane* pane = m_output->Debug();
  connect(pane, &DebugPane::beginDebug, this, &StudioFrame::BeginDebug);
  connect(pane, &DebugPane::stopDebug, m_debug, &DebugClient::StopDebug);
  // The pane is the context object of these three connections, so they end with it and the
  // captured pointer is not used after that.
  connect(m_debug, &DebugClient::integerReported, pane, [pane](const QString& f, const QString& n, int v) {
    pane->ShowVariable(f, DebugPane::Integers, n, QString::asprintf("%d", v));
  });
  connect(m_debug, &DebugClient::floatReported, pane, [pane](const QString& f, const QString& n, double v) {
    // Floats are shown with three decimals, so 2.5 appears as 2.500.
    pane->ShowVariable(f, DebugPane::Floats, n, QString::asprintf("%.3f", v));
  });
  connect(m_debug, &DebugClient::stringReported, pane, [pane](const QString& f, const QString& n, const QString& v) {
    pane->ShowVariable(f, DebugPane::Strings, n, v);
  });
  connect(m_debug, &DebugClient::lineReported, this, &StudioFrame::ShowDebugLine);
  connect(m_tree, &WorkspaceTree::fileRequested, this, &StudioFrame::ShowFileRequest);
  StartDebugLink();
  UpdateMenus();
}

// The editors go with the frame's children; by then the menus they would update are gone.
StudioFrame::~StudioFrame() { disconnect(m_area, nullptr, this, nullptr); }

// ---------------------------------------------------------------- menus and bars

QAction* StudioFrame::AddCommand(QMenu* menu, const char* text, int id, const QKeySequence& keys) {
  QAction* action = menu->addAction(Text(text));
  // The id stored here is what CommandAction searches for. An action added to a menu by other
  // means, such as a recent file, cannot be found that way.
  action->setData(id);
  if (!keys.isEmpty()) action->setShortcut(keys);
  m_commands << action;
  return action;
}

void StudioFrame::CreateMenus() {
  // Builds a slot that looks for the active editor when the command is triggered, not when the
  // menu is built, and does nothing when there is none. The member may belong to the base class,
  // which is how undo, cut and copy are reached.
  auto activeDo = [this](auto member) {
    return [this, member] {
      if (CLarkspurView* view = ActiveView()) (view->*member)();
    };
  };
  QMenu* file = menuBar()->addMenu(Text("文件(&F)"));
  connect(AddCommand(file, "新建(&N)", FileNew, QKeySequence::New), &QAction::triggered, this,
          [this] { NewDocument(); });
  connect(AddCommand(file, "打开(&O)...", FileOpen, QKeySequence::Open), &QAction::triggered, this,
          [this] { OpenDialog()->open(); });
  QAction* close = AddCommand(file, "关闭(&C)", FileClose);
  // Closing the sub-window also asks its editor to close, so the prompt for unsaved changes
  // appears there and a refusal keeps the window open.
  connect(close, &QAction::triggered, m_area, &QMdiArea::closeActiveSubWindow);
  QAction* save = AddCommand(file, "保存(&S)", FileSave, QKeySequence::Save);
  connect(save, &QAction::triggered, this, &StudioFrame::SaveActive);
  QAction* saveAs = AddCommand(file, "另存为(&A)...", FileSaveAs);
  connect(saveAs, &QAction::triggered, this, &StudioFrame::SaveActiveAs);
  file->addSeparator();
  QAction* print = AddCommand(file, "打印(&P)...", FilePrint, QKeySequence::Print);
  connect(print, &QAction::triggered, this, [this] { PrintActive(false); });
  QAction* preview = AddCommand(file, "打印预览(&V)", FilePrintPreview);
  connect(preview, &QAction::triggered, this, [this] { PrintActive(true); });
  connect(AddCommand(file, "打印设置(&R)...", FilePrintSetup), &QAction::triggered, this,
          [this] { QPageSetupDialog(m_printer.get(), this).exec(); });
  file->addSeparator();
  m_recentMenu = file->addMenu(Text(kRecentMenu));
  m_recentMenu->setObjectName("recentMenu");
  file->addSeparator();
  connect(AddCommand(file, "退出(&X)", AppExit), &QAction::triggered, this, &QWidget::close);
  // These commands disappear from the file menu while no script is open; UpdateMenus hides them
  // rather than greying them out.
  m_documentCommands << close << save << saveAs << print << preview;
  RebuildRecentMenu();

  QMenu* edit = menuBar()->addMenu(Text("编辑(&E)"));
  connect(AddCommand(edit, "撤消(&U)", EditUndo, QKeySequence::Undo), &QAction::triggered, this,
          activeDo(&QPlainTextEdit::undo));
  edit->addSeparator();
  connect(AddCommand(edit, "剪切(&T)", EditCut, QKeySequence::Cut), &QAction::triggered, this,
          activeDo(&QPlainTextEdit::cut));
  connect(AddCommand(edit, "复制(&C)", EditCopy, QKeySequence::Copy), &QAction::triggered, this,
          activeDo(&QPlainTextEdit::copy));
  connect(AddCommand(edit, "粘贴(&P)", EditPaste, QKeySequence::Paste), &QAction::triggered, this,
          activeDo(&QPlainTextEdit::paste));
  connect(AddCommand(edit, "选择性粘贴(&S)...", EditPasteSpecial), &QAction::triggered, this, [this] {
    QStringList texts;
    // Without an editor or a usable clipboard the dialog is not shown at all, so the user is never
    // asked for a choice that has no effect.
    const QStringList forms = PasteForms(QGuiApplication::clipboard()->mimeData(), &texts);
    if (!ActiveView() || forms.isEmpty()) return;
    bool chosen = false;
    const QString form = QInputDialog::getItem(this, Text("选择性粘贴"), Text("粘贴为:"), forms, 0, false, &chosen);
    // Only the name of the form is passed on. The clipboard can change while the dialog is open,
    // so PasteAs reads it again and looks the name up in what is there then.
    if (chosen) PasteAs(form);
  });
  edit->addSeparator();
  connect(AddCommand(edit, "全选(&L)", EditSelectAll, QKeySequence::SelectAll), &QAction::triggered,
          this, activeDo(&QPlainTextEdit::selectAll));
  edit->addSeparator();
  connect(AddCommand(edit, "查找(&F)...", EditFind, QKeySequence::Find), &QAction::triggered, this, [this] {
    // The finder keeps no track of window changes here, so each of the three search commands first
    // hands it the editor that is active now, which may be null.
    m_finder->SetEditor(ActiveView());
    m_finder->Open(false);
  });
  connect(AddCommand(edit, "查找下一个(&I)", EditFindNext, Qt::Key_F3), &QAction::triggered, this, [this] {
    m_finder->SetEditor(ActiveView());
    m_finder->FindNext();
  });
  connect(AddCommand(edit, "替换(&E)", EditReplace, QKeySequence(Qt::CTRL | Qt::Key_H)),
          &QAction::triggered, this, [this] {
            m_finder->SetEditor(ActiveView());
            m_finder->Open(true);
          });

  QMenu* view = menuBar()->addMenu(Text("查看(&V)"));
  QAction* toolbar = AddCommand(view, "工具栏(&T)", ViewToolbar);
  toolbar->setCheckable(true);
  toolbar->setChecked(true);
  QAction* status = AddCommand(view, "状态栏(&S)", ViewStatusBar);
  status->setCheckable(true);
  status->setChecked(true);
  connect(status, &QAction::toggled, this, [this](bool on) { statusBar()->setVisible(on); });

  QMenu* control = menuBar()->addMenu(Text("控制"));
  connect(AddCommand(control, "编译脚本", CompileScript), &QAction::triggered, this, [this] { Compile(); });
  connect(AddCommand(control, "模拟运行", SimulateRun), &QAction::triggered, this, [this] { Simulate(); });
  connect(AddCommand(control, "运行测试", RunFlowTests), &QAction::triggered, this, [this] { RunTests(); });
  // Enabled, as it always was, with nothing to do: the variables show on the debug page.
  AddCommand(control, "查看变量", ViewVariables);

  QMenu* window = menuBar()->addMenu(Text("窗口(&W)"));
  // A second window on the same script would need a shared text; not offered.
  AddCommand(window, "新建窗口(&N)", WindowNew)->setEnabled(false);
  connect(AddCommand(window, "层叠(&C)", WindowCascade), &QAction::triggered, m_area,
          &QMdiArea::cascadeSubWindows);
  connect(AddCommand(window, "平铺(&T)", WindowTile), &QAction::triggered, m_area, &QMdiArea::tileSubWindows);
  // Minimised editors are kept in a row by the window area itself; nothing is left to arrange.
  AddCommand(window, "排列图标(&A)", WindowArrange)->setEnabled(false);

  QMenu* help = menuBar()->addMenu(Text("帮助(&H)"));
  connect(AddCommand(help, "关于 Larkspur(&A)...", AppAbout), &QAction::triggered, this, &StudioFrame::ShowAbout);
  // These whole menus are hidden while no script is open.
  m_documentMenus << edit << control << window;
}

// The buttons are the menu's own actions, so enabling, hiding or triggering a command acts on both
// places together.
void StudioFrame::CreateToolBar() {
  QToolBar* bar = addToolBar(QStringLiteral("toolbar"));
  bar->setObjectName("toolbar");
  bar->setMovable(false);
  QStyle* look = style();
  auto add = [&](int id, QStyle::StandardPixmap picture) {
    QAction* action = CommandAction(id);
    // SP_CustomBase serves as the mark for a command without a picture; its button then shows the
    // action's text.
    if (picture != QStyle::SP_CustomBase) action->setIcon(look->standardIcon(picture));
    bar->addAction(action);
  };
  add(FileNew, QStyle::SP_FileIcon);
  add(FileOpen, QStyle::SP_DialogOpenButton);
  add(FileSave, QStyle::SP_DialogSaveButton);
  bar->addSeparator();
  add(EditCut, QStyle::SP_CustomBase);
  add(EditCopy, QStyle::SP_CustomBase);
  add(EditPaste, QStyle::SP_CustomBase);
  bar->addSeparator();
  add(FilePrint, QStyle::SP_CustomBase);
  bar->addSeparator();
  add(AppAbout, QStyle::SP_MessageBoxInformation);
  bar->addSeparator();
  add(CompileScript, QStyle::SP_CustomBase);
  add(SimulateRun, QStyle::SP_MediaPlay);
  add(ViewVariables, QStyle::SP_CustomBase);
  // This connection is made here and not beside the status bar's in CreateMenus, because the tool
  // bar does not exist yet at that point.
  connect(CommandAction(ViewToolbar), &QAction::toggled, bar, &QWidget::setVisible);
}

void StudioFrame::CreateStatusBar() {
  QStatusBar* bar = statusBar();
  bar->setSizeGripEnabled(false);
  bar->showMessage(Text(kReady));
  // Two empty panes stand before the caret pane. All three have stretch 1 and so share the width
  // evenly; as permanent widgets they are not covered by a temporary message.
  for (int i = 0; i < 2; ++i) bar->addPermanentWidget(new QLabel, 1);
  m_caretPane->setObjectName("caretPane");
  m_caretPane->setFrameShape(QFrame::NoFrame);
  bar->addPermanentWidget(m_caretPane, 1);
}

void StudioFrame::CreateDocks() {
  auto* workspace = new QDockWidget(Text(kWorkspace), this);
  workspace->setObjectName("workspaceDock");
  auto* pages = new QTabWidget;
  pages->setObjectName("workspacePages");
  pages->addTab(m_tree, Text(kWorkspacePage));
  workspace->setWidget(pages);
  workspace->resize(200, 260);
  addDockWidget(Qt::LeftDockWidgetArea, workspace);
  resizeDocks({workspace}, {200}, Qt::Horizontal);

  auto* output = new QDockWidget(Text(kOutput), this);
  output->setObjectName("outputDock");
  output->setWidget(m_output);
  addDockWidget(Qt::BottomDockWidgetArea, output);
  resizeDocks({output}, {200}, Qt::Vertical);
}

void StudioFrame::StartDebugLink() {
  // The link reads its settings from the same CTI.ini that a simulation writes the start-up script
  // into.
  m_linkStarted = m_debug->Start(Simulation::ProfilePath());
  if (m_linkStarted) return;
  auto* box = new QMessageBox(QMessageBox::Warning, Text(kWarningTitle), Text(kLinkFailed), QMessageBox::Ok, this);
  box->setObjectName("linkWarning");
  box->setAttribute(Qt::WA_DeleteOnClose);
  // open() returns at once, so the constructor goes on and the frame comes up even when the link
  // has failed; exec() would hold it here until the box was closed.
  box->open();
}

// Returns null for an id that AddCommand never registered. CreateToolBar and UpdateMenus use the
// result without a test, so a command they name must first be added in CreateMenus.
QAction* StudioFrame::CommandAction(int id) const {
  for (QAction* action : m_commands)
    if (action->data().toInt() == id) return action;
  return nullptr;
}

QMenu* StudioFrame::TopMenu(const QString& title) const {
  // The title has to match in full, including the mnemonic: 文件(&F) is found, 文件 is not.
  for (QAction* action : menuBar()->actions())
    if (action->text() == title) return action->menu();
  return nullptr;
}

// Without a script only 文件, 查看 and 帮助 remain, and 文件 only what needs no script.
void StudioFrame::UpdateMenus() {
  // Counts sub-windows rather than asking for the active one, since there can be open scripts
  // while none of them is active.
  const bool open = !m_area->subWindowList().isEmpty();
  for (QMenu* menu : m_documentMenus) menu->menuAction()->setVisible(open);
  for (QAction* action : m_documentCommands) action->setVisible(open);
  // These six also stand on the tool bar, where hiding their menu does not reach them, so they are
  // disabled as well.
  for (int id : {EditCut, EditCopy, EditPaste, CompileScript, SimulateRun, ViewVariables})
    CommandAction(id)->setEnabled(open);
  CommandAction(FileSave)->setEnabled(open);
  // With the last editor gone nobody sends a caret position any more, and the old one would stay
  // on display.
  if (!open) m_caretPane->clear();
}

// ---------------------------------------------------------------- documents

CLarkspurView* StudioFrame::AddView(CLarkspurView* view) {
  // The area wraps the editor in a sub-window of its own making, which owns the editor and is
  // deleted when it closes. That wrapper is the parent Activate relies on.
  QMdiSubWindow* window = m_area->addSubWindow(view);
  window->setWindowIcon(studio_icons::TreeImage(0));
  connect(view, &CLarkspurView::caretTextChanged, m_caretPane, &QLabel::setText);
  connect(view, &CLarkspurView::breakpointToggled, this,
          [this, view](int line, bool set) { OnBreakpointToggled(view, line, set); });
  connect(&view->Document(), &CLarkspurDoc::compileMessage, m_output, &OutputPane::AppendLine);
  // The signal comes in the middle of the window's destruction. The zero timer moves the update to
  // the next pass of the event loop, when the window no longer counts as open.
  connect(window, &QObject::destroyed, this, [this] { QTimer::singleShot(0, this, &StudioFrame::UpdateMenus); });
  window->showMaximized();
  m_area->setActiveSubWindow(window);
  // A loaded file moved its caret before the connection above existed, so the first position is
  // fetched by hand.
  m_caretPane->setText(view->CaretText());
  UpdateMenus();
  // Sent last, so a listener finds the editor connected, shown and reflected in the menus.
  emit viewOpened(view);
  return view;
}

CLarkspurView* StudioFrame::NewDocument() {
  auto* view = new CLarkspurView;
  // The counter only goes up, so a title is not used twice in one session even after its editor
  // was closed. The document has no path yet, which is what the save routines test for.
  view->setWindowTitle(Text(kNewTitleBase) + QString::number(++m_untitled));
  return AddView(view);
}

CLarkspurView* StudioFrame::ViewFor(const QString& path) const {
  // Editors without a path are passed over, so an empty `path` cannot match an untitled script.
  for (CLarkspurView* view : Views())
    if (!view->Document().PathName().isEmpty() && SamePath(view->Document().PathName(), path)) return view;
  return nullptr;
}

void StudioFrame::Activate(CLarkspurView* view) {
  m_area->setActiveSubWindow(qobject_cast<QMdiSubWindow*>(view->parentWidget()));
}

CLarkspurView* StudioFrame::OpenOrActivate(const QString& path) {
  // Open editors are searched first, without regard to case. A lower-case path reported by the
  // engine therefore finds the editor of Main.xvc instead of opening the file a second time.
  if (CLarkspurView* view = ViewFor(path)) {
    Activate(view);
    return view;
  }
  // A relative path is refused with null, as ExistingPath would walk it from the root and could
  // arrive at another file.
  if (!QFileInfo(path).isAbsolute()) return nullptr;
  // From here on the title, the document and the recent list all use the spelling found on disk.
  const QString existing = ExistingPath(path);
  auto* view = new CLarkspurView;
  view->setWindowTitle(QFileInfo(existing).fileName());
  view->LoadFile(existing);
  AddRecent(existing);
  return AddView(view);
}

void StudioFrame::OpenLater(const QString& commandLine) {
  QString path = commandLine;
  // The text is taken as one path once its quotes are gone: "/flows/my menu.xvc" in quotes keeps
  // its space and loses only the quotes.
  path.remove(u'"');
  if (path.isEmpty()) return;
  // The path is captured by value because the caller's string may be gone when the timer fires.
  // With the frame as context, the call is dropped if the frame goes first.
  QTimer::singleShot(200, this, [this, path] { OpenOrActivate(path); });
}

// Returns the dialog before it is shown; the caller opens it. It deletes itself on closing, so the
// pointer must not be kept.
QFileDialog* StudioFrame::OpenDialog() {
  auto* dialog = new QFileDialog(this, Text(kOpenTitle));
  dialog->setObjectName("openDialog");
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setNameFilter(Text(kScriptFilter));
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& path) { OpenOrActivate(path); });
  return dialog;
}

QStringList StudioFrame::RecentFiles() const {
  QSettings settings;
  settings.beginGroup(Text(kRecentGroup));
  QStringList files;
  for (int i = 1; i <= kRecentFiles; ++i) {
    const QString file = settings.value(Text(kRecentKey).arg(i)).toString();
    // Empty slots are skipped, so the result has no gaps and its positions can differ from the
    // numbers of the keys.
    if (!file.isEmpty()) files << file;
  }
  return files;
}

void StudioFrame::AddRecent(const QString& path) {
  QStringList files = RecentFiles();
  // Drops every older spelling of the path before it goes to the front. With A, B, C stored,
  // opening b leaves b, A, C.
  files.removeIf([&](const QString& file) { return SamePath(file, path); });
  files.prepend(path);
  QSettings settings;
  settings.beginGroup(Text(kRecentGroup));
  // Every slot is written, those past the end of the list with an empty text, so no old entry
  // survives there. A list that has grown beyond kRecentFiles loses its oldest entry.
  for (int i = 1; i <= kRecentFiles; ++i)
    settings.setValue(Text(kRecentKey).arg(i), i <= files.size() ? files[i - 1] : QString());
  RebuildRecentMenu();
}

void StudioFrame::RebuildRecentMenu() {
  m_recentMenu->clear();
  const QStringList files = RecentFiles();
  if (files.isEmpty()) m_recentMenu->addAction(Text(kNoRecent))->setEnabled(false);
  for (int i = 0; i < files.size(); ++i) {
    // The number is filled in first and the path last, so a %1 within a path is not mistaken for a
    // place mark. The ampersand makes the first digit the shortcut key.
    QAction* entry = m_recentMenu->addAction(QStringLiteral("&%1 %2").arg(i + 1).arg(files[i]));
    entry->setData(FileRecent1 + i);
    // The entry remembers its position, not its path. That holds because AddRecent rebuilds the
    // menu after each change of the stored list.
    connect(entry, &QAction::triggered, this, [this, i] { OpenRecent(i); });
  }
}

void StudioFrame::OpenRecent(int index) {
  const QStringList files = RecentFiles();
  // The list is read afresh from the settings, so the position from the menu is checked against
  // its present length.
  if (index < 0 || index >= files.size()) return;
  const QString path = files[index];
  // The file last opened from this list, while its editor is still open, is left alone.
  if (m_lastRecentView && SamePath(m_lastRecent, path)) return;
  m_lastRecent = path;
  // A refused path gives null here, so choosing the same entry again makes a new attempt.
  m_lastRecentView = OpenOrActivate(path);
}

QStringList StudioFrame::PasteForms(const QMimeData* data, QStringList* texts) {
  QStringList forms;
  // Names and texts are added in step, so a form's index in the returned list is also the index of
  // its content in `texts`. Pass null for `texts` when only the names are wanted.
  auto offer = [&](const char* name, const QString& text) {
    forms << Text(name);
    if (texts) *texts << text;
  };
  if (!data) return forms;
  if (data->hasText()) offer("无格式文本", data->text());
  if (data->hasHtml()) offer("HTML 源文本", data->html());
  if (data->hasUrls()) {
    QStringList paths;
    // A local file gives its plain path, any other address its full text, one to a line.
    for (const QUrl& url : data->urls()) paths << (url.isLocalFile() ? url.toLocalFile() : url.toString());
    offer("文件路径", paths.join(QLatin1Char('\n')));
  }
  return forms;
}

bool StudioFrame::PasteAs(const QString& name) {
  CLarkspurView* view = ActiveView();
  QStringList texts;
  // PasteForms fills `texts` before indexOf runs, so the index fits both lists. It is -1 when the
  // clipboard no longer offers that form.
  const int form = PasteForms(QGuiApplication::clipboard()->mimeData(), &texts).indexOf(name);
  if (!view || form < 0) return false;
  // Goes through PasteText, which turns every kind of line break in the content into the editor's
  // own.
  view->PasteText(texts[form]);
  return true;
}

CLarkspurView* StudioFrame::ActiveView() const { return ViewOf(m_area->activeSubWindow()); }

QList<CLarkspurView*> StudioFrame::Views() const {
  QList<CLarkspurView*> views;
  // The area lists its windows in the order they were created, not the order in which they were
  // last used.
  for (QMdiSubWindow* window : m_area->subWindowList())
    if (CLarkspurView* view = ViewOf(window)) views << view;
  return views;
}

void StudioFrame::OnViewActivated(QMdiSubWindow* window) {
  // The window is null when activation leaves the editors altogether; the caret pane is then left
  // to UpdateMenus, which clears it only if no script is open.
  if (CLarkspurView* view = ViewOf(window)) m_caretPane->setText(view->CaretText());
  UpdateMenus();
}

void StudioFrame::ShowFileRequest(const QString& path, const QString& function) {
  CLarkspurView* view = OpenOrActivate(path);
  // An empty function name means the file alone was asked for, and its scroll position is left as
  // it is.
  if (view != nullptr && !function.isEmpty()) view->GotoFunction(function);
}

bool StudioFrame::SaveActive() {
  CLarkspurView* view = ActiveView();
  // False for an untitled script comes without a warning; the warning below is kept for a write
  // that was tried and failed.
  if (view == nullptr || view->Document().PathName().isEmpty()) return false;
  if (view->Save()) return true;
  WarnNotSaved(view->Document().PathName());
  return false;
}

void StudioFrame::SaveActiveAs() {
  if (CLarkspurView* view = ActiveView()) {
    QFileDialog* dialog = view->SaveAsDialog();
    // The editor is the context object, so the slot cannot run on an editor that has been closed
    // meanwhile.
    connect(dialog, &QFileDialog::fileSelected, view, [this, view](const QString& chosen) {
      const QString written = view->SaveAs(chosen);
      // The warning names the file that was really tried: for the choice menu that is menu.xvc.
      if (written.isEmpty()) WarnNotSaved(CLarkspurView::WithScriptExtension(chosen));
      else AddRecent(written);
    });
    dialog->open();
  }
}

void StudioFrame::WarnNotSaved(const QString& path) { Warn("notSavedWarning", Text(kNotSaved).arg(path)); }

void StudioFrame::Warn(const char* name, const QString& text) {
  auto* box = new QMessageBox(QMessageBox::Warning, Text(kWarningTitle), text, QMessageBox::Ok, this);
  box->setObjectName(name);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

void StudioFrame::PrintActive(bool preview) {
  CLarkspurView* view = ActiveView();
  if (view == nullptr) return;
  if (preview) {
    QPrintPreviewDialog dialog(m_printer.get(), this);
    // The preview asks for the pages whenever it needs them, for instance after a change of paper
    // size, so printing is tied to its signal and not called once.
    connect(&dialog, &QPrintPreviewDialog::paintRequested, view, [view](QPrinter* p) { view->print(p); });
    dialog.exec();
  } else {
    QPrintDialog dialog(m_printer.get(), this);
    // The same printer object serves the page setup, the preview and this dialog, so settings made
    // in one carry over to the others.
    if (dialog.exec() == QDialog::Accepted) view->print(m_printer.get());
  }
}

void StudioFrame::ShowAbout() {
  auto* box = new AboutBox(QString::fromUtf8("关于 Larkspur"), QString::fromUtf8("Fenwick CTI Studio 1.0 版"),
                           studio_icons::Application(), this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

void StudioFrame::dragEnterEvent(QDragEnterEvent* event) {
  // Without this acceptance no drop event would follow. Any address is let in here; OpenDropped
  // picks out the local files.
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void StudioFrame::dropEvent(QDropEvent* event) {
  OpenDropped(event->mimeData()->urls());
  event->acceptProposedAction();
}

void StudioFrame::OpenDropped(const QList<QUrl>& urls) {
  for (const QUrl& url : urls)
    if (url.isLocalFile()) OpenOrActivate(url.toLocalFile());
}

void StudioFrame::closeEvent(QCloseEvent* event) {
  // Each editor gets its own close event and may ask about unsaved changes. One that refuses stays
  // in the list, and its presence keeps the frame open.
  m_area->closeAllSubWindows();
  if (!m_area->subWindowList().isEmpty()) event->ignore();
  else event->accept();
}

// ---------------------------------------------------------------- compile, simulate, debug

bool StudioFrame::RunTests() {
  CLarkspurView* view = ActiveView();
  if (view == nullptr) return false;
  m_output->Clear();
  m_output->ShowPage(OutputPane::CompileOutput);
  // Tested before SaveForSimulation, so a second request does not rewrite the script under a run
  // that is still reading it.
  if (m_flowTests && m_flowTests->Running()) {
    m_output->AppendLine(Text(kTestsRunning));
    return false;
  }
  // The scenarios run the script on disk.
  if (!SaveForSimulation(view)) return false;
  const QString script = view->Document().PathName();
  const QStringList scenarios = FlowTestRun::ScenariosFor(script);
  if (scenarios.isEmpty()) {
    m_output->AppendLine(Text(kNoScenarios).arg(QFileInfo(script).fileName()));
    return false;
  }
  // One runner serves all test runs and is connected only when it is made; connecting it on each
  // run would print every line several times.
  if (!m_flowTests) {
    m_flowTests = new FlowTestRun(this);
    connect(m_flowTests, &FlowTestRun::lineRead, m_output, &OutputPane::AppendLine);
    connect(m_flowTests, &FlowTestRun::finished, this, [this](int status, const QMap<int, bool>& coverage) {
      m_output->AppendLine(Text(status == 0 ? kTestsPassed : status == 1 ? kTestsFailed : status == 2 ? kTestsUnreadable : kTestsNotRun));
      // Only status 0 and 1 stand for a run that took place, so other results leave the earlier
      // marks alone. The marks go to the editor that was tested, which need not be the active one
      // by now.
      if (m_testedView && status >= 0 && status <= 1) m_testedView->SetCoverage(coverage);
      emit testsFinished(status);
    });
  }
  // Set before Start, so that the finished handler already finds the right editor.
  m_testedView = view;
  m_output->AppendLine(Text(kTestsStart).arg(scenarios.size()));
  return m_flowTests->Start(script, scenarios);
}

int StudioFrame::Compile() {
  CLarkspurView* view = ActiveView();
  // -1 means that nothing was compiled; 0 is left to mean a compilation without errors, which is
  // what Simulate tests for.
  if (view == nullptr) return -1;
  m_output->Clear();
  m_output->ShowPage(OutputPane::CompileOutput);
  // Compiles the editor's present text, saved or not, with CR LF line ends whatever the file uses.
  // The tree is filled afterwards because it shows what this compilation left in the document.
  const int errors = view->Document().Compile(view->CompileText());
  m_tree->Fill(view->Document().ScriptSystem());
  m_tree->expandToDepth(0);
  return errors;
}

// The host reads the script from its file, so the file must hold what the editor shows: a
// changed script is saved first and a new one is given a name, or nothing runs.
bool StudioFrame::SaveForSimulation(CLarkspurView* view) {
  CLarkspurDoc& document = view->Document();
  if (document.PathName().isEmpty()) {
    QFileDialog* dialog = view->SaveAsDialog();
    // SaveAsDialog returns a dialog that deletes itself on closing. That is switched off because
    // the chosen name is read after exec() returns, and the dialog is then deleted by hand.
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    const bool chosen = dialog->exec() == QDialog::Accepted && !dialog->selectedFiles().isEmpty();
    const QString name = chosen ? dialog->selectedFiles().first() : QString();
    delete dialog;
    if (!chosen) return false;
    const QString written = view->SaveAs(name);
    if (written.isEmpty()) {
      WarnNotSaved(CLarkspurView::WithScriptExtension(name));
      return false;
    }
    AddRecent(written);
  } else if (view->document()->isModified()) {
    // There is no choice to run without saving: cancelling gives up the run, since the file would
    // not match the editor.
    QMessageBox ask(QMessageBox::Question, Text(kWarningTitle),
                    Text(kSaveBeforeRun).arg(QFileInfo(document.PathName()).fileName()),
                    QMessageBox::Save | QMessageBox::Cancel, this);
    ask.setObjectName("saveBeforeSimulate");
    ask.setDefaultButton(QMessageBox::Save);
    if (ask.exec() != QMessageBox::Save) return false;
    if (!view->Save()) {
      WarnNotSaved(document.PathName());
      return false;
    }
  }
  // What runs is the file shown, also after Save As; breakpoints name it from now on.
  document.SetCurrentPath(document.PathName());
  return true;
}

bool StudioFrame::Simulate() {
  CLarkspurView* view = ActiveView();
  // The order counts: saving comes first and sets the current path read below, and Compile runs
  // only if the save went through. Any result other than 0 ends the attempt before the start-up
  // file is touched.
  if (view == nullptr || !SaveForSimulation(view) || Compile() != 0) return false;
  const QString script = view->Document().CurrentPath();
  if (!Simulation::WriteStartScript(script)) {
    Warn("startFileWarning", Text(kStartFileNotWritten).arg(QString::fromStdString(Simulation::ProfilePath())));
    return false;
  }
  // The host reads its start-up script once: the one started last time goes, and the new one
  // takes its place. A host started elsewhere would make the new one end at once.
  m_simulation->StopStarted();
  // Asked only after the studio's own host was stopped; before that, its lock would be taken for a
  // foreign one.
  if (Simulation::HostRunning()) {
    Warn("foreignHostWarning", Text(kForeignHost));
    return false;
  }
  // Forgets where the last run stood, so the first line reported by the new host is not taken as a
  // move away from the old file.
  m_runPath.clear();
  m_simulation->StartPrograms();
  DebugPane* pane = m_output->Debug();
  // The entry for all functions stands first, followed by the functions of the script just
  // compiled.
  pane->Rebuild(QStringList{Text(DebugPane::kAllFunctions)} + view->Document().IvrFunctionNames());
  m_output->ShowPage(OutputPane::VariableDebug);
  pane->ResetDebugging();
  m_debug->StopDebug();
  return true;
}

// The run line moves the editors under the user's hands only when it leaves the file the user
// is watching it in; elsewhere it is marked where it is, and a file not yet open opens behind.
void StudioFrame::ShowDebugLine(const QString& path, int line) {
  CLarkspurView* active = ActiveView();
  // `watched` means that the active editor shows the file of the previous report. With that report
  // in a.xvc and a new one in b.xvc, a user looking at a.xvc is taken along, while one looking at
  // c.xvc stays there.
  const bool watched = active != nullptr && !m_runPath.isEmpty() && SamePath(active->Document().PathName(), m_runPath);
  const bool follow = active == nullptr || (watched && !SamePath(path, m_runPath));
  // Updated only after both tests above, which need the previous path.
  m_runPath = path;
  CLarkspurView* view = ViewFor(path);
  if (view == nullptr) {
    view = OpenOrActivate(path);
    // Opening a file makes its editor the active one, so the user's editor is brought back.
    // `active` cannot be null here, because without an active editor `follow` is true.
    if (view != nullptr && !follow) Activate(active);
  } else if (follow) {
    Activate(view);
  }
  // ShowRunLine scrolls within the editor if needed but leaves its caret alone, so this is done
  // for an editor in the background too.
  if (view != nullptr) view->ShowRunLine(line);
}

// A host started after the breakpoints were set knows none of them: they go to it before the
// channel is followed, so the channel cannot pass one of them in between.
void StudioFrame::BeginDebug(int trunk) {
  for (CLarkspurView* view : Views()) {
    const QByteArray path = view->Document().LoweredCurrentPath();
    // A script that was never given a current path has no name the host could know it by, so its
    // breakpoints are not sent.
    if (path.isEmpty()) continue;
    for (int line : view->Breakpoints()) m_debug->SetStop(line, path);
  }
  m_debug->BeginDebug(trunk);
}

void StudioFrame::OnBreakpointToggled(CLarkspurView* view, int line, bool set) {
  // Setting and clearing send the same lower-case path as BeginDebug does, so a breakpoint is
  // cleared under the name it was set with as long as the current path stays the same.
  const QByteArray path = view->Document().LoweredCurrentPath();
  if (set) m_debug->SetStop(line, path);
  else m_debug->ClearStop(line, path);
}
