/*
 * One lock guards a queue that feeds a single worker, which takes a path, loads it and then
 * reports it.
 */
#include "host/script_loader.h"

#include "host/host_runtime.h"

// m_worker is declared last, so the thread starts after the members that Work uses exist.
ScriptLoader::ScriptLoader(HostRuntime& runtime, Finished finished)
    : m_runtime(runtime), m_finished(std::move(finished)), m_worker([this] { Work(); }) {}

ScriptLoader::~ScriptLoader() { Finish(); }

void ScriptLoader::Request(const std::string& path) {
  {
    std::lock_guard guard(m_lock);
    if (m_finishing) return;
    m_pending.push_back(path);
  }
  m_wake.notify_one();
}

void ScriptLoader::Finish() {
  {
    std::lock_guard guard(m_lock);
    m_finishing = true;
    m_pending.clear();
  }
  m_wake.notify_one();
  if (m_worker.joinable()) m_worker.join();
}

void ScriptLoader::Work() {
  for (;;) {
    std::string path;
    {
      std::unique_lock lock(m_lock);
      m_wake.wait(lock, [this] { return m_finishing || !m_pending.empty(); });
      if (m_finishing) return;
      path = std::move(m_pending.front());
      m_pending.pop_front();
    }
    // Runs with the lock released, so Request need not wait for a load.
    m_runtime.LoadScript(path);
    if (m_finished) m_finished(path);
  }
}
