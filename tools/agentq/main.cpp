// agentq, the agent-queue simulator: connects to the agent server as the queue application
// and plays the queue's side of agent transfers by a simple policy (see agent_queue.h). Every
// message in either direction is printed as one line; cue lines read from standard input make
// it send the queue's other answers.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "tools/agentq/queue_client.h"

namespace {

const char* const kUsage =
    "usage: agentq --port PORT [--host ADDRESS] [--extensions K[=TEXT],...] [--sequence K,K,...]\n"
    "              [--manual] [--no-go-ahead] [--wait SECONDS]\n"
    "  --port         the agent server's TCP port (CTI.ini, [CTI网络配置] 服务器端口)\n"
    "  --host         its IPv4 address (default 127.0.0.1)\n"
    "  --extensions   extensions to give out in round-robin order, each with an optional agent\n"
    "                 text (default 0: extension 0, text agent0)\n"
    "  --sequence     give exactly these extensions, in this order, then nothing more\n"
    "  --manual       give no extension by itself; wait for assign cues\n"
    "  --no-go-ahead  do not answer the server's will-transfer with the go-ahead\n"
    "  --wait         keep trying to connect for this many seconds (default 10)\n"
    "cues on standard input, one per line:\n"
    "  assign T U [TEXT] | goahead T | abandon T | end T | lost T | move T U | move-afresh T U\n"
    "  command T CMD [DATA] | quit\n";

// Splits at the commas and reads each item as an index with an optional text. In "0=Ann,1" the
// first item gives index 0 with text Ann, the second index 1 with text agent1. "0=" gives an empty
// text, not the default one.
bool ParseExtensions(const std::string& text, std::vector<agentq::Extension>& out) {
  size_t start = 0;
  // With `<=`, a trailing comma leads to one more, empty item, which is refused: for "0," the
  // second round starts at 2, the size of the text.
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string item = text.substr(start, comma - start);
    const size_t equals = item.find('=');
    // Without a '=' the position is npos and substr takes the whole item.
    const auto index = agentq::ParseIndexList(item.substr(0, equals));
    if (!index || index->size() != 1) return false;
    agentq::Extension e;
    e.index = index->front();
    e.agentText = equals == std::string::npos ? "agent" + std::to_string(e.index) : item.substr(equals + 1);
    out.push_back(e);
    start = comma + 1;
  }
  return !out.empty();
}

// Returns 2 for a bad command line, which a script can tell from the 1 of a failed connection.
int Fail(const std::string& message) {
  std::fprintf(stderr, "agentq: %s\n%s", message.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  agentq::QueueConfig config;
  std::string host = "127.0.0.1";
  int port = 0, waitSeconds = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that lacks its value matches none of the branches that need one and is reported as
    // an unknown argument.
    const bool hasValue = i + 1 < argc;
    if (arg == "--port" && hasValue) {
      port = std::atoi(argv[++i]);
    } else if (arg == "--host" && hasValue) {
      host = argv[++i];
    } else if (arg == "--extensions" && hasValue) {
      // Repeating this option adds to the list, whereas a repeated --sequence replaces the earlier
      // one.
      if (!ParseExtensions(argv[++i], config.extensions)) return Fail("bad extension list");
    } else if (arg == "--sequence" && hasValue) {
      const auto sequence = agentq::ParseIndexList(argv[++i]);
      if (!sequence) return Fail("bad sequence");
      config.sequence = *sequence;
    } else if (arg == "--manual") {
      config.autoAssign = false;
    } else if (arg == "--no-go-ahead") {
      config.autoGoAhead = false;
    } else if (arg == "--wait" && hasValue) {
      waitSeconds = std::atoi(argv[++i]);
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      return Fail("unknown argument " + arg);
    }
  }
  // Also catches a port that is not a number, for which atoi gives 0.
  if (port <= 0 || port > 65535) return Fail("--port is required");
  if (config.extensions.empty()) config.extensions.push_back({0, "agent0"});

  agentq::QueueClient client(config, [](const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    // Standard output to a pipe is buffered in blocks, so without the flush a program reading it
    // would get the lines late.
    std::fflush(stdout);
  });
  std::string error;
  if (!client.Connect(host, port, waitSeconds * 1000, &error)) {
    std::fprintf(stderr, "agentq: %s\n", error.c_str());
    return 1;
  }
  // Cues until "quit" or the server closes the connection; the end of standard input only
  // ends the cues, so a queue started without a terminal keeps serving.
  bool input = true;
  // Holds an unfinished line between reads: "end 5\nlo" runs the first cue and keeps "lo" until
  // "st 5\n" arrives. A cue runs only once its newline has come.
  std::string pending;
  while (client.Connected()) {
    pollfd ready{STDIN_FILENO, POLLIN, 0};
    // The 200 ms limit lets the loop notice a closed connection while nobody types. After the end
    // of input poll would return at once each time, so the loop sleeps instead.
    if (!input || poll(&ready, 1, 200) <= 0) {
      if (!input) usleep(200 * 1000);
      continue;
    }
    char buffer[512];
    const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
    if (got <= 0) {
      input = false;
      continue;
    }
    pending.append(buffer, size_t(got));
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // A line of spaces is passed over here; Cue would refuse it as empty.
      if (line.find_first_not_of(' ') == std::string::npos) continue;
      // Must match exactly, and any cues read after it are dropped.
      if (line == "quit") {
        client.Close();
        return 0;
      }
      // A refused cue is reported and the loop goes on with the next line.
      if (!client.Cue(line, &error)) std::fprintf(stderr, "agentq: %s\n", error.c_str());
    }
  }
  return 0;
}
