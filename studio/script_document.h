#pragma once
// One open script: its path, the path it was last opened or saved under with Save, and its own
// script system, used only to compile the editor's text and to answer questions about the
// compiled files, functions and variables. Scripts never run inside the studio.
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>

class CVSystem;

class CLarkspurDoc final : public QObject {
  Q_OBJECT

public:
  explicit CLarkspurDoc(QObject* parent = nullptr);
  ~CLarkspurDoc() override;

  // The file the document stands for; empty for a new document.
  const QString& PathName() const { return m_path; }
  void SetPathName(const QString& path) { m_path = path; }
  // Set when the document is opened and refreshed by Save; Save As leaves it alone until the
  // next Save, so a simulation runs the file as last saved with Save.
  const QString& CurrentPath() const { return m_currentPath; }
  void SetCurrentPath(const QString& path) { m_currentPath = path; }
  // The lower-cased path, as the compiler and the running engine name the file.
  QByteArray LoweredPath() const;
  QByteArray LoweredCurrentPath() const;

  // Compiles `gbkText` under the lower-cased path; every compiler message arrives through
  // compileMessage while this runs. Returns the compiler's error count.
  int Compile(const QByteArray& gbkText);
  int ErrorCount() const;
  CVSystem& ScriptSystem() const { return *m_system; }
  // The compiled voice functions ("所有" is not among them).
  QStringList IvrFunctionNames() const;

signals:
  void compileMessage(const QString& text);

private:
  static void OnCompilerMessage(void* context, int, int, const char* text);

  QString m_path;
  QString m_currentPath;
  std::unique_ptr<CVSystem> m_system;
};

// GBK bytes of a script, or of a compiler message, as a person reads them.
QString FromGbk(const QByteArray& gbk);
QString FromGbk(const char* gbk);
// Text the script system or the debug link names a file by: file paths are the system's UTF-8,
// anything else is taken as GBK.
QString FromPathBytes(const QByteArray& bytes);
QByteArray ToGbk(const QString& text);

// A script file's bytes as the editor holds them, and back. Bytes that are not GBK (a stray
// byte, a character of another code page) each become one character of a private-use range
// and turn back into the same byte, so an edit elsewhere in the file leaves them as they were.
QString ScriptTextFromBytes(const QByteArray& bytes);
QByteArray ScriptBytesFromText(const QString& text);
