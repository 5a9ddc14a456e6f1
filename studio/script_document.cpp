#include "studio/script_document.h"

#include "platform/encoding.h"
#include "script/compiler/vsystem.h"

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
