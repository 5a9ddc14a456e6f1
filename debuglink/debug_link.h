#pragma once
// One end of the debug link: the two peer addresses, the host callback, the text batch of the
// variable report, the queue of reports with its sender thread, and the UDP endpoint. The
// library keeps one per process behind its exports; tests make several, so both ends can run
// in one process.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>

#include "debuglink/datagram.h"
#include "debuglink/dispatcher.h"
#include "debuglink/report_sender.h"
#include "debuglink/sextant.h"
#include "debuglink/udp_endpoint.h"

namespace xvc::debuglink {

// Pauses that pace the reports, taken on the link's sender thread through the system clock.
inline constexpr uint32_t kValuesPauseMs = 200;
inline constexpr uint32_t kTextSplitPauseMs = 50;
inline constexpr uint32_t kTextLastPauseMs = 100;
inline constexpr uint32_t kPositionPauseMs = 50;

// Where a text variable stands in the series of one function's texts.
inline constexpr int32_t kTextFirst = 0;
inline constexpr int32_t kTextLast = -1;
inline constexpr int32_t kTextAlone = -100;

class DebugLink {
public:
  DebugLink();
  // The reports posted before are sent, then the receiving thread ends and the socket closes,
  // before anything else goes.
  ~DebugLink();
  DebugLink(const DebugLink&) = delete;
  DebugLink& operator=(const DebugLink&) = delete;

  // Opens the endpoint on `address`, a dotted IPv4 text (see UdpEndpoint::Open), and then
  // records callback and context. A text that is not an address opens nothing and returns
  // false (the callback is still recorded, as it would be for a port that cannot be bound).
  // Once open, a further call keeps the socket (and its address), records the new callback
  // and context and returns true. Either way, after it returns the old callback is not
  // running any more, unless the call was made by that callback itself.
  bool Open(const char* address, int port, VB_DebugCallback callback, void* context);
  // The same on 127.0.0.1.
  bool Open(int port, VB_DebugCallback callback, void* context);
  // Sends the reports that wait (with their pauses), then closes the socket. Reports posted
  // afterwards are dropped.
  void Close();
  // Waits until every report posted so far has been sent and its pauses taken.
  void Flush();
  // Report datagrams the socket took so far.
  uint64_t ReportsSent() const { return m_reportsSent; }
  // Reports dropped because the queue was full, and reports replaced while they waited.
  uint64_t ReportsDropped() const { return m_sender.Dropped(); }
  uint64_t ReportsReplaced() const { return m_sender.Replaced(); }
  uint16_t LocalPort() const { return m_endpoint.LocalPort(); }

  // Addresses from a dotted IPv4 text; anything else (or a port outside 0..65535) leaves the
  // address invalid, so sends to it fail and nothing is accepted from it.
  void SetCommandAddr(const char* address, int32_t port);
  void SetReportAddr(const char* address, int32_t port);

  bool BeginDebug(int32_t trunk);
  bool StopDebug();
  bool SetStop(int32_t line, const char* file);
  bool ClearStop(int32_t line, const char* file);
  bool ClearAllStop(const char* file);

  // Reports. Each queues its datagrams with the pauses between them and returns at once; the
  // sender thread sends them in order. A report of a kind (positions; the integers, floats or
  // texts of one function) replaces the one of the same kind that still waits.
  void PostInt(int32_t line, const char* function, const int32_t* values,
               const char* const* names, int32_t count);
  void PostFloat(int32_t line, const char* function, const float* values,
                 const char* const* names, int32_t count);
  // As PostFloat, and each type 60 datagram is followed at once by a type 100 datagram of the
  // same entries carrying the exact values; the pause comes after the pair.
  void PostFloatExact(int32_t line, const char* function, const float* values,
                      const char* const* names, int32_t count);
  void PostStr(int32_t line, const char* function, int32_t position, const char* value,
               const char* name);
  void SetRunMode(int32_t line, const char* file);
  // A pause of `ms` after the report posted last (nothing for 0 or less).
  void PostPause(int32_t ms);

private:
  bool SendCommand(const Bytes& datagram);
  bool SendReport(const Bytes& datagram);
  void Receive(std::span<const uint8_t> datagram, uint32_t senderIp);
  struct ValueEncoding {
    DatagramType type;
    std::function<int32_t(int32_t index)> valueAt;
  };
  void PostValues(int32_t line, const char* function, const char* const* names, int32_t count,
                  std::initializer_list<ValueEncoding> encodings);
  void AddTextPair(std::string_view name, std::string_view value);
  void AddTextDatagram(int32_t line, const char* function, uint32_t pauseMs);
  void EndTextSeries(int32_t line, const char* function, uint32_t pauseMs);

  // Read by the receiving thread, written by the embedding program.
  mutable std::mutex m_addrLock;
  std::optional<Ipv4Endpoint> m_commandAddr;
  std::optional<Ipv4Endpoint> m_reportAddr;

  // Held while a callback runs, so replacing the callback waits for the one in progress.
  std::recursive_mutex m_callbackLock;
  VB_DebugCallback m_callback = nullptr;
  void* m_context = nullptr;

  // The text batch and the series it belongs to are the one thread's that posts a report
  // series; they are not locked.
  std::array<uint8_t, kTextBatchSize> m_textBatch{};
  int32_t m_textCount = 0;
  size_t m_textUsed = 0;
  Report m_textSeries{kTextValues, {}, {}};

  std::atomic<uint64_t> m_reportsSent{0};
  UdpEndpoint m_endpoint;
  // After the endpoint, so it goes first: its thread sends through the endpoint.
  ReportSender m_sender;
};

// The link behind the exported functions.
DebugLink& ProcessDebugLink();

}  // namespace xvc::debuglink
