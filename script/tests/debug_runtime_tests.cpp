// The engine followed by a debugger over real UDP on loopback: the studio's commands switch
// debugging on for one trunk and set and clear breakpoints, and the engine reports positions
// and variables. The studio end is a second link object in this process; the engine uses
// the process's own link, as the runtime host does.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "compile_fixture.h"
#include "debuglink/debug_link.h"
#include "platform/clock.h"
#include "platform/profile.h"
#include "free_ports.h"
#include "test_support.h"

namespace {

// What the studio received, one line per report.
struct Reports {
  std::mutex lock;
  std::vector<std::string> lines;

  static void Callback(void* context, int32_t type, const char* detail, const void* data, int32_t) {
    auto& self = *static_cast<Reports*>(context);
    std::string line;
    if (type == 90) {
      auto* p = static_cast<const VB_PositionST*>(data);
      line = "line " + std::to_string(p->line);
    } else if (type == 50 || type == 60 || type == 100) {
      auto* head = static_cast<const VB_ValuesHeadST*>(data);
      auto* values = reinterpret_cast<const VB_ValueST*>(head + 1);
      line = std::string(type == 50 ? "int " : type == 60 ? "float " : "exact float ") + head->function + ":";
      for (int i = 0; i < head->count; ++i) {
        line += std::string(" ") + values[i].name + "=";
        const int32_t value = values[i].value;  // a packed field: copied, never bound by reference
        char exact[32];
        std::snprintf(exact, sizeof exact, "%.3f", double(std::bit_cast<float>(value)));
        line += type == 100 ? std::string(exact) : std::to_string(value);
      }
    } else if (type == 70) {
      auto* pair = static_cast<const VB_TextPairST*>(data);
      line = std::string("text ") + detail + ": " + pair->name + "=" + pair->value;
    }
    std::lock_guard guard(self.lock);
    self.lines.push_back(line);
  }
  std::vector<std::string> Take() {
    std::lock_guard guard(lock);
    return std::exchange(lines, {});
  }
};

template <typename Condition>
bool WaitFor(Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class DebugRuntimeTest : public ::testing::Test {
protected:
  void SetUp() override {
    xvc::SetSystemClock(&clock);  // the report pauses pass at once
    home.Write("CTI.ini", "[CTI网络配置]\n调试服务UDP端口=" + std::to_string(commandPort) +
                              "\n调试客户端UDP端口=" + std::to_string(reportPort) + "\n");
    system = std::make_unique<CVSystem>(0, 2, true);
    const std::string script = xvc::Utf8ToGbk(
        "function voicemain()\r\n"      // source line 0
        "  dim n, f, s, t\r\n"          // 1
        "  n = 7\r\n"                   // 2
        "  f = 2.75\r\n"                // 3
        "  s = \"hi\"\r\n"              // 4
        "  t = \"yo\"\r\n"              // 5
        "  n = n + 1\r\n"               // 6
        "end function\r\n");
    xvc::test::CompileText(*system, path, script);
    system->InitOneTrunk(0);
    system->InitOneTrunk(1);
    ASSERT_TRUE(studio.Open(reportPort, &Reports::Callback, &reports));
    studio.SetCommandAddr("127.0.0.1", commandPort);
  }
  // The engine's link takes its pauses on its own thread through this test's clock: they are
  // all taken before the clock goes.
  void TearDown() override {
    xvc::debuglink::ProcessDebugLink().Flush();
    xvc::SetSystemClock(nullptr);
  }

  OneHangRunST* RecordAt(int line) { return system->GetOneScript2(path.c_str())->at(line); }

  // The lines of `file` that hold a breakpoint, in order.
  std::vector<int> Breakpoints(const std::string& file) {
    std::vector<int> lines;
    if (const SourceLineMap* map = system->GetOneScript2(file.c_str()))
      map->ForEach([&](int line, OneHangRunST* rec) {
        if (rec->breakpoint) lines.push_back(line);
      });
    return lines;
  }

  // Returns once the engine has handled every command sent before: it handles them in the
  // order they come, so a marker breakpoint set and cleared after them shows they are done.
  void Settle() {
    const int marker = 5;
    ASSERT_TRUE(studio.SetStop(marker, path.c_str()));
    ASSERT_TRUE(WaitFor([&] { return Marked(marker, 1); }));
    ASSERT_TRUE(studio.ClearStop(marker, path.c_str()));
    ASSERT_TRUE(WaitFor([&] { return Marked(marker, 0); }));
  }
  bool Marked(int line, uint8_t value) {
    const SourceLineMap* map = system->GetOneScript2(path.c_str());
    const OneHangRunST* rec = map ? map->Find(line) : nullptr;
    return rec && rec->breakpoint == value;
  }

  xvc::ManualClock clock;
  xvc::test::TempDir home;
  xvc::test::ScopedEnv env{"XVC_HOME", home.Dir().c_str()};
  // The engine's link belongs to the process and keeps the ports it first opened, so every
  // test of a process uses the same two.
  static inline const int commandPort = xvc::test::FreeUdpPort();
  static inline const int reportPort = xvc::test::FreeUdpPort();
  const std::string path = "/ivr/debug.xvc";
  std::unique_ptr<CVSystem> system;
  // Declared before the link, so the link's thread (which calls into it) ends first.
  Reports reports;
  xvc::debuglink::DebugLink studio;
};

// The studio sets and clears breakpoints while the script is compiled again and again: the
// link's thread and the compile take turns over the line records (a sanitizer build checks
// that they never meet), and the breakpoints land on the records of the program that stands.
TEST_F(DebugRuntimeTest, BreakpointsWhileTheScriptIsCompiledAgain) {
  const std::string script = xvc::Utf8ToGbk(
      "function voicemain()\r\n  dim n\r\n  n = 1\r\n  n = 2\r\n  n = 3\r\nend function\r\n");
  std::atomic<bool> done{false};
  std::thread sender([&] {
    while (!done) {
      studio.SetStop(3, path.c_str());
      studio.ClearAllStop(path.c_str());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (int i = 0; i < 200; ++i) xvc::test::CompileText(*system, path, script);
  done = true;
  sender.join();
  ASSERT_TRUE(studio.SetStop(3, path.c_str()));
  EXPECT_TRUE(WaitFor([&] { return RecordAt(3) && RecordAt(3)->breakpoint == 1; }));
}

TEST_F(DebugRuntimeTest, FollowsOneTrunkStopsAtBreakpointsAndReportsVariables) {
  ASSERT_TRUE(studio.BeginDebug(1));
  ASSERT_TRUE(WaitFor([&] { return system->debugOn == 1; }));
  EXPECT_EQ(system->debugTrunk, 1);
  ASSERT_TRUE(studio.SetStop(6, path.c_str()));
  ASSERT_TRUE(WaitFor([&] { return RecordAt(6)->breakpoint == 1; }));

  // Trunk 0 is not followed: it passes the breakpoint and reports nothing.
  for (int i = 0; i < 5; ++i) system->RunTrunk(0);
  EXPECT_EQ(system->voiceMain->CurKey(0), "1");

  // Trunk 1 reports every position and stops on the breakpoint with its variables. Each step's
  // reports are sent before the next step, as a slow scheduler would let them: a position
  // that still waited would be replaced by the next one.
  for (int i = 0; i < 5; ++i) {
    system->RunTrunk(1);
    xvc::debuglink::ProcessDebugLink().Flush();
  }
  EXPECT_EQ(system->voiceMain->CurKey(1), "5");
  const std::vector<std::string> expected = {
      "line 2", "line 3", "line 4", "line 5", "line 6",
      "text voicemain: s=hi", "text voicemain: t=yo", "int voicemain: n=7",
      "float voicemain: f=2", "exact float voicemain: f=2.750",
  };
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard guard(reports.lock);
    return reports.lines.size() >= expected.size();
  }));
  EXPECT_EQ(reports.Take(), expected);
  // It stays there, and reports again on every pass.
  system->RunTrunk(1);
  EXPECT_EQ(system->voiceMain->CurKey(1), "5");
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard guard(reports.lock);
    return reports.lines.size() >= expected.size() - 4;
  }));
  EXPECT_EQ(reports.Take(), std::vector<std::string>(expected.begin() + 4, expected.end()));

  // Cleared, the trunk runs on.
  ASSERT_TRUE(studio.ClearStop(6, path.c_str()));
  ASSERT_TRUE(WaitFor([&] { return RecordAt(6)->breakpoint == 0; }));
  system->RunTrunk(1);
  EXPECT_EQ(system->voiceMain->CurKey(1), "1");
  EXPECT_EQ(system->voiceMain->GetOneTrunkVar(1, "n")->intValue, 8);

  ASSERT_TRUE(studio.StopDebug());
  ASSERT_TRUE(WaitFor([&] { return system->debugOn == 0; }));
  EXPECT_EQ(system->debugTrunk, -1);
}

