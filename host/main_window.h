#pragma once
// The runtime host's main window "原创CTI中间件运行平台": menus, toolbar, status bar, the
// resource bar at the left and the channel list in the middle. It owns the host's engine.
//
// Threads: the engine's initialisation thread, its scheduling thread and the core's scan write
// rows through the GUI thread and wait for it (QtHostView), so the GUI thread never waits for
// them: loads go to a worker (ScriptLoader), readiness is watched by another worker that
// reports back with a queued signal, and closing stops every thread while the GUI thread goes
// on serving their last writes (Shutdown).
#include <QMainWindow>
#include <QString>
#include <memory>
#include <string>
#include <thread>

class ChannelList;
class HostRuntime;
class HostView;
class QFileDialog;
class QtHostView;
class ResourceDock;
class ScriptLoader;

class MainWindow final : public QMainWindow {
  Q_OBJECT

public:
  // `commandLine` as the host was started with: any text asks for the start-up script.
  explicit MainWindow(std::string commandLine, QWidget* parent = nullptr);
  ~MainWindow() override;

  // Opens the debug list window and starts the engine's initialisation; the window stays
  // usable meanwhile, and cardReady follows when the card is ready (or failed).
  void Start();
  // Stops the engine's threads without ever blocking their writes. Idempotent; also done
  // by the destructor.
  void Shutdown();

  // Hands `path` to the loader: a load the engine refuses (card not ready) is reported
  // with a warning box; a path without ".xvc" loads nothing.
  void LoadScriptFile(const QString& path);
  // The open dialog of "载入脚本", already shown; choosing a file loads it.
  QFileDialog* OpenScriptDialog();
  void ShowAbout();

  ChannelList& Channels() const { return *m_channels; }
  ResourceDock& Resources() const { return *m_resources; }
  HostView& View() const;
  HostRuntime& Runtime() const { return *m_runtime; }

signals:
  void cardReady();
  // After every load that LoadScriptFile asked for, refused or not.
  void scriptLoadFinished(const QString& path);
  // The window was closed: the host ends.
  void closed();

protected:
  void closeEvent(QCloseEvent* event) override;

private:
  void CreateMenusAndToolBar();
  void CreateStatusBar();

  ChannelList* m_channels = nullptr;
  ResourceDock* m_resources = nullptr;
  // Destroyed in reverse order: the loader uses the engine, the engine writes to the view.
  std::unique_ptr<QtHostView> m_view;
  std::unique_ptr<HostRuntime> m_runtime;
  std::unique_ptr<ScriptLoader> m_loader;
  std::thread m_readyWatcher;
  bool m_shutDown = false;
};
