#include "tools/xvctest/flow_runner.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <mutex>
#include <thread>
#include <algorithm>

#include "core/card_driver.h"
#include "core/channel_status.h"
#include "core/core_state.h"
#include "core/db_pool.h"
#include "core/halyard.h"
#include "debugwindow/lantern.h"
#include "drivers/simulated/sim_exchange.h"
#include "platform/clock.h"
#include "platform/app_dir.h"
#include "platform/encoding.h"
#include "platform/text_format.h"
#include "platform/module_loader.h"
#include "platform/profile.h"
#include "script/system/vsystem.h"
#include "tools/xvctest/sql_check.h"

namespace fs = std::filesystem;

namespace xvctest {
namespace {

// The host's pass: every trunk once, then the extensions, then 10 ms of (simulated) sleep.
constexpr uint32_t kPassMs = 10;
// Keys are pressed one at a time, this far apart, as a person presses them: the core takes one
// buffered key per pass.
constexpr uint32_t kKeyGapMs = 100;
constexpr int kTrunks = 8;
constexpr int kUsers = 8;
// The longest the runner waits, in real time, for a database connection or request.
constexpr int kDatabaseWaitMs = 10000;
// How long, in real time, the runner lets a script's pool open before the first call.
constexpr int kPoolWaitMs = 2000;
// The debug line of a pool index that did not open (the core's own text).
constexpr const char* kPoolIndexFailed = "连接IVR数据库索引:%d失败";
// While an agent queue runs, each pass also lets this much real time go by: the queue and
// the agent server talk over TCP in real time, and a transfer's wait of 30 simulated seconds
// must not pass before the queue could answer.
constexpr int kQueuePassMicros = 50;
// How long, in real time, the runner waits for the queue to connect.
constexpr int kQueueConnectMs = 10000;
// Events kept for a failure's "recent" lines.
constexpr size_t kRecentEvents = 8;

bool IsSignificant(int code) {
  return code == card::kCmdPlay || code == card::kCmdHangUp || code == card::kCmdRecord || code == card::kCmdDial ||
         code == card::kCmdConnectUser || code == card::kCmdBridge;
}

std::string Field(const std::string& line, const std::string& name, const std::string& until = "") {
  const size_t at = line.find(" " + name + "=");
  if (at == std::string::npos) return "";
  const size_t from = at + name.size() + 2;
  const size_t end = until.empty() ? std::string::npos : line.find(until, from);
  std::string value = line.substr(from, end == std::string::npos ? std::string::npos : end - from);
  if (value.ends_with(" refused")) value.resize(value.size() - 8);
  return value;
}

std::string Seconds(uint32_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", ms / 1000.0);
  return text;
}

// A silent A-law prompt of that length (8 bytes a millisecond).
void WriteSilence(const fs::path& path, uint32_t ms) {
  std::ofstream out(path, std::ios::binary);
  const std::string block(8000, '\xD5');
  for (uint64_t left = uint64_t(ms) * 8; left > 0;) {
    const size_t n = size_t(std::min<uint64_t>(left, block.size()));
    out.write(block.data(), std::streamsize(n));
    left -= n;
  }
}

// Makes `dir` (inside the runner's home) a real folder, replacing a link to the flow's folder
// by a folder of links to what it held, so that a prompt made for the test lands in the
// runner's copy and never in the flow's own folder.
void Materialise(const fs::path& home, const fs::path& dir) {
  if (dir == home || dir.empty()) return;
  Materialise(home, dir.parent_path());
  std::error_code ignored;
  if (fs::is_symlink(dir, ignored)) {
    const fs::path target = fs::read_symlink(dir, ignored);
    fs::remove(dir, ignored);
    fs::create_directory(dir, ignored);
    for (const auto& entry : fs::directory_iterator(target, ignored))
      fs::create_symlink(entry.path(), dir / entry.path().filename(), ignored);
  } else if (!fs::exists(dir, ignored)) {
    fs::create_directory(dir, ignored);
  }
}

// The file a function came from, as it lies on disk. The loader keeps script paths in ASCII
// lower case (paths name files regardless of case, as on the platform the scripts come
// from), so each part is matched against its folder's entries when the exact one is missing;
// a link into the flow's folder is followed to the file itself.
std::string RealPath(const std::string& gbkPath) {
  static std::map<std::string, std::string> known;
  const auto found = known.find(gbkPath);
  if (found != known.end()) return found->second;
  const std::string utf8 = xvc::GbkToUtf8(gbkPath);
  fs::path real = fs::path(utf8).root_path();
  std::error_code ignored;
  for (const fs::path& part : fs::path(utf8).relative_path()) {
    if (fs::exists(real / part, ignored)) {
      real /= part;
      continue;
    }
    fs::path match = part;
    for (const auto& entry : fs::directory_iterator(real, ignored))
      if (xvc::AsciiLower(entry.path().filename().string()) == part.string()) match = entry.path().filename();
    real /= match;
  }
  const fs::path canonical = fs::canonical(real, ignored);
  return known[gbkPath] = ignored ? real.string() : canonical.string();
}

// A TCP port free on loopback now, for the agent server.
int FreeTcpPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

bool QueueConnected() {
  char text[4096] = {};
  HalyardStats(text, sizeof text);
  return std::strstr(text, "agent_queue_connected 1") != nullptr;
}

class NullRows final : public ChannelRows {
public:
  void SetText(int, int, const std::string&) override {}
  void SetImage(int, int, int) override {}
  std::string GetText(int, int) override { return {}; }
};

std::string VarText(const CScriptVar& v) {
  switch (v.type) {
    case kVarInt: return std::to_string(v.intValue);
    case kVarFloat: return v.Render();
    case kVarText: return "\"" + xvc::GbkToUtf8(v.textValue) + "\"";
    default: return "(unset)";
  }
}

}  // namespace

struct FlowRunner::Impl {
  xvc::ManualClock clock;
  fs::path root;
  xvc::ModuleHandle sim = nullptr;
  SimIncomingCallFn incomingCall = nullptr;
  SimPressKeysFn pressKeys = nullptr;
  SimHangUpFn hangUp = nullptr;
  SimAnswerOutgoingFn answerOutgoing = nullptr;
  SimFailOutgoingFn failOutgoing = nullptr;
  SimResetFn reset = nullptr;
  GetChnInfoFn getChnInfo = nullptr;
  InitLinkFn initLink = nullptr;
  int firstTrunk = 0, trunks = 0;
  std::vector<OneChnStatus> records;
  ChnStatusTables tables;
  NullRows rows;
  std::unique_ptr<CVSystem> system;
  std::map<std::string, fs::path> homes;  // by scenario file
  int agentPort = 0;
  int firstUser = 0, users = 0;
  pid_t queue = -1;          // the agentq this runner started, or -1
  std::string queueAgents;   // its extensions
  std::deque<int> rings;     // extensions rung, not yet taken by a step
  int agentUser = -1;        // the extension of the last transfer
  SimUserOffHookFn userOffHook = nullptr;
  SimUserOnHookFn userOnHook = nullptr;
  std::string odbcIni;

