#pragma once
// Running a script for real: the start-up script is written into CTI.ini, then the runtime
// host (with "1", so it loads that script once its card is ready) and the virtual telephone
// are started from the studio's folder.
//
// Only one host runs per user session, and a host reads its start-up script once; a second
// host started beside the first would end at once and leave the first running the old script.
// So before each start the studio stops the host and the telephone it started itself, and a
// host that it did not start, still holding the host's lock, is left alone and reported.
#include <QString>
#include <QList>
#include <string>

class Simulation {
public:
  Simulation();
  ~Simulation();
  Simulation(const Simulation&) = delete;
  Simulation& operator=(const Simulation&) = delete;

  // CTI.ini of the application directory, read afresh so that XVC_HOME counts.
  static std::string ProfilePath();
  // Writes `path` (as it is, not lower-cased) as the start-up script.
  static bool WriteStartScript(const QString& path);
  // Whether some host holds the one-host lock now.
  static bool HostRunning();

  // Ends the programs of the last start that still run: asked to end first, killed when they
  // do not within a few seconds. Returns once they are gone.
  void StopStarted();
  // Starts the host and then the virtual telephone. Returns the process ids of those that
  // started; every start is also kept in Started().
  QList<qint64> StartPrograms();
  const QList<qint64>& Started() const { return m_started; }

  // The folder both programs are taken from; the studio's own unless changed.
  void SetProgramDirectory(const QString& folder) { m_folder = folder; }
  const QString& ProgramDirectory() const { return m_folder; }

private:
  // A started program, held by a process descriptor: unlike its number, the descriptor
  // cannot come to name another process once the program has ended.
  struct Running {
    qint64 pid = 0;
    int handle = -1;
  };

  QString m_folder;
  QList<qint64> m_started;
  QList<Running> m_running;
};
