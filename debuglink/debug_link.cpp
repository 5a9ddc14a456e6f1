#include "debuglink/debug_link.h"

#include <cstring>
#include <string_view>
#include <vector>

#include <arpa/inet.h>

#include "platform/clock.h"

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

void Pause(uint32_t ms) { SystemClock().SleepMs(ms); }

}  // namespace

DebugLink::~DebugLink() { Close(); }

bool DebugLink::Open(int port, VB_DebugCallback callback, void* context) {
  bool opened = m_endpoint.IsOpen() ||
                m_endpoint.Open(port, [this](std::span<const uint8_t> datagram, uint32_t sender) {
                  Receive(datagram, sender);
                });
  std::lock_guard lock(m_callbackLock);
  m_callback = callback;
  m_context = context;
  return opened;
}

void DebugLink::Close() { m_endpoint.Close(); }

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
  return to.has_value() && m_endpoint.SendTo(datagram, *to);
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

// Fills up to 20 slots per datagram; every group of slots is sent in each of `encodings`, one
// datagram each, and then the pause follows, the last partial group included. Reports are not
// answered, so a failed send changes nothing here.
void DebugLink::PostValues(int32_t line, const char* function, const char* const* names,
                           int32_t count, std::initializer_list<ValueEncoding> encodings) {
  if (count <= 0 || names == nullptr) return;
  std::vector<ValueEntry> slots;
  slots.reserve(kValuesPerDatagram);
  int32_t first = 0;
  auto flush = [&] {
    for (const ValueEncoding& encoding : encodings) {
      for (size_t i = 0; i < slots.size(); ++i) slots[i].value = encoding.valueAt(first + int32_t(i));
      SendReport(EncodeValues(encoding.type, line, Text(function), slots));
    }
    Pause(kValuesPauseMs);
    first += int32_t(slots.size());
    slots.clear();
  };
  for (int32_t i = 0; i < count; ++i) {
    slots.push_back({Text(names[i]), 0});
    if (slots.size() == kValuesPerDatagram) flush();
  }
  if (!slots.empty()) flush();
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

void DebugLink::SendTextBatch(int32_t line, const char* function) {
  SendReport(EncodeTexts(line, Text(function), m_textCount,
                         std::span<const uint8_t>(m_textBatch.data(), m_textUsed)));
}

void DebugLink::PostStr(int32_t line, const char* function, int32_t position, const char* value,
                        const char* name) {
  // A pair longer than one datagram can carry keeps its name and loses the end of its value.
  std::string_view nameText = Text(name);
  nameText = nameText.substr(0, GbkCutLength(nameText, kMaxPairText));
  std::string_view valueText = Text(value);
  valueText = valueText.substr(0, GbkCutLength(valueText, kMaxPairText - nameText.size()));
  if (position == kTextFirst || position == kTextAlone) {
    m_textCount = 0;
    m_textUsed = 0;
    AddTextPair(nameText, valueText);
    if (position == kTextAlone) SendTextBatch(line, function);
    return;
  }
  const size_t pairSize = nameText.size() + valueText.size() + 2;
  // What is batched goes first when this pair would reach the mark. An empty batch is not
  // sent: the pair alone always fits (see kMaxPairText).
  if (m_textCount > 0 && m_textUsed + pairSize >= kTextFlushMark) {
    SendTextBatch(line, function);
    Pause(kTextSplitPauseMs);
    m_textCount = 0;
    m_textUsed = 0;
  }
  AddTextPair(nameText, valueText);
  if (position == kTextLast) {
    SendTextBatch(line, function);
    Pause(kTextLastPauseMs);
  }
}

void DebugLink::SetRunMode(int32_t line, const char* file) {
  SendReport(EncodePosition(line, Text(file)));
  Pause(kPositionPauseMs);
}

}  // namespace xvc::debuglink
