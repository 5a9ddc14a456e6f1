#include "studio/simulation.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QDir>
#include <QProcess>
#include <csignal>

#include "platform/app_dir.h"
#include "platform/instance_lock.h"
#include "platform/profile.h"

namespace {

constexpr const char* kProfileName = "CTI.ini";
constexpr const char* kStartSection = "启动文件";
constexpr const char* kStartKey = "文件";
constexpr const char* kHostProgram = "Brannock";
constexpr const char* kHostArgument = "1";
constexpr const char* kPhoneProgram = "Wicket";
// A host asked to end closes its window at once; one that has not ended by then is stuck.
constexpr int kEndWaitMs = 5000;
constexpr int kKillWaitMs = 2000;

int OpenProcessHandle(qint64 pid) { return int(syscall(SYS_pidfd_open, pid_t(pid), 0)); }

bool SendSignal(int handle, int signal) {
  return syscall(SYS_pidfd_send_signal, handle, signal, nullptr, 0) == 0;
}

// True once the process behind `handle` has ended (or within `ms` milliseconds).
bool WaitEnded(int handle, int ms) {
  pollfd ended{handle, POLLIN, 0};
  return poll(&ended, 1, ms) > 0;
}

}  // namespace

Simulation::Simulation() : m_folder(QString::fromStdString(xvc::ExecutableDirectory())) {}

Simulation::~Simulation() {
  // The programs go on after the studio ends; only the handles are given back.
  for (const Running& program : m_running) close(program.handle);
}

std::string Simulation::ProfilePath() { return xvc::ApplicationDirectory() + kProfileName; }

bool Simulation::WriteStartScript(const QString& path) {
  return xvc::WriteProfileString(ProfilePath(), kStartSection, kStartKey, path.toStdString());
}

bool Simulation::HostRunning() { return !xvc::SingleInstanceLock(kHostProgram).Acquired(); }

void Simulation::StopStarted() {
  for (const Running& program : m_running) {
    if (!WaitEnded(program.handle, 0) && SendSignal(program.handle, SIGTERM) &&
        !WaitEnded(program.handle, kEndWaitMs) && SendSignal(program.handle, SIGKILL))
      WaitEnded(program.handle, kKillWaitMs);
    close(program.handle);
  }
  m_running.clear();
}

QList<qint64> Simulation::StartPrograms() {
  QList<qint64> started;
  const QDir folder(m_folder);
  auto start = [&](const char* program, const QStringList& arguments) {
    qint64 pid = 0;
    if (!QProcess::startDetached(folder.filePath(QString::fromUtf8(program)), arguments, QString(), &pid)) return;
    started << pid;
    // A program that has already ended and been reaped has nothing left to stop.
    const int handle = OpenProcessHandle(pid);
    if (handle >= 0) m_running << Running{pid, handle};
  };
  start(kHostProgram, {QString::fromUtf8(kHostArgument)});
  start(kPhoneProgram, {});
  m_started += started;
  return started;
}
