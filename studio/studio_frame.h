#pragma once
// The studio's main frame "语音脚本集成开发环境": one editor per open script in a
// multi-document area, the menus (reduced while no script is open), the toolbar, the status bar
// whose last pane shows the caret's line and column, the "工作区" pane with the workspace tree
// and the "信息输出区" pane with the compiler's messages and the debug page. It owns the
// studio's end of the debug link, started when the frame is created.
//
// Every way of opening a script ends in OpenOrActivate: an open script is activated (paths
// compared without regard to case), an absolute path is opened in a new editor, and a relative
// path that is not open does nothing.
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <memory>

class CLarkspurView;
class DebugClient;
class FindDialog;
class OutputPane;
class QFileDialog;
class QLabel;
class QMdiArea;
class QMdiSubWindow;
class QMenu;
class QMimeData;
class QPrinter;
class Simulation;
class WorkspaceTree;
class FlowTestRun;

class StudioFrame final : public QMainWindow {
  Q_OBJECT

public:
  static constexpr int kRecentFiles = 4;

  // Command numbers of the studio's menus, fixed so that the toolbar and the tests find
  // commands by them.
  enum Command {
    FileNew = 57600, FileOpen = 57601, FileClose = 57602, FileSave = 57603, FileSaveAs = 57604,
    FilePrintSetup = 57606, FilePrint = 57607, FilePrintPreview = 57609, FileRecent1 = 57616,
    AppExit = 57665, EditUndo = 57643, EditCut = 57635, EditCopy = 57634, EditPaste = 57637,
    EditPasteSpecial = 57638, EditSelectAll = 57642, EditFind = 57636, EditFindNext = 57640,
    EditReplace = 57641, ViewToolbar = 59392, ViewStatusBar = 59393, CompileScript = 32771,
    SimulateRun = 32772, ViewVariables = 32775, RunFlowTests = 32776, WindowNew = 57648, WindowCascade = 57650,
    WindowTile = 57651, WindowArrange = 57649, AppAbout = 57664,
  };

  explicit StudioFrame(QWidget* parent = nullptr);
  ~StudioFrame() override;

  // ---- documents ----
  CLarkspurView* NewDocument();
  CLarkspurView* OpenOrActivate(const QString& path);
  // Opens the command line's path 200 ms from now (the frame is shown by then).
  void OpenLater(const QString& commandLine);
  QFileDialog* OpenDialog();
  void OpenRecent(int index);
  QStringList RecentFiles() const;
  CLarkspurView* ActiveView() const;
  QList<CLarkspurView*> Views() const;
  // Files dropped on the frame: each local file is opened or activated.
  void OpenDropped(const QList<QUrl>& urls);
  // Opens or activates `path` and scrolls `function` (when given) into view.
  void ShowFileRequest(const QString& path, const QString& function);

  // ---- compile, simulate, debug ----
  // Compiles the active editor's text; returns the error count (-1 without an editor).
  int Compile();
  // Saves the script when it was changed (asking first; a new script asks for a name),
  // compiles it and, without errors, writes the start-up script, stops the host and the
  // virtual telephone of the last simulation, starts new ones and prepares the debug page.
  // False, with nothing started, without an editor, when the user does not save, when the
  // compile counted errors, when the start-up script cannot be written (reported) or when a
  // host that the studio did not start is running (reported).
  bool Simulate();
  // 运行测试: saves a changed script (asking first), runs the scenarios beside it through
  // xvctest into the output pane and, when it ends (testsFinished), marks the lines they ran
  // and did not run in its margin. False, with nothing started, without an editor, without a
  // file or scenarios, when the user does not save or a run is still going.
  bool RunTests();
  // Hands the engine the breakpoints of every open editor, then follows channel `trunk`.
  void BeginDebug(int trunk);
  // A line report of the followed channel: the editor for `path` shows the run line.
  void ShowDebugLine(const QString& path, int line);
  // False when the debug link's report port could not be opened at creation.
  bool DebugLinkStarted() const { return m_linkStarted; }

  // ---- parts, for the program and its tests ----
  QAction* CommandAction(int id) const;
  QMenu* TopMenu(const QString& title) const;
  OutputPane* Output() const { return m_output; }
  WorkspaceTree* Tree() const { return m_tree; }
  DebugClient* Debug() const { return m_debug; }
  Simulation& Simulator() const { return *m_simulation; }
  QLabel* CaretPane() const { return m_caretPane; }
  QMdiArea* Area() const { return m_area; }
  FindDialog* Finder() const { return m_finder; }
  void ShowAbout();
  // Paste special: the forms the clipboard's content can be pasted in as plain text (its
  // text, the markup of its HTML, the paths of its files), by name, with their texts.
  static QStringList PasteForms(const QMimeData* data, QStringList* texts);
  // Pastes the clipboard into the active editor in form `name` (one of PasteForms); false
  // when there is no editor or no such form.
  bool PasteAs(const QString& name);
  // Saves the active editor; a file that cannot be written is reported (a script that only
  // seems saved is lost when the editor closes). A script without a file saves nothing.
  bool SaveActive();

signals:
  // Every editor created, once its text is loaded.
  void viewOpened(CLarkspurView* view);
  // A run of 运行测试 ended with xvctest's exit status (-1: it did not run).
  void testsFinished(int status);

protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

private:
  void CreateMenus();
  void CreateToolBar();
  void CreateStatusBar();
  void CreateDocks();
  void StartDebugLink();
  QAction* AddCommand(QMenu* menu, const char* text, int id, const QKeySequence& keys = {});
  CLarkspurView* AddView(CLarkspurView* view);
  void OnViewActivated(QMdiSubWindow* window);
  void UpdateMenus();
  void AddRecent(const QString& path);
  void RebuildRecentMenu();
  void SaveActiveAs();
  void PrintActive(bool preview);
  void OnBreakpointToggled(CLarkspurView* view, int line, bool set);
  void WarnNotSaved(const QString& path);
  void Warn(const char* name, const QString& text);
  bool SaveForSimulation(CLarkspurView* view);
  CLarkspurView* ViewFor(const QString& path) const;
  void Activate(CLarkspurView* view);

  QMdiArea* m_area;
  OutputPane* m_output;
  WorkspaceTree* m_tree;
  DebugClient* m_debug;
  FindDialog* m_finder;
  std::unique_ptr<Simulation> m_simulation;
  FlowTestRun* m_flowTests = nullptr;
  QPointer<CLarkspurView> m_testedView;  // the editor 运行测试 is running for
  // One printer for the session, so the page chosen in 打印设置 is the page printed.
  std::unique_ptr<QPrinter> m_printer;
  QLabel* m_caretPane;
  QMenu* m_recentMenu = nullptr;
  QList<QMenu*> m_documentMenus;
  QList<QAction*> m_documentCommands;
  QList<QAction*> m_commands;
  QString m_lastRecent;
  QPointer<CLarkspurView> m_lastRecentView;
  int m_untitled = 0;
  bool m_linkStarted = false;
  // The file of the last line report, as the engine names it (empty before the first).
  QString m_runPath;
};
