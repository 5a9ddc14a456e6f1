#include "agentserver/net_log.h"

#include <cstdio>
#include <mutex>

#include "platform/app_dir.h"
#include "platform/clock.h"
#include "platform/text_format.h"

namespace xvc::agentserver {

std::string FormatLogLine(std::time_t when, const std::string& message) {
  std::tm local{};
  localtime_r(&when, &local);
  return xvc::Format("%d年%d月%d日%d时%d分%d秒:    ", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec) +
         message + "\n\n";
}

void AppendLog(const std::string& message) {
  static std::mutex lock;
  const std::string line = FormatLogLine(SystemClock().Now(), message);
  const std::string path = ApplicationDirectory() + kLogFileName;
  std::lock_guard guard(lock);
  // A log that cannot be written is not a reason to stop serving the queue.
  if (std::FILE* file = std::fopen(path.c_str(), "ab")) {
    std::fwrite(line.data(), 1, line.size(), file);
    std::fclose(file);
  }
}

void LogStartFailure(StartFailure step, int error) {
  const char* format = "";
  switch (step) {
    case StartFailure::kHostName: format = "gethostname faild with Error: %d"; break;
    case StartFailure::kHostAddress: format = "GetHostIp faild with Error: %d"; break;
    case StartFailure::kCreateSocket: format = "CreateSocket faild with Error: %d"; break;
    case StartFailure::kBind: format = "bind Socket faild with Error: %d"; break;
    case StartFailure::kListen: format = "listen Socket faild with Error: %d"; break;
    case StartFailure::kCompletionPort: format = "CreateIoCompletionPort faild with Error: %d"; break;
    case StartFailure::kWorkerThread: format = "Create Server Work Thread faild with Error: %d"; break;
    case StartFailure::kListenThread: format = "Create Listen Thread faild with Error: %d"; break;
  }
  AppendLog(xvc::Format(format, error));
}

void LogBadListenAddress(const std::string& address) {
  AppendLog(xvc::Format("bind Socket faild: 服务器地址 \"%s\" is not an IPv4 address", address.c_str()));
}

void LogListenAddressUnused(const std::string& address) {
  AppendLog(xvc::Format("服务器地址 %s not used: 排队服务器IP is empty, listening on 127.0.0.1 only",
                        address.c_str()));
}

void LogPeerNameFailure(int error) { AppendLog(xvc::Format("getpeername() faild : %d", error)); }

void LogConnected(const std::string& address, int socket) {
  AppendLog(xvc::Format("UserIP: %s ,Socket : %d Connected!", address.c_str(), socket));
}

void LogDisconnected(const std::string& address, int socket) {
  AppendLog(xvc::Format("Ip: %s,Socket : %d Disconneted", address.c_str(), socket));
}

void LogSendFailure(int error) { AppendLog(xvc::Format("WSASend With Error : %d", error)); }

void LogSendQueueFull(const std::string& address, int socket, size_t limitBytes) {
  AppendLog(xvc::Format("Ip: %s,Socket : %d does not read, over %zu bytes unsent; Disconnected",
                        address.c_str(), socket, limitBytes));
}

}  // namespace xvc::agentserver
