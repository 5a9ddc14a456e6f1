// Brannock, the runtime host. `Brannock [ARG]` opens the window; `Brannock --headless [ARG]`
// runs the same host without one, writing channel rows and progress lines to standard
// output. Any ARG at all asks for the start-up script named in CTI.ini.
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "core/halyard.h"
#include "host/headless_view.h"
#include "host/host_runtime.h"
#include "host/script_loader.h"
#include "platform/instance_lock.h"

int RunWindowed(int argc, char** argv, const std::string& commandLine);

namespace {

// Set by the signal handlers and by the command reader's thread: a lock-free atomic is safe in
// both places, where a plain sig_atomic_t is safe only for the handlers.
std::atomic<int> g_stop{0};
static_assert(std::atomic<int>::is_always_lock_free);

// Without a window the menu's commands come as lines on standard input:
//   load PATH   load a script, as "载入脚本" does
//   debugwin    open the debug list window, as "显示调试窗口" does (here: standard output)
//   quit        end the host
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
    } else if (command == "quit") {
      g_stop = 1;
    } else if (!command.empty()) {
      std::fprintf(stdout, "未知命令: %s\n", command.c_str());
      std::fflush(stdout);
    }
  }
}

int RunHeadless(const std::string& commandLine) {
  std::signal(SIGINT, [](int) { g_stop = 1; });
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  HeadlessView view;
  HostRuntime host(view, commandLine);
  host.Start();
  ScriptLoader loader(host, nullptr);
  // Commands are read beside the host; the thread ends with the process.
  std::thread(ReadCommands, std::ref(loader)).detach();
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The trunks stop here, and a load still compiling cannot start them again; the compile
  // itself, and the command reader waiting on standard input, end with the process.
  host.Stop();
  std::_Exit(0);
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
  // One host per machine: a second start ends at once without showing anything.
  xvc::SingleInstanceLock instance("Brannock");
  if (!instance.Acquired()) return 0;
  if (headless) return RunHeadless(commandLine);
  return RunWindowed(argc, argv, commandLine);
}
