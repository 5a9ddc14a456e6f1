/*
 * One mutex guards the queue and the two flags; Post and Stop wake Run through m_wake, and Run
 * tells Drain through m_idle that the work is done.
 */
#include "platform/serial_worker.h"

namespace xvc {

void SerialWorker::Start() {
  Stop();
  std::lock_guard lock(m_lock);
  m_stop = false;
  m_thread = std::thread([this] { Run(); });
}

void SerialWorker::Stop() {
  {
    std::lock_guard lock(m_lock);
    m_stop = true;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

void SerialWorker::Post(std::function<void()> job) {
  {
    std::lock_guard lock(m_lock);
    m_jobs.push_back(std::move(job));
  }
  m_wake.notify_one();
}

void SerialWorker::Run() {
  std::unique_lock lock(m_lock);
  for (;;) {
    m_wake.wait(lock, [&] { return m_stop || !m_jobs.empty(); });
    if (m_jobs.empty()) break;  // stopping with nothing left to do
    std::function<void()> job = std::move(m_jobs.front());
    m_jobs.pop_front();
    m_busy = true;
    // Jobs run unlocked, so one may itself Post and posters don't wait for it; m_busy keeps Drain
    // waiting when the queue is empty but its last job still runs.
    lock.unlock();
    job();
    lock.lock();
    m_busy = false;
    if (m_jobs.empty()) m_idle.notify_all();
  }
  m_idle.notify_all();
}

void SerialWorker::Drain() {
  std::unique_lock lock(m_lock);
  if (!m_thread.joinable()) return;
  m_idle.wait(lock, [&] { return m_jobs.empty() && !m_busy; });
}

}  // namespace xvc
