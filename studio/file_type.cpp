/*
 * Builds the contents of two files from embedded resources, writes each one that differs from what
 * is on disk, and then runs the matching cache tool for each file written. The result of
 * WriteIfChanged drives both the refresh and the final success value.
 */
#include "studio/file_type.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

namespace {

constexpr const char* kDesktopResource = ":/studio/larkspur.desktop";
constexpr const char* kMimeResource = ":/studio/larkspur-xvc.xml";
constexpr const char* kDesktopFile = "applications/larkspur.desktop";
constexpr const char* kMimeFile = "mime/packages/larkspur-xvc.xml";
// Must match the line in the desktop resource character for character; otherwise DesktopEntryFor
// replaces nothing and the entry keeps its own Exec line.
constexpr const char* kExecLine = "Exec=Larkspur %f";

QByteArray Resource(const char* name) {
  QFile file(QString::fromUtf8(name));
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// 0: unchanged, 1: written, -1: failed.
int WriteIfChanged(const QString& path, const QByteArray& bytes) {
  QFile current(path);
  if (current.open(QIODevice::ReadOnly) && current.readAll() == bytes) return 0;
  current.close();
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) return -1;
  return 1;
}

// A desktop without the tool is passed over quietly, and the tool's exit code is not reported
// either.
void Refresh(const char* tool, const QString& folder) {
  const QString program = QStandardPaths::findExecutable(QString::fromUtf8(tool));
  // Waited for: it runs only when the files changed, and leaves nothing running behind.
  if (!program.isEmpty()) QProcess::execute(program, {folder});
}

}  // namespace

QString DesktopEntryFor(const QString& studioProgram) {
  // The backslash has to come first: "a$b" becomes "a\$b", and a later backslash pass would double
  // the one just added. The %f stays outside the quotes, where the desktop puts the file name.
  QString quoted = studioProgram;
  for (const char* special : {"\\", "\"", "`", "$"})
    quoted.replace(QString::fromUtf8(special), QStringLiteral("\\") + QString::fromUtf8(special));
  QString entry = QString::fromUtf8(Resource(kDesktopResource));
  entry.replace(QString::fromUtf8(kExecLine), QStringLiteral("Exec=\"%1\" %f").arg(quoted));
  return entry;
}

bool RegisterScriptFileType(const QString& studioProgram) {
  const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  if (data.isEmpty()) return false;
  const QDir root(data);
  // Both files are attempted even when the first fails, and each is refreshed on its own.
  const int mime = WriteIfChanged(root.filePath(QString::fromUtf8(kMimeFile)), Resource(kMimeResource));
  const int desktop =
      WriteIfChanged(root.filePath(QString::fromUtf8(kDesktopFile)), DesktopEntryFor(studioProgram).toUtf8());
  // The tool takes the mime folder itself, not the packages folder inside it that holds the file.
  if (mime == 1) Refresh("update-mime-database", root.filePath(QStringLiteral("mime")));
  if (desktop == 1) Refresh("update-desktop-database", root.filePath(QStringLiteral("applications")));
  return mime >= 0 && desktop >= 0;
}
