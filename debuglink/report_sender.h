#pragma once
// The queue between the posting functions and the wire. A report (one call of a posting
// function: its datagrams, each with the pause that follows it) is queued and the call returns;
// the link's sender thread sends the reports in queue order and takes their pauses, so the
// wire sees the same bytes, order and spacing as when the poster sent and paused itself.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "debuglink/datagram.h"

namespace xvc::debuglink {

// One datagram and the pause after it. An empty datagram is a pause alone.
struct PacedDatagram {
  Bytes bytes;
  uint32_t pauseMs = 0;
};

// What one posting call sends. Reports of the same kind for the same function stand for the
// same thing at different moments: the later one makes the earlier one stale.
struct Report {
  DatagramType kind;
  std::string function;  // empty for position reports: the latest position replaces any other
  std::vector<PacedDatagram> datagrams;
};

class ReportSender {
public:
  using Send = std::function<void(const Bytes& datagram)>;

  // Reports waiting at most; a report that finds the queue full is dropped. Replacement keeps
  // one waiting report per kind and function, so a script would need this many functions
  // with variables before a report is lost.
  static constexpr size_t kCapacity = 4096;

  explicit ReportSender(Send send) : m_send(std::move(send)) {}
  ~ReportSender() { Stop(); }
  ReportSender(const ReportSender&) = delete;
  ReportSender& operator=(const ReportSender&) = delete;

  // Queues `report` and returns at once. While a report of the same kind and function waits
  // (not yet begun), `report` takes its place in the queue instead. False when the report was
  // dropped because the queue is full or the sender stopped. A report with no datagrams is not
  // queued.
  bool Post(Report report);
  // A pause of `ms` after the report posted last, before whatever is posted next: added to
  // that report while it has not been sent to its end, or queued alone after it.
  void PauseAfterLast(uint32_t ms);
  // Waits until everything posted so far has been sent and its pauses taken.
  void Flush();
  // Sends everything that waits, pauses included, and ends the sender thread for good: from
  // the moment it is called, reports are refused (the link is closing; a thread started again
  // then could outlive it).
  void Stop();

  // Reports dropped because the queue was full, and reports replaced while they waited.
  uint64_t Dropped() const;
  uint64_t Replaced() const;

private:
  struct Entry {
    uint64_t id;
    Report report;
    uint32_t pauseAfterMs = 0;  // pauses added by PauseAfterLast
    bool replaceable = true;    // false for a pause queued alone
  };
  using Key = std::pair<DatagramType, std::string>;

  Entry* FindWaiting(uint64_t id);
  void Enqueue(Entry entry);
  void Run();

  const Send m_send;
  mutable std::mutex m_lock;
  std::condition_variable m_changed;  // a report queued, one sent, or stopping
  std::deque<Entry> m_waiting;        // in the order of their ids
  std::map<Key, uint64_t> m_waitingByKey;
  // The entry being sent, and the pauses added to it after it was taken.
  bool m_busy = false;
  uint64_t m_busyId = 0;
  uint32_t m_busyPauseAfterMs = 0;
  uint64_t m_nextId = 1;
  uint64_t m_lastId = 0;  // the entry the latest post queued or replaced
  bool m_stopping = false;
  uint64_t m_dropped = 0;
  uint64_t m_replaced = 0;
  std::mutex m_stopLock;  // one Stop at a time joins the thread
  std::thread m_thread;
};

}  // namespace xvc::debuglink
