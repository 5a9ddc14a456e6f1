#pragma once
// Running a script for real: the start-up script is written into CTI.ini, then the runtime
// host (with "1", so it loads that script once its card is ready) and the virtual telephone
// are started from the studio's folder. Once started they are on their own; the outcome of
// a start is not examined, and a program that is missing simply does not run.
#include <QString>
#include <QList>
#include <string>

class Simulation {
public:
  Simulation();

  // CTI.ini of the application directory, read afresh so that XVC_HOME counts.
  static std::string ProfilePath();
  // Writes `path` (as it is, not lower-cased) as the start-up script.
  static bool WriteStartScript(const QString& path);

  // Starts the host and then the virtual telephone. Returns the process ids of those that
  // started; every start is also kept in Started().
  QList<qint64> StartPrograms();
  const QList<qint64>& Started() const { return m_started; }

  // The folder both programs are taken from; the studio's own unless changed.
  void SetProgramDirectory(const QString& folder) { m_folder = folder; }
  const QString& ProgramDirectory() const { return m_folder; }

private:
  QString m_folder;
  QList<qint64> m_started;
};
