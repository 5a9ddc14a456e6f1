#pragma once
// The agent server's log, NetSvrLog.txt in the application directory. Every message is one
// line: the local date and time, ":", four spaces, the message, then an empty line. The file
// is opened and closed for each line, so it can be read, moved or deleted while the server
// runs. All message texts of the server are spelled here.
//
// Anyone who can reach the port writes a line per connection, so the log is bounded: a line
// that would take the file past the size limit first moves it to NetSvrLog.txt.1 (replacing
// the one moved there before) and starts a new one. Each file stays within the limit (only a
// single line longer than the limit would stand alone in a file past it), and every line
// stands whole in one of them.
#include <cstddef>
#include <ctime>
#include <string>

namespace xvc::agentserver {

inline constexpr const char* kLogFileName = "NetSvrLog.txt";
inline constexpr const char* kOldLogSuffix = ".1";

// 1 MiB is some ten thousand lines: weeks of a queue that connects now and then, and still
// hours of a busy one, so the last outage is there to read; a flood of connections costs at
// most 2 MiB of disk. One old file suffices: the log answers "what happened lately", and a
// site that keeps history has its own log collection.
inline constexpr size_t kLogSizeLimit = size_t(1) << 20;

// Sets the size limit in bytes (tests make it small); 0 puts back kLogSizeLimit.
void SetLogSizeLimit(size_t bytes);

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
// The listen address (服务器地址) is not a dotted IPv4 address; the server does not start.
void LogBadListenAddress(const std::string& address);
// The listen address is set but not used, because no queue address is: the server listens
// on 127.0.0.1 only.
void LogListenAddressUnused(const std::string& address);
void LogPeerNameFailure(int error);
void LogConnected(const std::string& address, int socket);
void LogDisconnected(const std::string& address, int socket);
void LogSendFailure(int error);
void LogSendQueueFull(const std::string& address, int socket, size_t limitBytes);

}  // namespace xvc::agentserver