// After a reload, a trunk whose call still runs the first program is debugged in that program:
// a breakpoint set while following it lands on its line there (the new program's line of the
// same number stays clear), the trunk stops on it and reports the first program's variables.
// Following a trunk of the new program, a breakpoint lands in the new program.
TEST_F(DebugRuntimeTest, BreakpointsGoToTheProgramTheFollowedTrunkRuns) {
  system->RunTrunk(1);  // trunk 1's call has begun on the first program
  CVSystem next(0, 2, false);
  ASSERT_TRUE(xvc::test::CompileText(next, path, xvc::Utf8ToGbk(
      "function voicemain()\r\n  dim n, f, s, t\r\n  n = 70\r\n  f = 27.5\r\n  s = \"new\"\r\n"
      "  t = \"yo\"\r\n  n = n + 1\r\nend function\r\n")));
  system->AdoptProgram(next);
  ASSERT_TRUE(studio.BeginDebug(1));
  ASSERT_TRUE(studio.SetStop(6, path.c_str()));
  // The commands are taken in order: once the debugger stops, the breakpoint is set.
  ASSERT_TRUE(studio.StopDebug());
  ASSERT_TRUE(WaitFor([&] { return system->debugOn == 0; }));
  EXPECT_EQ(Breakpoints(path), std::vector<int>{}) << "not in the new program";
  ASSERT_TRUE(studio.BeginDebug(1));
  ASSERT_TRUE(WaitFor([&] { return system->debugOn == 1 && system->debugTrunk == 1; }));
  reports.Take();
  for (int i = 0; i < 6; ++i) {
    system->RunTrunk(1);
    xvc::debuglink::ProcessDebugLink().Flush();
  }
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard guard(reports.lock);
    return std::find(reports.lines.begin(), reports.lines.end(), "int voicemain: n=7") != reports.lines.end();
  })) << "trunk 1 stopped on line 6 of the first program, with its n";

  ASSERT_TRUE(studio.BeginDebug(0));
  ASSERT_TRUE(WaitFor([&] { return system->debugTrunk == 0; }));
  ASSERT_TRUE(studio.SetStop(4, path.c_str()));
  Settle();
  EXPECT_EQ(Breakpoints(path), (std::vector<int>{4})) << "trunk 0 has no call: it is on the new program";
}

