#pragma once
// Loads scripts on a thread of their own, for the window and for the headless host's
// commands. A load compiles (which may take long) and then stops the host's scheduling thread
// and waits for it, and that thread may itself be waiting for the GUI thread to write a row,
// so the GUI thread hands loads to this worker and never waits for one; the headless command
// reader goes on reading meanwhile. Loads run one after another in the order they were asked
// for; after each, `finished` (when given) is called on the worker thread with the path.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class HostRuntime;

class ScriptLoader {
public:
  using Finished = std::function<void(const std::string& path)>;

  ScriptLoader(HostRuntime& runtime, Finished finished);
  ~ScriptLoader();
  ScriptLoader(const ScriptLoader&) = delete;
  ScriptLoader& operator=(const ScriptLoader&) = delete;

  // Never blocks; ignored once Finish has begun.
  void Request(const std::string& path);
  // Lets the load under way end, drops the ones still waiting, and ends the worker. Blocks, so
  // the GUI thread calls it only while it goes on serving the rows (MainWindow::Shutdown).
  void Finish();

private:
  void Work();

  HostRuntime& m_runtime;
  Finished m_finished;
  std::mutex m_lock;
  std::condition_variable m_wake;
  std::deque<std::string> m_pending;
  bool m_finishing = false;
  std::thread m_worker;
};
