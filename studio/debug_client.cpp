#include "studio/debug_client.h"

#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "debuglink/datagram.h"
#include "debuglink/debug_ports.h"
#include "debuglink/sextant.h"
#include "studio/script_document.h"

namespace {

namespace dl = xvc::debuglink;

// The link lives as long as the process and keeps calling back; the client it reports to may
// be gone by then. The lock guards the address and is held while a report is posted.
std::mutex g_clientLock;
DebugClient* g_client = nullptr;

// One datagram never carries more values than this; a count beyond it is not trusted.
constexpr int32_t kMaxValues = 20;

QByteArray Field(const char* field, size_t size) { return QByteArray(field, int(strnlen(field, size))); }

}  // namespace

DebugClient::DebugClient(QObject* parent) : QObject(parent) {
  std::lock_guard lock(g_clientLock);
  g_client = this;
}

DebugClient::~DebugClient() {
  std::lock_guard lock(g_clientLock);
  if (g_client == this) g_client = nullptr;
}

bool DebugClient::Start(const std::string& iniPath) {
  const auto ports = xvc::debuglink::ReadDebugPorts(iniPath);
  if (!VB_InitCTIDebugAt(ports.reportAddress.c_str(), ports.reportPort, &DebugClient::OnReport, nullptr))
    return false;
  // Commands go where the engine binds; its reports come from there too, and only from there
  // are they accepted.
  VB_SetDebugCTIAddr(xvc::debuglink::PeerAddressFor(ports.commandAddress).c_str(), ports.commandPort);
  return true;
}

void DebugClient::BeginDebug(int trunk) {
  // The engine about to be followed may be one that sends only truncated floats.
  m_exactFloats = false;
  VB_CTIBeginDebug(trunk);
}
void DebugClient::StopDebug() { VB_CTIStopDebug(); }
void DebugClient::SetStop(int line, const QByteArray& loweredPath) {
  VB_CTISetStop(line, loweredPath.constData());
}
void DebugClient::ClearStop(int line, const QByteArray& loweredPath) {
  VB_CTIClearStop(line, loweredPath.constData());
}

void DebugClient::OnReport(void*, int32_t type, const char* detail, const void* data, int32_t) {
  if (data == nullptr) return;
  std::lock_guard lock(g_clientLock);
  DebugClient* client = g_client;
  if (client == nullptr) return;
  switch (type) {
    case dl::kIntValues:
    case dl::kFloatValues:
    case dl::kExactFloatValues: {
      // An engine that sends exact floats sends the truncated ones too, for older studios;
      // once exact ones came, the truncated ones would only overwrite them.
      if (type == dl::kExactFloatValues) client->m_exactFloats = true;
      else if (type == dl::kFloatValues && client->m_exactFloats) break;
      VB_ValuesHeadST head;
      std::memcpy(&head, data, sizeof head);
      const QString function = FromGbk(Field(head.function, sizeof head.function));
      const auto* entries = reinterpret_cast<const uint8_t*>(data) + sizeof head;
      std::vector<std::pair<QString, int32_t>> values;
      for (int32_t i = 0; i < head.count && i < kMaxValues; ++i) {
        VB_ValueST value;
        std::memcpy(&value, entries + size_t(i) * sizeof value, sizeof value);
        values.emplace_back(FromGbk(Field(value.name, sizeof value.name)), value.value);
      }
      QMetaObject::invokeMethod(client, [client, type, function, values] {
        for (const auto& [name, value] : values) {
          if (type == dl::kIntValues) emit client->integerReported(function, name, value);
          else if (type == dl::kFloatValues) emit client->floatReported(function, name, double(value));
          else emit client->floatReported(function, name, double(dl::FloatFromBits(value)));
        }
      }, Qt::QueuedConnection);
      break;
    }
    case dl::kTextValues: {
      const auto* pair = static_cast<const VB_TextPairST*>(data);
      const QString function = FromGbk(detail);
      const QString name = FromGbk(pair->name);
      const QString value = FromGbk(pair->value);
      QMetaObject::invokeMethod(client, [client, function, name, value] {
        emit client->stringReported(function, name, value);
      }, Qt::QueuedConnection);
      break;
    }
    case dl::kPosition: {
      VB_PositionST position;
      std::memcpy(&position, data, sizeof position);
      const QString path = FromPathBytes(Field(position.file, sizeof position.file));
      const int line = position.line;
      QMetaObject::invokeMethod(client, [client, path, line] {
        emit client->lineReported(path, line);
      }, Qt::QueuedConnection);
      break;
    }
    default:
      break;
  }
}
