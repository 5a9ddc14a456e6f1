// Wicket, the virtual telephone. With --script FILE or --run it runs a call script (from the
// file, or from standard input line by line) and exits with the driver's results; otherwise it
// opens its window. The driver's address and port come from --host and --port, else from the
// driver's keys in the CTI.ini of the application directory, else the driver's defaults. All
// datagrams of the process go out of one socket, the address and port the driver ties a call
// to.
//
//   Wicket [--host HOST] [--port PORT] [--number OWN] [--key-gap MS] [--script FILE | --run]
#include <poll.h>
#include <unistd.h>

#include <QApplication>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "drivers/sound_device/sound_device_profile.h"
#include "platform/app_dir.h"
#include "platform/profile.h"
#include "tools/wicket/call_script.h"
#include "tools/wicket/wicket_window.h"

namespace {

struct Options {
  std::string host;  // empty: where the driver listens, by CTI.ini
  int port = 0;  // 0: the driver's port from CTI.ini, or its default
  wicket::PhoneSettings phone;
  std::string script;
  bool run = false;
};

constexpr const char* kUsage =
    "用法: Wicket [--host HOST] [--port PORT] [--number OWN] [--key-gap MS] [--script FILE | --run]\n";

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--run") o->run = true;
    else if (arg == "--host" && hasValue) o->host = argv[++i];
    else if (arg == "--port" && hasValue) o->port = std::atoi(argv[++i]);
    else if (arg == "--number" && hasValue) o->phone.ownNumber = std::atoi(argv[++i]);
    else if (arg == "--key-gap" && hasValue) o->phone.keyGapMs = std::atoi(argv[++i]);
    else if (arg == "--script" && hasValue) o->script = argv[++i];
    else if (arg.rfind("-", 0) == 0 && !(arg.rfind("-platform", 0) == 0)) return false;
  }
  const std::string profile = xvc::ApplicationDirectory() + gavotte::kProfileName;
  if (o->port == 0)
    o->port = xvc::ReadProfileInt(profile, gavotte::kProfileSection, gavotte::kPortKey, gavotte::kDefaultPort);
  if (o->host.empty()) {
    // A driver bound on every address is reached on loopback like one bound there.
    o->host = xvc::ReadProfileString(profile, gavotte::kProfileSection, gavotte::kAddressKey, gavotte::kDefaultAddress);
    if (o->host.empty() || o->host == "0.0.0.0") o->host = gavotte::kDefaultAddress;
  }
  return o->port > 0 && o->port <= 65535 && o->phone.keyGapMs >= 0;
}

// Commands from standard input as they come; the driver is listened to in between, so that a
// hang-up from the driver is shown when it happens.
int RunStandardInput(wicket::PhoneLink& link, wicket::CallScript& script) {
  std::string pending;
  for (;;) {
    pollfd fds[2] = {{0, POLLIN, 0}, {link.Descriptor(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & POLLIN) script.Listen(0);
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      char buffer[512];
      const ssize_t n = read(0, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, size_t(n));
      for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (line == "quit") return script.ExitCode();
        script.RunLine(line);
      }
    }
  }
  if (!pending.empty()) script.RunLine(pending);
  return script.ExitCode();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::cerr << kUsage;
    return 2;
  }
  wicket::PhoneLink link(options.host, uint16_t(options.port));
  if (!link.Open()) {
    std::cerr << "无法连接 " << options.host << ":" << options.port << "\n";
    return 2;
  }
  if (options.run || !options.script.empty()) {
    wicket::CallScript script(link, std::cout, options.phone);
    if (options.run) return RunStandardInput(link, script);
    std::ifstream in(options.script);
    if (!in) {
      std::cerr << "无法打开 " << options.script << "\n";
      return 2;
    }
    for (std::string line; std::getline(in, line);) script.RunLine(line);
    return script.ExitCode();
  }
  QApplication app(argc, argv);
  wicket::WicketWindow window(link, options.phone.ownNumber);
  window.show();
  return app.exec();
}
