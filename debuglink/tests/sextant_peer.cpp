// The interpreter side of the debug link in a process of its own, driven only through the
// exported functions, as the script engine drives it.
//
//   sextant_peer STUDIO_PORT
//
// Prints "port N" once it listens, then one line "cmd TYPE HEX" per command it receives (HEX is
// the payload as the callback saw it). A follow-trunk command T is answered with one report of
// each kind, tagged with line T; stop-following prints "bye" and ends the program normally, so
// the link is torn down by the library itself. Ten seconds without a command end it with 3.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "debuglink/debug_link.h"
#include "debuglink/sextant.h"

namespace {

struct Command {
  int type;
  std::vector<uint8_t> payload;
};

struct Inbox {
  std::mutex lock;
  std::condition_variable arrived;
  std::deque<Command> commands;
};

size_t PayloadSize(int type) {
  switch (type) {
    case 10: return 4;
    case 30: case 40: return 254;
    case 80: return 250;
    default: return 0;
  }
}

void OnCommand(void* context, int32_t type, const char*, const void* data, int32_t) {
  auto* inbox = static_cast<Inbox*>(context);
  Command command{type, {}};
  if (data != nullptr) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    command.payload.assign(bytes, bytes + PayloadSize(type));
  }
  std::lock_guard guard(inbox->lock);
  inbox->commands.push_back(std::move(command));
  inbox->arrived.notify_one();
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char digits[3];
  for (uint8_t b : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", b);
    out += digits;
  }
  return out;
}

void Report(int32_t line) {
  VB_CTISetRunMode(line, "/ivr/main.xvc");
  const char* names[] = {"a", "b", "c"};
  const int32_t ints[] = {1, -2, 3};
  VB_CTIPostInt(line, "voicemain", ints, names, 3);
  const float floats[] = {2.75f, -2.75f};
  VB_CTIPostFloat(line, "voicemain", floats, names, 2);
  VB_CTIPostStr(line, "voicemain", 0, "first", "s1");
  VB_CTIPostStr(line, "voicemain", 5, "middle", "s2");
  VB_CTIPostStr(line, "voicemain", -1, "last", "s3");
  VB_CTIPostStr(line, "greet", -100, "alone", "only");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sextant_peer STUDIO_PORT\n");
    return 2;
  }
  static Inbox inbox;
  VB_CTISetVSAddr("127.0.0.1", std::atoi(argv[1]));
  if (!VB_InitCTIDebug(0, &OnCommand, &inbox)) {
    std::printf("init failed\n");
    return 2;
  }
  std::printf("port %u\n", unsigned(xvc::debuglink::ProcessDebugLink().LocalPort()));
  std::fflush(stdout);
  for (;;) {
    Command command;
    {
      std::unique_lock guard(inbox.lock);
      if (!inbox.arrived.wait_for(guard, std::chrono::seconds(10), [] { return !inbox.commands.empty(); })) {
        guard.unlock();
        VB_InitCTIDebug(0, nullptr, nullptr);
        return 3;
      }
      command = std::move(inbox.commands.front());
      inbox.commands.pop_front();
    }
    std::printf("cmd %d %s\n", command.type, Hex(command.payload).c_str());
    std::fflush(stdout);
    if (command.type == 10) {
      int32_t trunk;
      std::memcpy(&trunk, command.payload.data(), sizeof trunk);
      Report(trunk);
    }
    if (command.type == 20) {
      // Unhooked before the inbox goes: once this returns the callback is not running and
      // will not run again, while the link itself lives on until the library is unloaded.
      VB_InitCTIDebug(0, nullptr, nullptr);
      std::printf("bye\n");
      return 0;
    }
  }
}
