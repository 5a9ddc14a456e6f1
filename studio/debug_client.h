#pragma once
// The studio's end of the debug link. Commands (follow a channel, stop, set and clear a
// breakpoint) go to the running script's debug service; reports (variable values and the line
// the followed channel is at) come back on the link's receiving thread.
//
// Threads: the receiving thread copies each report and posts it to the GUI thread, in arrival
// order, under one lock that also guards the client's address. The GUI thread handles reports
// as signals; no thread ever waits for the windows, and a report that arrives after the
// client is gone is dropped.
#include <QObject>
#include <QString>
#include <atomic>
#include <string>

class DebugClient final : public QObject {
  Q_OBJECT

public:
  explicit DebugClient(QObject* parent = nullptr);
  ~DebugClient() override;

  // Reads the two ports from the profile file `iniPath` (section "CTI网络配置"), opens the
  // report port and addresses commands to the service port on 127.0.0.1. False when the
  // report port cannot be opened; commands are then sent regardless and reach nobody.
  bool Start(const std::string& iniPath);

  void BeginDebug(int trunk);
  void StopDebug();
  // `loweredPath`: the script's path in lower case, as the engine names its files.
  void SetStop(int line, const QByteArray& loweredPath);
  void ClearStop(int line, const QByteArray& loweredPath);

signals:
  void integerReported(const QString& function, const QString& name, int value);
  // A float as the engine reported it: exact, or truncated toward zero by an engine that
  // sends only the truncated report.
  void floatReported(const QString& function, const QString& name, double value);
  void stringReported(const QString& function, const QString& name, const QString& value);
  void lineReported(const QString& path, int line);

private:
  static void OnReport(void* context, int32_t type, const char* detail, const void* data, int32_t);

  // Set on the receiving thread when an exact float report comes, reset when following starts.
  std::atomic<bool> m_exactFloats{false};
};