  // What happened in the scenario so far.
  uint32_t start = 0;
  std::vector<std::deque<Event>> trunkEvents;  // significant commands, not yet consumed
  std::vector<Event> messages, debugLines;
  std::mutex debugLock;  // debugLines
  size_t messagesSeen = 0, debugSeen = 0;
  std::vector<Event> recent;
  std::vector<std::string> faults;
  std::vector<uint8_t> hadCall;
  int runningTrunk = -1;
  uint32_t limitMs = 0;
  std::string home;  // with a trailing '/'
  bool passed = true;
  std::string failure;

  uint32_t Elapsed() { return clock.TickMs() - start; }

  static void OnCommand(void* context, int32_t channel, int32_t code, const char* line) {
    auto& self = *static_cast<Impl*>(context);
    const int user = channel - self.firstUser;
    if (code == card::kCmdRing && user >= 0 && user < self.users) {
      self.rings.push_back(user);
      self.Remember(-1, {self.Elapsed(), -2, std::to_string(user)});
      return;
    }
    const int t = channel - self.firstTrunk;
    if (t < 0 || t >= self.trunks || !IsSignificant(code)) return;
    const std::string text = line;
    Event e{self.Elapsed(), code, ""};
    if (code == card::kCmdPlay) e.text = Field(text, "data");
    if (code == card::kCmdRecord) e.text = Field(text, "data", " max=");
    if (code == card::kCmdDial) e.text = Field(text, "number");
    if (code == card::kCmdConnectUser || code == card::kCmdBridge) e.text = Field(text, "pair");
    // A bridge or a connected extension is shown among the recent events; the steps wait
    // for what the caller hears and the hang-up.
    if (code != card::kCmdConnectUser && code != card::kCmdBridge) self.trunkEvents[size_t(t)].push_back(e);
    self.Remember(t, e);
  }
  static void OnMessage(void* context, const char* text) {
    auto& self = *static_cast<Impl*>(context);
    self.messages.push_back({self.Elapsed(), 0, text});
    self.Remember(self.runningTrunk, {self.Elapsed(), -1, text});
  }
  // The database pool's threads add debug lines too.
  static void OnDebugLine(void* context, const char* text) {
    auto& self = *static_cast<Impl*>(context);
    std::lock_guard guard(self.debugLock);
    self.debugLines.push_back({self.Elapsed(), 0, text});
  }
  static void OnFault(void* context, const char* line) { static_cast<Impl*>(context)->faults.push_back(line); }

