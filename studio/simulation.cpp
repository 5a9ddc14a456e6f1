#include "studio/simulation.h"

#include <QDir>
#include <QProcess>

#include "platform/app_dir.h"
#include "platform/profile.h"

namespace {

constexpr const char* kProfileName = "CTI.ini";
constexpr const char* kStartSection = "启动文件";
constexpr const char* kStartKey = "文件";
constexpr const char* kHostProgram = "Brannock";
constexpr const char* kHostArgument = "1";
constexpr const char* kPhoneProgram = "Wicket";

}  // namespace

Simulation::Simulation() : m_folder(QString::fromStdString(xvc::ExecutableDirectory())) {}

std::string Simulation::ProfilePath() { return xvc::ApplicationDirectory() + kProfileName; }

bool Simulation::WriteStartScript(const QString& path) {
  return xvc::WriteProfileString(ProfilePath(), kStartSection, kStartKey, path.toStdString());
}

QList<qint64> Simulation::StartPrograms() {
  QList<qint64> started;
  const QDir folder(m_folder);
  qint64 pid = 0;
  if (QProcess::startDetached(folder.filePath(QString::fromUtf8(kHostProgram)),
                              {QString::fromUtf8(kHostArgument)}, QString(), &pid))
    started << pid;
  if (QProcess::startDetached(folder.filePath(QString::fromUtf8(kPhoneProgram)), {}, QString(), &pid))
    started << pid;
  m_started += started;
  return started;
}
