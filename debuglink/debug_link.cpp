#include "debuglink/debug_link.h"

#include <cstring>
#include <string_view>
#include <vector>

#include <arpa/inet.h>

#include "debuglink/debug_ports.h"

namespace xvc::debuglink {
namespace {

// Absent texts read as empty, so a caller's null pointer never reaches strlen.
std::string_view Text(const char* text) { return std::string_view(text != nullptr ? text : ""); }

std::optional<Ipv4Endpoint> ParseEndpoint(const char* address, int32_t port) {
  in_addr parsed{};
  if (address == nullptr || port < 0 || port > 65535 || inet_pton(AF_INET, address, &parsed) != 1) {
    return std::nullopt;
  }
  return Ipv4Endpoint{ntohl(parsed.s_addr), uint16_t(port)};
}

}  // namespace

DebugLink::DebugLink() : m_sender([this](const Bytes& datagram) { SendReport(datagram); }) {}

DebugLink::~DebugLink() { Close(); }

bool DebugLink::Open(int port, VB_DebugCallback callback, void* context) {
  return Open(kLoopbackAddress, port, callback, context);
}

bool DebugLink::Open(const char* address, int port, VB_DebugCallback callback, void* context) {
  bool opened = m_endpoint.IsOpen();
  if (!opened) {
    if (const auto local = ParseEndpoint(address, 0)) {
      opened = m_endpoint.Open(local->ip, port, [this](std::span<const uint8_t> datagram, uint32_t sender) {
        Receive(datagram, sender);
      });
    }
  }
  std::lock_guard lock(m_callbackLock);
  m_callback = callback;
  m_context = context;
  return opened;
}

// The reports posted before go out first, with their pauses, while the socket is still open.
void DebugLink::Close() {
  m_sender.Stop();
  m_endpoint.Close();
}

void DebugLink::Flush() { m_sender.Flush(); }

void DebugLink::PostPause(int32_t ms) {
  if (ms > 0) m_sender.PauseAfterLast(uint32_t(ms));
}

void DebugLink::SetCommandAddr(const char* address, int32_t port) {
  std::lock_guard lock(m_addrLock);
  m_commandAddr = ParseEndpoint(address, port);
}

void DebugLink::SetReportAddr(const char* address, int32_t port) {
  std::lock_guard lock(m_addrLock);
  m_reportAddr = ParseEndpoint(address, port);
}

void DebugLink::Receive(std::span<const uint8_t> datagram, uint32_t senderIp) {
  PeerAddresses peers;
  {
    std::lock_guard lock(m_addrLock);
    if (m_commandAddr) peers.commandIp = m_commandAddr->ip;
    if (m_reportAddr) peers.reportIp = m_reportAddr->ip;
  }
  std::lock_guard lock(m_callbackLock);
  DispatchDatagram(datagram, senderIp, peers, m_callback, m_context);
}

bool DebugLink::SendCommand(const Bytes& datagram) {
  std::optional<Ipv4Endpoint> to;
  {
    std::lock_guard lock(m_addrLock);
    to = m_commandAddr;
  }
  return to.has_value() && m_endpoint.SendTo(datagram, *to);
}

bool DebugLink::SendReport(const Bytes& datagram) {
  std::optional<Ipv4Endpoint> to;
  {
    std::lock_guard lock(m_addrLock);
    to = m_reportAddr;
  }
  const bool sent = to.has_value() && m_endpoint.SendTo(datagram, *to);
  if (sent) ++m_reportsSent;
  return sent;
}

bool DebugLink::BeginDebug(int32_t trunk) { return SendCommand(EncodeFollowTrunk(trunk)); }

bool DebugLink::StopDebug() { return SendCommand(EncodeStopFollowing()); }

bool DebugLink::SetStop(int32_t line, const char* file) {
  return SendCommand(EncodeSetBreakpoint(line, Text(file)));
}

bool DebugLink::ClearStop(int32_t line, const char* file) {
  return SendCommand(EncodeClearBreakpoint(line, Text(file)));
}

bool DebugLink::ClearAllStop(const char* file) {
  return SendCommand(EncodeClearFileBreakpoints(Text(file)));
}

// Fills up to 20 slots per datagram; every group of slots goes out in each of `encodings`, one
// datagram each, and then the pause follows, the last partial group included. Reports are not
// answered, so a failed send changes nothing here.
void DebugLink::PostValues(int32_t line, const char* function, const char* const* names,
                           int32_t count, std::initializer_list<ValueEncoding> encodings) {
  if (count <= 0 || names == nullptr) return;
  Report report{encodings.begin()->type, std::string(Text(function)), {}};
  std::vector<ValueEntry> slots;
  slots.reserve(kValuesPerDatagram);
  int32_t first = 0;
  auto flush = [&] {
    for (const ValueEncoding& encoding : encodings) {
      for (size_t i = 0; i < slots.size(); ++i) slots[i].value = encoding.valueAt(first + int32_t(i));
      report.datagrams.push_back({EncodeValues(encoding.type, line, Text(function), slots), 0});
    }
    report.datagrams.back().pauseMs = kValuesPauseMs;
    first += int32_t(slots.size());
    slots.clear();
  };
  for (int32_t i = 0; i < count; ++i) {
    slots.push_back({Text(names[i]), 0});
    if (slots.size() == kValuesPerDatagram) flush();
  }
  if (!slots.empty()) flush();
  m_sender.Post(std::move(report));
}

void DebugLink::PostInt(int32_t line, const char* function, const int32_t* values,
                        const char* const* names, int32_t count) {
  if (values == nullptr) return;
  PostValues(line, function, names, count, {{kIntValues, [values](int32_t i) { return values[i]; }}});
}

void DebugLink::PostFloat(int32_t line, const char* function, const float* values,
                          const char* const* names, int32_t count) {
  if (values == nullptr) return;
  PostValues(line, function, names, count,
             {{kFloatValues, [values](int32_t i) { return TruncateToInt32(values[i]); }}});
}

void DebugLink::PostFloatExact(int32_t line, const char* function, const float* values,
                               const char* const* names, int32_t count) {
  if (values == nullptr) return;
  PostValues(line, function, names, count,
             {{kFloatValues, [values](int32_t i) { return TruncateToInt32(values[i]); }},
              {kExactFloatValues, [values](int32_t i) { return FloatBits(values[i]); }}});
}

void DebugLink::AddTextPair(std::string_view name, std::string_view value) {
  uint8_t* at = m_textBatch.data() + m_textUsed;
  std::memcpy(at, name.data(), name.size());
  at[name.size()] = 0;
  std::memcpy(at + name.size() + 1, value.data(), value.size());
  at[name.size() + 1 + value.size()] = 0;
  m_textUsed += name.size() + value.size() + 2;
  ++m_textCount;
}

// The batch as it stands becomes the next datagram of the series, followed by `pauseMs`.
void DebugLink::AddTextDatagram(int32_t line, const char* function, uint32_t pauseMs) {
  if (m_textSeries.datagrams.empty()) m_textSeries.function = std::string(Text(function));
  m_textSeries.datagrams.push_back(
      {EncodeTexts(line, Text(function), m_textCount, std::span<const uint8_t>(m_textBatch.data(), m_textUsed)),
       pauseMs});
}

// A series goes to the queue as one report when it ends, so a newer series of the function
// replaces it whole. A series that never ends still sends the datagrams it split off, as they
// would have gone at once, when the next series begins.
void DebugLink::PostStr(int32_t line, const char* function, int32_t position, const char* value,
                        const char* name) {
  // A pair longer than one datagram can carry keeps its name and loses the end of its value.
  std::string_view nameText = Text(name);
  nameText = nameText.substr(0, GbkCutLength(nameText, kMaxPairText));
  std::string_view valueText = Text(value);
  valueText = valueText.substr(0, GbkCutLength(valueText, kMaxPairText - nameText.size()));
  if (position == kTextFirst || position == kTextAlone) {
    if (!m_textSeries.datagrams.empty()) m_sender.Post(std::exchange(m_textSeries, Report{kTextValues, {}, {}}));
    m_textCount = 0;
    m_textUsed = 0;
    AddTextPair(nameText, valueText);
    if (position == kTextAlone) EndTextSeries(line, function, 0);
    return;
  }
  const size_t pairSize = nameText.size() + valueText.size() + 2;
  // What is batched goes first when this pair would reach the mark. An empty batch is not
  // sent: the pair alone always fits (see kMaxPairText).
  if (m_textCount > 0 && m_textUsed + pairSize >= kTextFlushMark) {
    AddTextDatagram(line, function, kTextSplitPauseMs);
    m_textCount = 0;
    m_textUsed = 0;
  }
  AddTextPair(nameText, valueText);
  if (position == kTextLast) EndTextSeries(line, function, kTextLastPauseMs);
}

void DebugLink::EndTextSeries(int32_t line, const char* function, uint32_t pauseMs) {
  AddTextDatagram(line, function, pauseMs);
  m_sender.Post(std::exchange(m_textSeries, Report{kTextValues, {}, {}}));
}

void DebugLink::SetRunMode(int32_t line, const char* file) {
  m_sender.Post(Report{kPosition, {}, {{EncodePosition(line, Text(file)), kPositionPauseMs}}});
}

}  // namespace xvc::debuglink
