/*
 * Finds a script's scenarios, runs xvctest on them as a child process and turns its tracefile into
 * a map of lines. Start creates a temporary folder and the process; output passes through
 * m_pending to lineRead, and the process's end leads to finished. A non-null m_process means a run
 * is going, so both endings clear it before they emit finished, and a slot may start the next run.
 */
#include "studio/flow_tests.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// canonicalFilePath is empty for a file that does not exist; the absolute path stands in, so two
// different missing files never compare equal.
QString Canonical(const QString& path) {
  const QString real = QFileInfo(path).canonicalFilePath();
  return real.isEmpty() ? QFileInfo(path).absoluteFilePath() : real;
}

// The flow a scenario file names, resolved against the file's folder.
QString FlowOf(const QString& scenario) {
  QFile file(scenario);
  if (!file.open(QIODevice::ReadOnly)) return {};
  while (!file.atEnd()) {
    const QString line = QString::fromUtf8(file.readLine()).trimmed();
    // The first match decides. Trimming strips the blank from a bare "flow ", so a line without a
    // name is passed over.
    if (!line.startsWith(QLatin1String("flow "))) continue;
    const QString flow = line.mid(5).trimmed();
    return Canonical(QFileInfo(flow).isAbsolute() ? flow : QFileInfo(scenario).absoluteDir().filePath(flow));
  }
  return {};
}

}  // namespace

FlowTestRun::FlowTestRun(QObject* parent) : QObject(parent) {}

FlowTestRun::~FlowTestRun() {
  if (m_process) {
    // Disconnected first, or the wait below could run the finished handler and emit from an object
    // being destroyed.
    m_process->disconnect(this);
    m_process->kill();
    m_process->waitForFinished(2000);
  }
}

QStringList FlowTestRun::ScenariosFor(const QString& script) {
  const QString wanted = Canonical(script);
  const QDir folder = QFileInfo(script).absoluteDir();
  QStringList found;
  for (const QDir& dir : {folder, QDir(folder.filePath(QStringLiteral("tests")))})
    for (const QString& name : dir.entryList({QStringLiteral("*.scenario")}, QDir::Files, QDir::Name))
      if (FlowOf(dir.filePath(name)) == wanted) found << dir.filePath(name);
  return found;
}

QMap<int, bool> FlowTestRun::CoverageOf(const QString& tracefile, const QString& script) {
  QMap<int, bool> lines;
  QFile file(tracefile);
  if (!file.open(QIODevice::ReadOnly)) return lines;
  const QString wanted = Canonical(script);
  bool inside = false;
  while (!file.atEnd()) {
    const QString line = QString::fromUtf8(file.readLine()).trimmed();
    if (line.startsWith(QLatin1String("SF:"))) {
      inside = Canonical(line.mid(3)) == wanted;
    } else if (inside && line.startsWith(QLatin1String("DA:"))) {
      // "DA:12,3" sets key 11 to true. A line listed again stays true once any count was above 0;
      // a missing or malformed number skips the entry.
      const QStringList parts = line.mid(3).split(u',');
      bool lineOk = false, hitsOk = false;
      const int number = parts.value(0).toInt(&lineOk);
      const qulonglong hits = parts.value(1).toULongLong(&hitsOk);
      // The tracefile counts lines from 1, the editor from 0.
      if (lineOk && hitsOk && number >= 1) lines[number - 1] = lines.value(number - 1) || hits > 0;
    } else if (line == QLatin1String("end_of_record")) {
      inside = false;
    }
  }
  return lines;
}

bool FlowTestRun::Running() const { return m_process != nullptr; }

bool FlowTestRun::Start(const QString& script, const QStringList& scenarios) {
  if (m_process) return false;
  m_dir = std::make_unique<QTemporaryDir>();
  if (!m_dir->isValid()) return false;
  m_script = script;
  m_pending.clear();
  m_process = new QProcess(this);
  m_process->setProcessChannelMode(QProcess::MergedChannels);
  connect(m_process, &QProcess::readyRead, this, &FlowTestRun::ReadOutput);
  // ReadOutput needs m_process, so it runs before the pointer is cleared; what then remains is a
  // last line without a line end.
  connect(m_process, &QProcess::finished, this, [this](int code, QProcess::ExitStatus how) {
    ReadOutput();
    if (!m_pending.isEmpty()) emit lineRead(QString::fromUtf8(m_pending));
    m_pending.clear();
    const QMap<int, bool> coverage = CoverageOf(m_dir->filePath(QStringLiteral("flow.info")), m_script);
    m_process->deleteLater();
    m_process = nullptr;
    emit finished(how == QProcess::NormalExit ? code : -1, coverage);
  });
  // A process that fails to start never signals finished, so this reports it; other errors are
  // left to the handler above.
  connect(m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart) return;
    m_process->deleteLater();
    m_process = nullptr;
    emit finished(-1, {});
  });
  QStringList arguments{QStringLiteral("--coverage"), m_dir->filePath(QStringLiteral("flow.info"))};
  arguments << scenarios;
  m_process->start(QCoreApplication::applicationDirPath() + QStringLiteral("/xvctest"), arguments);
  return true;
}

void FlowTestRun::ReadOutput() {
  if (!m_process) return;
  m_pending += m_process->readAll();
  // Chunks may end mid-line: "ab\ncd" emits "ab" and keeps "cd". Decoding whole lines also keeps a
  // multi-byte character from being split.
  for (qsizetype end; (end = m_pending.indexOf('\n')) >= 0;) {
    emit lineRead(QString::fromUtf8(m_pending.left(end)));
    m_pending.remove(0, end + 1);
  }
}
