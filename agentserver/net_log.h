#pragma once
// The agent server's log, NetSvrLog.txt in the application directory. Every message is one
// line: the local date and time, ":", four spaces, the message, then an empty line. The file
// is opened and closed for each line, so it can be read, moved or deleted while the server
// runs. All message texts of the server are spelled here.
#include <cstddef>
#include <ctime>
#include <string>

namespace xvc::agentserver {

inline constexpr const char* kLogFileName = "NetSvrLog.txt";

// Date and time as "2024年5月3日9时5分7秒", numbers without leading zeros.
std::string FormatLogLine(std::time_t when, const std::string& message);

// Appends one line stamped with the system clock's time. Lines from several threads never mix.
void AppendLog(const std::string& message);

enum class StartFailure {
  kHostName,
  kHostAddress,
  kCreateSocket,
  kBind,
  kListen,
  kCompletionPort,
  kWorkerThread,
  kListenThread,
};
void LogStartFailure(StartFailure step, int error);
void LogPeerNameFailure(int error);
void LogConnected(const std::string& address, int socket);
void LogDisconnected(const std::string& address, int socket);
void LogSendFailure(int error);
void LogSendQueueFull(const std::string& address, int socket, size_t limitBytes);

}  // namespace xvc::agentserver