  std::string Shown(const Event& e) const {
    std::string text = e.text;
    if (text.starts_with(home)) text = text.substr(home.size());
    switch (e.code) {
      case card::kCmdPlay: return (IsSyllable(e.text) ? "syllable " : "prompt ") + text;
      case card::kCmdHangUp: return "the flow hung up";
      case card::kCmdRecord: return "recording " + text;
      case card::kCmdDial: return "dial-out to " + text;
      case card::kCmdConnectUser: return "extension connected (" + text + ")";
      case card::kCmdBridge: return "trunks bridged (" + text + ")";
      case -1: return "msgbox \"" + text + "\"";
      case -2: return "extension " + text + " rung";
      default: return text;
    }
  }
  void Remember(int t, const Event& e) {
    recent.push_back(e);
    recent.back().text = Seconds(e.at) + (t >= 0 ? " trunk " + std::to_string(t) : "") + ": " + Shown(e);
    if (recent.size() > kRecentEvents) recent.erase(recent.begin());
  }
  static bool IsSyllable(const std::string& path) { return path.find("/SysVox/") != std::string::npos; }
  static std::string Syllable(const std::string& path) {
    const std::string name = path.substr(path.rfind('/') + 1);
    return name.substr(0, name.rfind('.'));
  }
  // A name with "*" or "?" is a pattern of the path under the application folder (a
  // recording's name often holds the time).
  bool SamePrompt(const std::string& played, const std::string& expected) const {
    if (played == expected || played == home + expected) return true;
    if (expected.find_first_of("*?") != std::string::npos) {
      const std::string relative = played.starts_with(home) ? played.substr(home.size()) : played;
      return fnmatch(expected.c_str(), relative.c_str(), FNM_PATHNAME) == 0;
    }
    return played.size() > expected.size() && played.ends_with("/" + expected);
  }

  // ---- the host's pass ----------------------------------------------------------------------

