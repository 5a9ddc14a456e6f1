#pragma once
// 运行测试: the studio runs xvctest, beside it in its folder, on the scenario files next to a
// script (in the script's folder and its tests/ folder) whose flow is that script, and reads
// back which lines the scenarios ran from the lcov tracefile xvctest writes. The run is a
// child process: its lines arrive as it prints them, and the editor stays usable meanwhile.
#include <QMap>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

class FlowTestRun final : public QObject {
  Q_OBJECT

public:
  explicit FlowTestRun(QObject* parent = nullptr);
  ~FlowTestRun() override;

  // The scenario files (*.scenario) beside `script` whose "flow" line names it.
  static QStringList ScenariosFor(const QString& script);
  // 0-based lines of `script` in an lcov tracefile, each with whether it ran; lines that
  // cannot run are absent.
  static QMap<int, bool> CoverageOf(const QString& tracefile, const QString& script);
  // Starts xvctest on the scenarios; false when a run is still going or it cannot start.
  bool Start(const QString& script, const QStringList& scenarios);
  bool Running() const;

signals:
  void lineRead(const QString& line);
  // xvctest's exit status (0 all passed, 1 one failed, 2 a scenario could not be read, -1 it
  // did not run) and the script's lines as CoverageOf gives them.
  void finished(int status, const QMap<int, bool>& coverage);

private:
  void ReadOutput();
  QProcess* m_process = nullptr;
  std::unique_ptr<QTemporaryDir> m_dir;
  QString m_script;
  QByteArray m_pending;
};
