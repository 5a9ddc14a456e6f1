// Brannock, the runtime host. `Brannock [ARG]` opens the window; `Brannock --headless [ARG]`
// runs the same host without one, writing channel rows and progress lines to standard
// output. Any ARG at all asks for the start-up script named in CTI.ini.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "host/headless_view.h"
#include "host/host_runtime.h"
#include "platform/instance_lock.h"

int RunWindowed(int argc, char** argv, const std::string& commandLine);

namespace {

volatile std::sig_atomic_t g_stop = 0;

int RunHeadless(const std::string& commandLine) {
  std::signal(SIGINT, [](int) { g_stop = 1; });
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  HeadlessView view;
  HostRuntime host(view, commandLine);
  host.Start();
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  host.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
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
