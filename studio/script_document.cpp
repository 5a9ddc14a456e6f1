#include "studio/script_document.h"

#include "platform/encoding.h"
#include "script/system/vsystem.h"

QString FromGbk(const QByteArray& gbk) {
  return QString::fromStdString(xvc::GbkToUtf8(std::string_view(gbk.constData(), size_t(gbk.size()))));
}

QString FromGbk(const char* gbk) { return FromGbk(QByteArray(gbk ? gbk : "")); }

QString FromPathBytes(const QByteArray& bytes) {
  const std::string_view view(bytes.constData(), size_t(bytes.size()));
  return xvc::IsValidUtf8(view) ? QString::fromUtf8(bytes) : FromGbk(bytes);
}

QByteArray ToGbk(const QString& text) {
  return QByteArray::fromStdString(xvc::Utf8ToGbk(text.toStdString()));
}

namespace {

// Undecodable byte b stands as U+F700 + b. The range lies beyond the code points that GBK's
// user-defined areas map to, so no GBK character is ever taken for a kept byte.
constexpr char16_t kKeptByteBase = 0xF700;

bool IsKeptByte(QChar c) { return c.unicode() >= kKeptByteBase + 0x80 && c.unicode() <= kKeptByteBase + 0xFF; }

bool RoundTrips(std::string_view gbk, std::string& utf8) {
  utf8 = xvc::GbkToUtf8(gbk);
  return xvc::Utf8ToGbk(utf8) == gbk;
}

// The bytes a run of text stands for; a run holds no kept byte or nothing else.
void AppendDecoded(QString& out, std::string_view bytes) {
  std::string utf8;
  if (RoundTrips(bytes, utf8)) {
    out += QString::fromStdString(utf8);
    return;
  }
  // Something in the run does not survive a round trip: character by character, each lead
  // byte with its trail byte when the pair is a GBK character, alone otherwise.
  for (size_t i = 0; i < bytes.size();) {
    const auto lead = uint8_t(bytes[i]);
    if (lead < 0x80) {
      out += QChar(lead);
      ++i;
      continue;
    }
    if (i + 1 < bytes.size() && RoundTrips(bytes.substr(i, 2), utf8) && utf8.find('?') == std::string::npos) {
      out += QString::fromStdString(utf8);
      i += 2;
      continue;
    }
    out += QChar(char16_t(kKeptByteBase + lead));
    ++i;
  }
}

}  // namespace

QString ScriptTextFromBytes(const QByteArray& bytes) {
  QString out;
  // Line by line, so that one bad byte sends only its own line the slow way.
  qsizetype start = 0;
  while (start < bytes.size()) {
    qsizetype end = bytes.indexOf('\n', start);
    end = end < 0 ? bytes.size() : end + 1;
    AppendDecoded(out, std::string_view(bytes.constData() + start, size_t(end - start)));
    start = end;
  }
  return out;
}

QByteArray ScriptBytesFromText(const QString& text) {
  QByteArray out;
  qsizetype start = 0;
  auto flush = [&](qsizetype end) {
    if (end > start) out += ToGbk(text.mid(start, end - start));
  };
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (!IsKeptByte(text[i])) continue;
    flush(i);
    out += char(text[i].unicode() - kKeptByteBase);
    start = i + 1;
  }
  flush(text.size());
  return out;
}

// One trunk, no debug link of its own: the studio's script system only compiles.
CLarkspurDoc::CLarkspurDoc(QObject* parent)
    : QObject(parent), m_system(std::make_unique<CVSystem>(0, 1, false, 0, 0, 0, 0, 0, 0)) {
  m_system->msgContext = this;
  m_system->msgCallback = &CLarkspurDoc::OnCompilerMessage;
}

CLarkspurDoc::~CLarkspurDoc() = default;

QByteArray CLarkspurDoc::LoweredPath() const {
  return QByteArray::fromStdString(xvc::AsciiLower(m_path.toStdString()));
}

QByteArray CLarkspurDoc::LoweredCurrentPath() const {
  return QByteArray::fromStdString(xvc::AsciiLower(m_currentPath.toStdString()));
}

int CLarkspurDoc::Compile(const QByteArray& gbkText) {
  const QByteArray name = LoweredPath();
  m_system->LoadScript(name.constData(), gbkText.constData(), int(gbkText.size()), true);
  return ErrorCount();
}

int CLarkspurDoc::ErrorCount() const { return m_system->errorCount; }

QStringList CLarkspurDoc::IvrFunctionNames() const {
  CStringArray names;
  m_system->GetIVRFuncName(names);
  QStringList out;
  for (const std::string& name : names) out << FromGbk(QByteArray::fromStdString(name));
  return out;
}

void CLarkspurDoc::OnCompilerMessage(void* context, int, int, const char* text) {
  emit static_cast<CLarkspurDoc*>(context)->compileMessage(FromGbk(text));
}
