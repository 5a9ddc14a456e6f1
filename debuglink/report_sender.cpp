// Threads: any thread posts (in the engine, the one scheduling thread of all trunks), and
// returns as soon as the report is queued. One sender thread per link, started by the first
// post, takes the reports in queue order and sends each one's datagrams with their pauses
// (through the system clock) before it takes the next, so the pauses pace the wire and no
// longer the poster. A report replaced while it waits keeps its place in the queue: the studio
// gets the latest values of a function at the moment the old ones would have come. A report
// the thread has begun is never changed; a newer one of its kind queues behind it.
#include "debuglink/report_sender.h"

#include <algorithm>

#include "platform/clock.h"

namespace xvc::debuglink {

ReportSender::Entry* ReportSender::FindWaiting(uint64_t id) {
  // Entries wait in the order of their ids: replacing one keeps its id.
  auto at = std::lower_bound(m_waiting.begin(), m_waiting.end(), id,
                             [](const Entry& entry, uint64_t wanted) { return entry.id < wanted; });
  return at != m_waiting.end() && at->id == id ? &*at : nullptr;
}

void ReportSender::Enqueue(Entry entry) {
  m_lastId = entry.id;
  m_waiting.push_back(std::move(entry));
  if (!m_thread.joinable()) m_thread = std::thread([this] { Run(); });
  m_changed.notify_all();
}

bool ReportSender::Post(Report report) {
  if (report.datagrams.empty()) return true;
  std::lock_guard lock(m_lock);
  if (m_stopping) return false;
  const Key key{report.kind, report.function};
  if (auto it = m_waitingByKey.find(key); it != m_waitingByKey.end()) {
    if (Entry* stale = FindWaiting(it->second)) {
      stale->report = std::move(report);
      stale->pauseAfterMs = 0;  // its pauses came with it; the new report's come after it
      m_lastId = stale->id;
      ++m_replaced;
      return true;
    }
  }
  if (m_waiting.size() >= kCapacity) {
    ++m_dropped;
    return false;
  }
  const uint64_t id = m_nextId++;
  m_waitingByKey[key] = id;
  Enqueue(Entry{id, std::move(report), 0, true});
  return true;
}

void ReportSender::PauseAfterLast(uint32_t ms) {
  if (ms == 0) return;
  std::lock_guard lock(m_lock);
  if (m_stopping) return;
  if (Entry* last = FindWaiting(m_lastId)) {
    last->pauseAfterMs += ms;
    return;
  }
  if (m_busy && m_busyId == m_lastId) {
    m_busyPauseAfterMs += ms;
    return;
  }
  // The last report is on the wire with its pauses taken: this pause spaces it from the next.
  if (m_waiting.size() >= kCapacity) {
    ++m_dropped;
    return;
  }
  Enqueue(Entry{m_nextId++, Report{kPosition, {}, {PacedDatagram{{}, ms}}}, 0, false});
}

void ReportSender::Flush() {
  std::unique_lock lock(m_lock);
  m_changed.wait(lock, [this] { return m_waiting.empty() && !m_busy; });
}

void ReportSender::Stop() {
  std::lock_guard stopping(m_stopLock);
  {
    std::lock_guard lock(m_lock);
    m_stopping = true;
    m_changed.notify_all();
  }
  if (m_thread.joinable()) m_thread.join();
}

uint64_t ReportSender::Dropped() const {
  std::lock_guard lock(m_lock);
  return m_dropped;
}

uint64_t ReportSender::Replaced() const {
  std::lock_guard lock(m_lock);
  return m_replaced;
}

void ReportSender::Run() {
  std::unique_lock lock(m_lock);
  for (;;) {
    m_changed.wait(lock, [this] { return !m_waiting.empty() || m_stopping; });
    if (m_waiting.empty()) return;  // stopping, and everything posted before is sent
    Entry entry = std::move(m_waiting.front());
    m_waiting.pop_front();
    if (entry.replaceable) m_waitingByKey.erase(Key{entry.report.kind, entry.report.function});
    m_busy = true;
    m_busyId = entry.id;
    m_busyPauseAfterMs = entry.pauseAfterMs;
    lock.unlock();
    for (const PacedDatagram& datagram : entry.report.datagrams) {
      if (!datagram.bytes.empty()) m_send(datagram.bytes);
      if (datagram.pauseMs > 0) SystemClock().SleepMs(datagram.pauseMs);
    }
    lock.lock();
    // Pauses added while the report was on its way are taken before the next report goes.
    while (m_busyPauseAfterMs > 0) {
      const uint32_t ms = std::exchange(m_busyPauseAfterMs, 0);
      lock.unlock();
      SystemClock().SleepMs(ms);
      lock.lock();
    }
    m_busy = false;
    m_changed.notify_all();
  }
}

}  // namespace xvc::debuglink
