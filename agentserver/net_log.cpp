#include "agentserver/net_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "platform/app_dir.h"
#include "platform/clock.h"
#include "platform/private_files.h"
#include "platform/text_format.h"

namespace xvc::agentserver {

// The message is joined on after formatting, so a percent sign in it is never read as a
// conversion.
std::string FormatLogLine(std::time_t when, const std::string& message) {
  std::tm local{};
  // localtime_r fills the caller's own struct; localtime would share one static result between
  // threads.
  localtime_r(&when, &local);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 4 print as 2024 and 5.
  return xvc::Format("%d年%d月%d日%d时%d分%d秒:    ", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec) +
         message + "\n\n";
}

namespace {

std::atomic<size_t> g_sizeLimit{kLogSizeLimit};

// Opens the log for appending, moving a file that `line` would take past the limit out of
// the way first. A file that is still empty takes any line, so one longer than the limit
// is written rather than rotated for ever.
int OpenForLine(const std::string& path, size_t line) {
  int fd = OpenPrivateFile(path, O_APPEND);
  struct stat now {};
  if (fd < 0 || fstat(fd, &now) != 0 || now.st_size == 0 ||
      uint64_t(now.st_size) + line <= g_sizeLimit.load())
    return fd;
  close(fd);
  // rename replaces the old file in one step; should it fail, the line still goes on.
  rename(path.c_str(), (path + kOldLogSuffix).c_str());
  return OpenPrivateFile(path, O_APPEND);
}

}  // namespace

void SetLogSizeLimit(size_t bytes) { g_sizeLimit = bytes != 0 ? bytes : kLogSizeLimit; }

void AppendLog(const std::string& message) {
  static std::mutex lock;
  const std::string line = FormatLogLine(SystemClock().Now(), message);
  const std::string path = ApplicationDirectory() + kLogFileName;
  std::lock_guard guard(lock);
  // A log that cannot be written is not a reason to stop serving the queue. One write of
  // the whole line on an O_APPEND descriptor: a reader, or another process appending, never
  // sees half of it.
  const int fd = OpenForLine(path, line.size());
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t written = write(fd, line.data(), line.size());
  close(fd);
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
  // Every format above takes exactly one %d, matched by the int passed here; a new step must keep
  // to that.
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