  // The database takes no simulated time: a pass begins only once every query and command
  // that the flows posted has come back, so a result lands in the same simulated millisecond
  // however long the worker took, and a scenario runs the same way every time. A connection
  // of the flow's own that is still opening is not waited for (one that cannot open is
  // retried for many seconds): getdbconn then fails as on a host whose server is away.
  static void WaitForDatabase(int trunks) {
    halyard::DatabaseWorker& worker = halyard::TheDatabaseWorker();
    for (int t = 0; t < trunks; ++t) {
      halyard::TrunkDatabase* db = worker.Trunk(t);
      if (!db) continue;
      for (int spins = 0; spins < kDatabaseWaitMs * 10; ++spins) {
        if (db->request.done.load(std::memory_order_acquire)) break;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
  }
  // The connections a script names open in the background; a host loads its script long
  // before the first call, so the runner lets them open before its call arrives.
  void WaitForPool() {
    halyard::DatabaseWorker& worker = halyard::TheDatabaseWorker();
    const int n = std::min(worker.PoolIndexes(), trunks);
    const std::string failed = xvc::Format(kPoolIndexFailed, 0);
    for (int spins = 0; spins < kPoolWaitMs * 10; ++spins) {
      bool open = true;
      for (int i = 0; i < n; ++i) {
        const halyard::DBList* slot = worker.slots[size_t(i)];
        open = open && slot && slot->connection && slot->connection->Connected();
      }
      if (open) return;
      {
        // A pool that could not open says so; its flows then run on without it.
        std::lock_guard guard(debugLock);
        for (const Event& line : debugLines)
          if (line.text == failed) return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }

  void StopQueue() {
    if (queue <= 0) return;
    kill(queue, SIGTERM);
    int status = 0;
    waitpid(queue, &status, 0);
    queue = -1;
    queueAgents.clear();
    for (int spins = 0; spins < kQueueConnectMs * 10 && QueueConnected(); ++spins)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  // The scripted agent queue of a scenario file: agentq from the runner's folder, giving out
  // the file's extensions in turn and answering every will-transfer with the go-ahead.
  bool StartQueue(const std::string& agents, std::string* problem) {
    if (queue > 0 && queueAgents == agents) return true;
    StopQueue();
    const std::string program = xvc::ExecutableDirectory() + "agentq";
    const std::string port = std::to_string(agentPort);
    std::vector<std::string> args = {program, "--port", port, "--extensions", agents};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
      *problem = "cannot start the agent queue " + program + ": " + std::strerror(error);
      return false;
    }
    queue = pid;
    queueAgents = agents;
    for (int spins = 0; spins < kQueueConnectMs * 10; ++spins) {
      if (QueueConnected()) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    *problem = "the agent queue did not connect to the agent server on port " + port;
    return false;
  }

  void Pass() {
    WaitForDatabase(trunks);
    if (queue > 0) std::this_thread::sleep_for(std::chrono::microseconds(kQueuePassMicros));
    if (initLink) initLink();
    for (int t = 0; t < trunks; ++t) {
      runningTrunk = t;
      OneChnStatus& r = *tables.trunks[t];
      if (r.state == 0) {
        char scratch[64] = {};
        if (getChnInfo(r.channel, card::kChannelClass, card::kInfoNewCall, scratch)) {
          system->InitOneFreeTrunk(t);
          r.state = 1;
          hadCall[size_t(t)] = 1;
          TrunkBeginRun(t);
          system->RunTrunk(t);
        } else if (!system->RunFreeTrunk(t)) {
          system->InitOneTrunk(t);
        }
      } else if (r.state == 1) {
        if (IsTrunkConn(t)) {
          system->RunTrunk(t);
        } else {
          system->InitOneTrunk(t);
          if (system->EndTrunk(t)) Finish(t, r);
          else r.state = 2;
        }
      } else if (r.state == 2 && system->ContinueEndTrunk(t)) {
        Finish(t, r);
      }
    }
    runningTrunk = -1;
    LookUser(&rows, &tables);
    clock.Advance(kPassMs);
  }
  void Finish(int t, OneChnStatus& r) {
    r.state = 0;
    TrunkRunOver(t);
  }
  // What the trunk did up to `at` counts as seen: a step that waited for a line or a ring
  // passes over the prompts and recordings that came meanwhile (a waiting voice that repeats,
  // the recording of an agent's conversation).
  void PassOver(int t, uint32_t at) {
    auto& events = trunkEvents[size_t(t)];
    while (!events.empty() && events.front().at <= at) events.pop_front();
  }
  bool AllIdle() const {
    for (int t = 0; t < trunks; ++t)
      if (tables.trunks[t]->state != 0) return false;
    return true;
  }
  // Runs passes until `done` holds (true) or the scenario's time is up (false).
  bool RunUntil(const std::function<bool()>& done) {
    while (!done()) {
      if (Elapsed() >= limitMs) return false;
      Pass();
    }
    return true;
  }
  void RunFor(uint32_t ms) {
    const uint32_t until = Elapsed() + ms;
    RunUntil([&] { return Elapsed() >= until; });
  }

  // ---- reports ------------------------------------------------------------------------------

  std::string WhereFlowStands(int t) const {
    if (!system || t < 0 || t >= trunks) return "";
    const OneChnStatus& r = *tables.trunks[t];
    const std::map<int, OneTrunkRunState>& cells = r.state == 2 ? system->downCells : system->voiceCells;
    const auto cell = cells.find(t);
    const CRunFuncBase* func = cell == cells.end() ? nullptr : cell->second.func;
    std::string out = "  call on trunk " + std::to_string(t) + ": " +
                      (r.state == 0 ? (hadCall[size_t(t)] ? "ended" : "none") : r.state == 1 ? "connected" : "ending (downmain)") + "\n";
    if (func && r.state != 0) {
      const OneHangRunST* rec = func->curPos[size_t(t)].rec;
      const std::string file = RealPath(func->fileName);
      out += "  flow at " + file + ":" + (rec && rec->sourceLine >= 0 ? std::to_string(rec->sourceLine + 1) : "?") +
             " in " + xvc::GbkToUtf8(func->funcName) + "\n";
      std::string vars;
      for (const auto& [name, var] : func->params[size_t(t)]) vars += " " + xvc::GbkToUtf8(name) + "=" + VarText(*var);
      for (const auto& [name, var] : func->locals[size_t(t)]) vars += " " + xvc::GbkToUtf8(name) + "=" + VarText(*var);
      if (!vars.empty()) out += "  variables:" + vars + "\n";
      std::string globals;
      if (const CVarList* list = system->GlobalList(t))
        for (const auto& [name, var] : list->Vars())
          if (!func->locals[size_t(t)].count(name)) globals += " " + xvc::GbkToUtf8(name) + "=" + VarText(*var);
      if (!globals.empty()) out += "  globals:" + globals + "\n";
    }
    for (const std::string& fault : faults) out += "  fault: " + fault + "\n";
    if (!recent.empty()) {
      out += "  recent events:\n";
      for (const Event& e : recent) out += "    " + e.text + "\n";
    }
    return out;
  }

  void Fail(const std::string& fileName, const Step& step, int t, const std::string& expected,
            const std::string& happened) {
    passed = false;
    failure = fileName + ":" + std::to_string(step.line) + ": step '" + step.source + "' failed\n" +
              "  expected: " + expected + "\n  happened: " + happened + " (at " + Seconds(Elapsed()) + ")\n" +
              WhereFlowStands(t);
  }
};

FlowRunner::FlowRunner() : m_impl(std::make_unique<Impl>()) {}

FlowRunner::~FlowRunner() {
  Impl& m = *m_impl;
  if (m.sim) {
    auto observe = reinterpret_cast<SimObserveCommandsFn>(xvc::FindExport(m.sim, "SimObserveCommands"));
    if (observe) observe(nullptr, nullptr);
  }
  LanternObserveLines(nullptr, nullptr);
  m.StopQueue();
  m.system.reset();
  std::error_code ignored;
  if (!m.root.empty()) fs::remove_all(m.root, ignored);
  // The core's threads and the database pool may still read the clock until the process ends.
}

bool FlowRunner::Start(std::string* problem) {
  Impl& m = *m_impl;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/xvctest-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    *problem = "cannot make a temporary folder: " + std::string(std::strerror(errno));
    return false;
  }
  m.root = pattern;
  const fs::path core = m.root / "core";
  fs::create_directories(core);
  // The core reads its settings once per process: the simulated exchange, its lines, and an
  // agent server on a port the system picks.
  m.agentPort = FreeTcpPort();
  std::ofstream(core / "CTI.ini") << "[板卡配置]\n驱动程序=SimExchange\n[模拟交换机]\n外线数=" << kTrunks
                                  << "\n内线数=" << kUsers << "\n[CTI网络配置]\n服务器端口=" << m.agentPort
                                  << "\n排队服务器IP=127.0.0.1\n";
  setenv("XVC_HOME", core.c_str(), 1);
  xvc::SetSystemClock(&m.clock);
  LanternObserveLines(&Impl::OnDebugLine, &m);
  int32_t ft = 0, tc = 0, fu = 0, uc = 0, ff = 0, fc = 0;
  if (!InitHalyard(&ft, &tc, &fu, &uc, &ff, &fc) || tc < 1) {
    *problem = "the core did not start on the simulated exchange";
    return false;
  }
  std::string error;
  m.sim = xvc::LoadModule("SimExchange", &error);
  if (!m.sim) {
    *problem = "cannot load SimExchange: " + error;
    return false;
  }
  auto find = [&](const char* name) { return xvc::FindExport(m.sim, name); };
  m.incomingCall = reinterpret_cast<SimIncomingCallFn>(find("SimIncomingCall"));
  m.pressKeys = reinterpret_cast<SimPressKeysFn>(find("SimPressKeys"));
  m.hangUp = reinterpret_cast<SimHangUpFn>(find("SimHangUp"));
  m.answerOutgoing = reinterpret_cast<SimAnswerOutgoingFn>(find("SimAnswerOutgoing"));
  m.failOutgoing = reinterpret_cast<SimFailOutgoingFn>(find("SimFailOutgoing"));
  m.reset = reinterpret_cast<SimResetFn>(find("SimReset"));
  auto observe = reinterpret_cast<SimObserveCommandsFn>(find("SimObserveCommands"));
  if (!m.incomingCall || !m.pressKeys || !m.hangUp || !m.answerOutgoing || !m.failOutgoing || !m.reset || !observe) {
    *problem = "SimExchange lacks its control exports";
    return false;
  }
  observe(&Impl::OnCommand, &m);
  if (xvc::ModuleHandle dovetail = xvc::LoadModule("Dovetail", &error)) {
    using ObserveFn = void (*)(void (*)(void*, const char*), void*);
    if (auto messages = reinterpret_cast<ObserveFn>(xvc::FindExport(dovetail, "DovetailObserveMessages")))
      messages(&Impl::OnMessage, &m);
  }
  m.getChnInfo = Get_GetChnInfo();
  m.initLink = Get_InitLink();
  m.firstTrunk = ft;
  m.trunks = tc;
  m.firstUser = fu;
  m.users = uc;
  m.userOffHook = reinterpret_cast<SimUserOffHookFn>(find("SimUserOffHook"));
  m.userOnHook = reinterpret_cast<SimUserOnHookFn>(find("SimUserOnHook"));
  m.records.assign(size_t(tc + uc), OneChnStatus{});
  for (int i = 0; i < tc; ++i) {
    m.records[size_t(i)].channel = ft + i;
    m.tables.trunks[i] = &m.records[size_t(i)];
  }
  for (int k = 0; k < uc; ++k) {
    m.records[size_t(tc + k)].channel = fu + k;
    m.tables.extensions[k] = &m.records[size_t(tc + k)];
  }
  m.tables.trunkCount = m.tables.reportedTrunkCount = tc;
  m.tables.extensionCount = uc;
  m.trunkEvents.resize(size_t(tc));
  m.hadCall.resize(size_t(tc));
  return true;
}

void FlowRunner::CountCoverage(bool on) {
  m_countCoverage = on;
  SetLineCoverage(on);
}

namespace {

fs::path Resolve(const std::string& scenarioPath, const std::string& path) {
  const fs::path p(path);
  if (p.is_absolute()) return p;
  return fs::absolute(fs::path(scenarioPath).parent_path() / p).lexically_normal();
}

// Every line back to idle and the exchange emptied, as a host's reset leaves them.
void ResetLines(SimResetFn reset) {
  halyard::ResetAllLines();
  reset();
}

struct CompileMessages {
  const CVSystem* system = nullptr;
  int counted = 0;
  std::string text;
  static void Sink(void* context, int, int, const char* gbk) {
    auto& self = *static_cast<CompileMessages*>(context);
    const int counted = self.system->errorCount + self.system->warningCount;
    if (counted != self.counted) self.text += "    " + xvc::GbkToUtf8(gbk) + "\n";
    self.counted = counted;
  }
};

}  // namespace

ScenarioResult FlowRunner::Run(const ScenarioFile& file, const Scenario& scenario) {
  Impl& m = *m_impl;
  const auto wallStart = std::chrono::steady_clock::now();
  ScenarioResult result;
  result.file = file.path;
  result.name = scenario.name;
  auto fail = [&](const std::string& message) {
    result.message = message;
    return result;
  };

  // The application folder of this scenario file: links to the flow's folder, a CTI.ini, and
  // the declared prompts that the folder does not hold, made silent.
  const fs::path flow = Resolve(file.path, file.flow);
  const fs::path source = file.home.empty() ? flow.parent_path() : Resolve(file.path, file.home);
  if (!fs::exists(flow)) return fail(file.path + ": the flow " + flow.string() + " does not exist");
  auto known = m.homes.find(file.path);
  if (known == m.homes.end()) {
    const fs::path home = m.root / ("home" + std::to_string(m.homes.size()));
    fs::create_directories(home);
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(source, ignored))
      if (entry.path().filename() != "CTI.ini") fs::create_symlink(entry.path(), home / entry.path().filename(), ignored);
    if (!file.settings.empty()) {
      fs::copy_file(Resolve(file.path, file.settings), home / "CTI.ini", ignored);
      if (ignored) return fail(file.path + ": cannot read the settings " + file.settings);
    } else {
      std::ofstream(home / "CTI.ini") << "";
    }
    for (const auto& [prompt, ms] : file.prompts) {
      const fs::path target = home / prompt;
      if (fs::exists(target)) continue;
      Materialise(home, target.parent_path());
      WriteSilence(target, ms);
    }
    if (!file.databaseAttributes.empty()) {
      m.odbcIni += "[" + file.database + "]\n";
      std::istringstream attributes(file.databaseAttributes);
      for (std::string pair; std::getline(attributes, pair, ';');)
        if (!pair.empty()) m.odbcIni += pair + "\n";
      std::ofstream(m.root / "odbc.ini") << m.odbcIni;
      setenv("ODBCINI", (m.root / "odbc.ini").c_str(), 1);
      std::string problem;
      if (!file.databaseScript.empty() &&
          !RunSqlScript("DSN=" + file.database, Resolve(file.path, file.databaseScript).string(), &problem))
        return fail(file.path + ": " + problem);
    } else if (!file.database.empty() && !file.databaseScript.empty()) {
      const fs::path db = home / (file.database + ".db");
      std::string problem;
      if (!MakeSqliteDatabase(Resolve(file.path, file.databaseScript).string(), db.string(), &problem))
        return fail(file.path + ": " + problem);
      m.odbcIni += "[" + file.database + "]\nDriver=SQLite3\nDatabase=" + db.string() + "\n";
      std::ofstream(m.root / "odbc.ini") << m.odbcIni;
      setenv("ODBCINI", (m.root / "odbc.ini").c_str(), 1);
    }
    known = m.homes.emplace(file.path, home).first;
  }
  m.home = known->second.string() + "/";
  setenv("XVC_HOME", m.home.c_str(), 1);

  if (file.agents.empty()) {
    m.StopQueue();
  } else {
    std::string problem;
    if (!m.StartQueue(file.agents, &problem)) return fail(file.path + ": " + problem);
  }
  ResetLines(m.reset);
  m.rings.clear();
  m.agentUser = -1;
  for (auto& events : m.trunkEvents) events.clear();
  m.messages.clear();
  {
    std::lock_guard guard(m.debugLock);
    m.debugLines.clear();
  }
  m.messagesSeen = m.debugSeen = 0;
  m.recent.clear();
  m.faults.clear();
  std::fill(m.hadCall.begin(), m.hadCall.end(), 0);
  for (OneChnStatus& r : m.records) r.state = 0;
  m.passed = true;
  m.failure.clear();
  m.start = m.clock.TickMs();
  m.limitMs = file.limitMs;

  m.system = std::make_unique<CVSystem>(0, m.trunks, false);
  CompileMessages messages;
  messages.system = m.system.get();
  m.system->msgContext = &messages;
  m.system->msgCallback = &CompileMessages::Sink;
  if (!m.system->LoadFile(flow.c_str(), true)) return fail(file.path + ": cannot read the flow " + flow.string());
  m.system->msgContext = nullptr;
  m.system->msgCallback = nullptr;
  if (m.system->errorCount > 0)
    return fail(file.path + ": the flow " + flow.string() + " does not compile:\n" + messages.text);
  m.system->faultContext = &m;
  m.system->faultSink = &Impl::OnFault;
  const int downLimit = xvc::ReadProfileInt(m.home + "CTI.ini", "流程配置", "挂机流程时限秒", 30);
  m.system->downLimitMs = uint32_t(downLimit > 0 ? downLimit : 30) * 1000;
  if (!m.system->dbConnText.empty()) {
    StartDBPool(m.system->dbConnText.c_str());
    m.WaitForPool();
  }
  for (int t = 0; t < m.trunks; ++t) m.system->InitOneTrunk(t);

  int t = 0;
  auto timeUp = [&] { return m.Elapsed() >= m.limitMs; };
  auto nothing = [&](const std::string& what) {
    if (timeUp()) return "nothing within the time limit of " + Seconds(m.limitMs) + ": " + what;
    return "the call ended first: " + what;
  };
  // The trunk's next prompt, hang-up, recording, dial or connection; null when the call ended
  // (or time ran out) before one came.
  auto next = [&](int trunk) -> Event* {
    m.RunUntil([&] {
      return !m.trunkEvents[size_t(trunk)].empty() || (m.hadCall[size_t(trunk)] && m.tables.trunks[trunk]->state == 0);
    });
    return m.trunkEvents[size_t(trunk)].empty() ? nullptr : &m.trunkEvents[size_t(trunk)].front();
  };
  for (const Step& step : scenario.steps) {
    if (!m.passed) break;
    if (timeUp()) {
      m.Fail(file.path, step, t, "to reach this step", "the time limit of " + Seconds(m.limitMs) + " was reached");
      break;
    }
    switch (step.kind) {
      case StepKind::kTrunk:
        if (step.trunk >= m.trunks)
          m.Fail(file.path, step, t, "a trunk below " + std::to_string(m.trunks), "there is no trunk " + std::to_string(step.trunk));
        else
          t = step.trunk;
        break;
      case StepKind::kCall:
        if (!m.incomingCall(t, step.text.c_str(), step.text2.c_str()))
          m.Fail(file.path, step, t, "an idle trunk to call", "trunk " + std::to_string(t) + " is not idle");
        break;
      case StepKind::kPress:
        for (char key : step.text) {
          const char keys[2] = {key, '\0'};
          if (!m.pressKeys(t, keys)) {
            m.Fail(file.path, step, t, "a connected call to press " + step.text + " on", "trunk " + std::to_string(t) + " has no connected call");
            break;
          }
          m.RunFor(kKeyGapMs);
        }
        break;
      case StepKind::kWait: m.RunFor(step.ms); break;
      case StepKind::kHangUp:
        if (!m.hangUp(t)) m.Fail(file.path, step, t, "a call to hang up", "trunk " + std::to_string(t) + " has no call");
        break;
      case StepKind::kExpectPrompt:
      case StepKind::kExpectHangUp:
      case StepKind::kExpectRecord: {
        const int code = step.kind == StepKind::kExpectPrompt ? card::kCmdPlay
                         : step.kind == StepKind::kExpectHangUp ? card::kCmdHangUp
                                                                 : card::kCmdRecord;
        const std::string expected = step.kind == StepKind::kExpectPrompt  ? "the prompt " + step.text + " to start"
                                     : step.kind == StepKind::kExpectHangUp ? "the flow to hang up"
                                                                            : "a recording into " + step.text;
        Event* e = next(t);
        if (!e) {
          m.Fail(file.path, step, t, expected, nothing("no prompt, hang-up or recording came"));
        } else if (e->code != code || (code != card::kCmdHangUp && !m.SamePrompt(e->text, step.text)) ||
                   (code == card::kCmdPlay && Impl::IsSyllable(e->text) && !Impl::IsSyllable(m.home + step.text))) {
          m.Fail(file.path, step, t, expected, m.Shown(*e) + " at " + Seconds(e->at));
        } else {
          m.trunkEvents[size_t(t)].pop_front();
          if (step.kind == StepKind::kExpectRecord && step.ms > 0) m.RunFor(step.ms);
        }
        break;
      }
      case StepKind::kExpectReadout: {
        std::istringstream words(step.text);
        std::vector<std::string> wanted;
        for (std::string w; words >> w;) wanted.push_back(w);
        std::string heard;
        for (const std::string& syllable : wanted) {
          Event* e = next(t);
          if (!e || e->code != card::kCmdPlay || !Impl::IsSyllable(e->text) || Impl::Syllable(e->text) != syllable) {
            const std::string got = !e ? nothing("") : m.Shown(*e);
            m.Fail(file.path, step, t, "the read-out " + step.text,
                   (heard.empty() ? "" : "read out \"" + heard.substr(1) + "\", then ") + got);
            break;
          }
          heard += " " + syllable;
          m.trunkEvents[size_t(t)].pop_front();
        }
        break;
      }
      case StepKind::kExpectMsgbox:
      case StepKind::kExpectDebug: {
        const bool box = step.kind == StepKind::kExpectMsgbox;
        std::regex pattern;
        try {
          pattern = std::regex(step.text);
        } catch (const std::regex_error&) {
          m.Fail(file.path, step, t, "a pattern", "'" + step.text + "' is not a regular expression");
          break;
        }
        std::vector<Event>& lines = box ? m.messages : m.debugLines;
        size_t& seen = box ? m.messagesSeen : m.debugSeen;
        bool found = false;
        m.RunUntil([&] {
          std::lock_guard guard(m.debugLock);
          for (; seen < lines.size() && !found; ++seen) found = std::regex_search(lines[seen].text, pattern);
          return found || (m.hadCall[size_t(t)] && m.AllIdle());
        });
        if (found) {
          std::lock_guard guard(m.debugLock);
          m.PassOver(t, lines[seen - 1].at);
        } else {
          std::lock_guard guard(m.debugLock);
          std::string last = lines.empty() ? "none" : "\"" + lines.back().text + "\"";
          m.Fail(file.path, step, t, std::string(box ? "a msgbox" : "a debug line") + " matching " + step.text,
                 nothing(std::string(box ? "msgbox" : "debug line") + "s so far: " + std::to_string(lines.size()) +
                         ", the last " + last));
        }
        break;
      }
      case StepKind::kExpectDial: {
        // A dial-out takes a trunk of its own: the first dial on any trunk is the one.
        int dialTrunk = -1;
        m.RunUntil([&] {
          for (int k = 0; k < m.trunks && dialTrunk < 0; ++k)
            for (const Event& e : m.trunkEvents[size_t(k)])
              if (e.code == card::kCmdDial) dialTrunk = k;
          return dialTrunk >= 0 || (m.hadCall[size_t(t)] && m.AllIdle());
        });
        if (dialTrunk < 0) {
          m.Fail(file.path, step, t, "a dial-out to " + step.text, nothing("nothing was dialled"));
          break;
        }
        auto& events = m.trunkEvents[size_t(dialTrunk)];
        auto dial = std::find_if(events.begin(), events.end(), [](const Event& e) { return e.code == card::kCmdDial; });
        if (dial->text != step.text) {
          m.Fail(file.path, step, t, "a dial-out to " + step.text, m.Shown(*dial) + " at " + Seconds(dial->at));
          break;
        }
        events.erase(dial);
        m.RunFor(kPassMs);
        if (step.farEnd == FarEnd::kAnswer) m.answerOutgoing(dialTrunk);
        if (step.farEnd == FarEnd::kBusy) m.failOutgoing(dialTrunk);
        break;
      }
      case StepKind::kExpectTransfer: {
        m.RunUntil([&] { return !m.rings.empty() || (m.hadCall[size_t(t)] && m.tables.trunks[t]->state == 0); });
        if (m.rings.empty()) {
          m.Fail(file.path, step, t, "an extension to ring for the transfer", nothing("no extension was rung"));
          break;
        }
        m.agentUser = m.rings.front();
        // An extension rings on for a while: its later rings belong to this transfer too.
        std::erase(m.rings, m.agentUser);
        m.PassOver(t, m.Elapsed());
        if (step.farEnd == FarEnd::kAnswer && !m.userOffHook(m.agentUser))
          m.Fail(file.path, step, t, "extension " + std::to_string(m.agentUser) + " to answer", "it could not lift its handset");
        break;
      }
      case StepKind::kAgentHangUp:
        if (m.agentUser < 0 || !m.userOnHook(m.agentUser))
          m.Fail(file.path, step, t, "an agent on the line", m.agentUser < 0 ? "no transfer was answered" : "the extension was not off-hook");
        break;
      case StepKind::kExpectRows: {
        // The rows are read after the calls have ended and their end-of-call flows have run.
        for (int k = 0; k < m.trunks; ++k)
          if (m.tables.trunks[k]->state == 1) m.hangUp(k);
        if (!m.RunUntil([&] { return m.AllIdle(); })) {
          m.Fail(file.path, step, t, "the calls to end before the query", "they had not ended");
          break;
        }
        const std::string connection = file.database.find('=') == std::string::npos && !file.database.empty()
                                           ? "DSN=" + file.database
                                           : file.database.empty() ? m.system->dbConnText : file.database;
        std::vector<std::vector<std::string>> rows;
        std::string problem;
        if (!QueryRows(connection, step.text, &rows, &problem)) {
          m.Fail(file.path, step, t, "the query to run", problem);
          break;
        }
        if (rows != step.rows) m.Fail(file.path, step, t, RowsText(step.rows), RowsText(rows));
        break;
      }
    }
  }

  // A call still up at the end is hung up by its caller, and every end-of-call flow runs out.
  if (m.passed) {
    for (int k = 0; k < m.trunks; ++k)
      if (m.tables.trunks[k]->state == 1) m.hangUp(k);
    if (!m.RunUntil([&] { return m.AllIdle(); })) {
      Step end;
      end.line = scenario.steps.back().line;
      end.source = "(end of scenario)";
      m.Fail(file.path, end, t, "the calls to end after the caller hung up", "they had not ended");
    }
  }
  // Coverage of this run, before the program goes.
  if (m_countCoverage) {
    for (const auto& [name, func] : m.system->funcTable) {
      FileCoverage& cov = m_coverage[RealPath(func->fileName)];
      for (const auto entry : func->lines) {
        if (entry.second->sourceLine < 0) continue;
        // Records count lines from 0; editors, genhtml and people from 1.
        cov.lines[entry.second->sourceLine + 1] += entry.second->hit;
      }
    }
  }
  for (int k = 0; k < m.trunks; ++k) m.system->InitOneTrunk(k);
  ResetLines(m.reset);
  m.system.reset();
  result.passed = m.passed;
  result.message = m.failure;
  result.simulatedMs = m.Elapsed();
  result.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  return result;
}

}  // namespace xvctest
