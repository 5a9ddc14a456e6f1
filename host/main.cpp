// Brannock, the runtime host. `Brannock [ARG]` opens the window; `Brannock --headless [ARG]`
// runs the same host without one, writing channel rows and progress lines to standard
// output. Any ARG at all asks for the start-up script named in CTI.ini. Headless, SIGTERM (or
// SIGINT) drains the host and a second one ends the drain at once; SIGHUP loads the start-up
// script again.
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "core/halyard.h"
#include "debugwindow/lantern.h"
#include "host/drain.h"
#include "host/headless_view.h"
#include "host/host_runtime.h"
#include "host/script_loader.h"
#include "platform/instance_lock.h"
#include "platform/text_format.h"

int RunWindowed(int argc, char** argv, const std::string& commandLine);

namespace {

// Set by the signal handlers and by the command reader's thread: a lock-free atomic is safe in
// both places, where a plain sig_atomic_t is safe only for the handlers.
std::atomic<int> g_stop{0};          // "quit": end at once
std::atomic<int> g_stopRequests{0};  // SIGTERM and SIGINT: the first drains, a second cuts it short
std::atomic<int> g_drain{0};         // "drain"
std::atomic<int> g_reload{0};        // SIGHUP
static_assert(std::atomic<int>::is_always_lock_free);

constexpr const char* kUnknownCommand = "未知命令: %s\n";
constexpr const char* kReloading = "收到重新载入信号, 载入启动脚本 %s";
constexpr const char* kNothingToReload = "收到重新载入信号, 但 CTI.ini 的 [启动文件] 没有脚本, 未载入";
constexpr const char* kNoReloadWhileDraining = "排空中, 不重新载入";
// Said on standard error (the journal, for the service) before the host ends without a window.
constexpr const char* kAnotherHost = "Brannock: 另一个主机已在运行 (锁文件 %s 被占用), 本主机不启动\n";
constexpr const char* kLockUnusable = "Brannock: 无法使用锁文件 %s: %s, 本主机不启动\n";

// Without a window the menu's commands come as lines on standard input:
//   load PATH   load a script, as "载入脚本" does
//   debugwin    open the debug list window, as "显示调试窗口" does (here: standard output)
//   drain       take no new calls and end once the calls in progress have, as SIGTERM does
//   quit        end the host at once
// Loads go to the loader's thread, so that a command that follows a load (a quit above all)
// is not held up by its compile.
void ReadCommands(ScriptLoader& loader) {
  char line[4096];
  while (!g_stop && std::fgets(line, sizeof line, stdin)) {
    std::string command(line);
    while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) command.pop_back();
    if (command.rfind("load ", 0) == 0) {
      loader.Request(command.substr(5));
    } else if (command == "debugwin") {
      CreateDWin();
    } else if (command == "drain") {
      g_drain = 1;
    } else if (command == "quit") {
      g_stop = 1;
    } else if (!command.empty()) {
      std::fprintf(stdout, kUnknownCommand, command.c_str());
      std::fflush(stdout);
    }
  }
}

void InstallSignalHandlers() {
  std::signal(SIGINT, [](int) { ++g_stopRequests; });
  std::signal(SIGTERM, [](int) { ++g_stopRequests; });
  std::signal(SIGHUP, [](int) { g_reload = 1; });
}

// SIGHUP: the start-up script that CTI.ini names now, loaded as "load" loads it.
void ReloadStartupScript(ScriptLoader& loader) {
  const std::string path = HostRuntime::ConfiguredStartupScript();
  if (path.find(".xvc") == std::string::npos) {
    AddCTIData(kNothingToReload);
    return;
  }
  AddCTIData(xvc::Format(kReloading, path.c_str()).c_str());
  loader.Request(path);
}

int RunHeadless(const std::string& commandLine) {
  InstallSignalHandlers();
  HeadlessView view;
  HostRuntime host(view, commandLine);
  host.Start();
  ScriptLoader loader(host, nullptr);
  // Commands are read beside the host; the thread ends with the process.
  std::thread(ReadCommands, std::ref(loader)).detach();
  while (!g_stop && g_stopRequests == 0 && !g_drain) {
    if (g_reload.exchange(0)) ReloadStartupScript(loader);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const bool drained = !g_stop;
  if (drained) {
    // A drain asked for by command is cut short by the first signal, one by signal by the next.
    const int signalled = g_stopRequests;
    DrainHost(host, [signalled] {
      if (g_reload.exchange(0)) AddCTIData(kNoReloadWhileDraining);
      return g_stop || g_stopRequests > signalled;
    });
  }
  // The trunks stop here, and a load still compiling cannot start them again; the compile
  // itself, and the command reader waiting on standard input, end with the process.
  host.Stop();
  // After a drain the card is closed, so that the calls it hung up are ended on the line too
  // (the SIP driver's BYE goes out) before the process is gone.
  if (drained) host.CloseCard();
  std::_Exit(0);
}

// One host per machine: a second start shows nothing and ends at once, but says why where a
// service's output goes, and fails, so that a service manager sees it did not start.
bool TakeInstanceLock(xvc::SingleInstanceLock& instance) {
  if (instance.Acquired()) return true;
  if (instance.Error() == EWOULDBLOCK)
    std::fprintf(stderr, kAnotherHost, instance.Path().c_str());
  else
    std::fprintf(stderr, kLockUnusable, instance.Path().c_str(), std::strerror(instance.Error()));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is written: whatever the host makes (recordings, logs, a CTI.ini that a
  // script writes, files of libraries we do not control) is for its user and group only,
  // whatever umask the shell or service manager handed down.
  umask(027);
  bool headless = false;
  std::string commandLine;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--headless") == 0) {
      headless = true;
    } else {
      if (!commandLine.empty()) commandLine += ' ';
      commandLine += argv[i];
    }
  }
  xvc::SingleInstanceLock instance("Brannock");
  if (!TakeInstanceLock(instance)) return 1;
  if (headless) return RunHeadless(commandLine);
  return RunWindowed(argc, argv, commandLine);
}
