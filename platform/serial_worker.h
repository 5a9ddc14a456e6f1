#pragma once
// One thread that runs jobs in the order they were posted, for the work a caller must not
// wait for: a card driver's reads, conversions and writes of audio files, which may take as
// long as the disk wants while the scheduling thread has every trunk to serve. Posting only
// queues; a job's results go back however its poster arranged (flags, locks of its own).
// Order is the guarantee: a recording's file is complete before a later job reads it.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace xvc {

class SerialWorker {
public:
  SerialWorker() = default;
  ~SerialWorker() { Stop(); }
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Starts the thread (after stopping a running one).
  void Start();
  // Runs every job posted so far, then ends the thread: nothing queued is lost.
  void Stop();
  // Queues a job; it runs after every job posted before it.
  void Post(std::function<void()> job);
  // Waits until every job posted before has run; at once when the thread is not running.
  void Drain();

private:
  void Run();
  std::mutex m_lock;
  std::condition_variable m_wake;
  std::condition_variable m_idle;
  std::deque<std::function<void()>> m_jobs;
  bool m_busy = false;
  bool m_stop = false;
  std::thread m_thread;
};

}  // namespace xvc