// A set breakpoint names its file exactly as the engine stores it (lower case): the same path
// in other letters names no file, and changes nothing.
TEST_F(DebugRuntimeTest, ClearingFilesAndUnknownLines) {
  for (int line : {2, 4, 6}) ASSERT_TRUE(studio.SetStop(line, path.c_str()));
  ASSERT_TRUE(studio.SetStop(1, path.c_str()));  // a dim line: no record, nothing happens
  ASSERT_TRUE(studio.SetStop(3, "/IVR/DEBUG.XVC"));
  ASSERT_TRUE(studio.SetStop(40, path.c_str()));  // beyond the file
  Settle();
  EXPECT_EQ(Breakpoints(path), (std::vector<int>{2, 4, 6}));
  EXPECT_EQ(RecordAt(1), nullptr);

  ASSERT_TRUE(studio.ClearStop(2, "/IVR/DEBUG.XVC"));
  ASSERT_TRUE(studio.ClearAllStop("/IVR/DEBUG.XVC"));
  ASSERT_TRUE(studio.ClearAllStop("/other.xvc"));
  Settle();
  EXPECT_EQ(Breakpoints(path), (std::vector<int>{2, 4, 6})) << "no other path clears this file";

  ASSERT_TRUE(studio.ClearStop(4, path.c_str()));
  Settle();
  EXPECT_EQ(Breakpoints(path), (std::vector<int>{2, 6}));
  ASSERT_TRUE(studio.ClearAllStop(""));  // every file
  Settle();
  EXPECT_EQ(Breakpoints(path), std::vector<int>{});
}

// Clearing one file's breakpoints leaves those of the file it includes, and the other way round.
TEST_F(DebugRuntimeTest, ClearingOneFileKeepsTheOthers) {
  home.Write("lib.xvc", xvc::Utf8ToGbk("function helper()\r\n  dim v\r\n  v = 1\r\n  v = 2\r\nend function\r\n"));
  xvc::test::CompileText(*system, path, xvc::Utf8ToGbk(
      "#include \"lib.xvc\"\r\n"
      "function voicemain()\r\n  dim n\r\n  n = 1\r\n  n = 2\r\n  n = 3\r\n  n = 4\r\nend function\r\n"));
  const std::string lib = xvc::AsciiLower(home.Dir() + "lib.xvc");
  ASSERT_NE(system->GetOneScript2(lib.c_str()), nullptr);
  auto setAll = [&] {
    for (int line : {3, 4}) ASSERT_TRUE(studio.SetStop(line, path.c_str()));
    for (int line : {2, 3}) ASSERT_TRUE(studio.SetStop(line, lib.c_str()));
    Settle();
    ASSERT_EQ(Breakpoints(path), (std::vector<int>{3, 4}));
    ASSERT_EQ(Breakpoints(lib), (std::vector<int>{2, 3}));
  };
  setAll();
  ASSERT_TRUE(studio.ClearAllStop(lib.c_str()));
  Settle();
  EXPECT_EQ(Breakpoints(lib), std::vector<int>{});
  EXPECT_EQ(Breakpoints(path), (std::vector<int>{3, 4}));

  setAll();
  ASSERT_TRUE(studio.ClearAllStop(path.c_str()));
  Settle();
  EXPECT_EQ(Breakpoints(path), std::vector<int>{});
  EXPECT_EQ(Breakpoints(lib), (std::vector<int>{2, 3}));

  setAll();
  ASSERT_TRUE(studio.ClearStop(3, lib.c_str()));  // one line of one file
  Settle();
  EXPECT_EQ(Breakpoints(lib), (std::vector<int>{2}));
  EXPECT_EQ(Breakpoints(path), (std::vector<int>{3, 4}));
}

}  // namespace
