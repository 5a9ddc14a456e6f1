// Interpreter speed, without any sleeping.
// (a) Steps per second on one trunk for a loop of assignments and arithmetic, beside Lua 5.4
//     running the same loop in the same run. Our loop costs five steps per iteration (test,
//     three assignments, increment); Lua's is counted as four statements (three assignments
//     and the loop), timed inside Lua so its start-up is not counted. Script variables are
//     found by name at run time, as Lua's globals are, so the anchor loop uses globals;
//     Lua with register locals is printed beside it.
// (b) The CPU time of one scheduling pass over 360 trunks that each run a typical call flow
//     against a stand-in telephony module, as microseconds and as a share of the 10 ms pass.
//
// XVC_BENCH_SHORT=1: a quarter of the iterations and of the passes. A loop or flow that did
// not run as written (it did not compile, or its variables did not come out as they must)
// prints no figure and exits non-zero, and so does a Lua that is there but fails.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench_short.h"
#include "platform/encoding.h"
#include "platform/module_loader.h"
#include "script/system/vsystem.h"

namespace {

using Clock = std::chrono::steady_clock;
const long kIterations = BenchShort() ? 500'000 : 2'000'000;
const int kPasses = BenchShort() ? 500 : 2000;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Steps per second; 0 when the loop did not run as written.
double OurStepsPerSecond() {
  CVSystem system(0, 1, false);
  const std::string script =
      "function voicemain()\r\n  dim i, a, b, c\r\n  a = 0\r\n"
      "  for i = 0 to " + std::to_string(kIterations) + "\r\n"
      "    a = a + i\r\n    b = a * 2 - i\r\n    c = b / 3 + 1\r\n  next\r\nend function\r\n";
  system.LoadScript("/bench/loop.xvc", script.c_str(), int(script.size()), true);
  if (system.errorCount || !system.funcTable.count("voicemain")) return 0;
  system.InitOneTrunk(0);
  const long steps = kIterations * 5;
  auto start = Clock::now();
  for (long s = 0; s < steps; ++s) system.RunTrunk(0);
  const double seconds = Seconds(start);
  // Five steps an iteration and one to begin: the loop stands at its last iteration.
  const CScriptVar* i = system.funcTable.at("voicemain")->GetOneTrunkVar(0, "i");
  if (!i || i->Number() < double(kIterations - 1)) return 0;
  return double(steps) / seconds;
}

// Statements per second; 0 when there is no Lua, -1 when it failed.
double LuaStatementsPerSecond(bool locals) {
  const std::string lua = LUA_PROGRAM;
  if (lua.empty() || access(lua.c_str(), X_OK) != 0) return 0;
  char path[] = "/tmp/xvc-bench-lua-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return -1;
  close(fd);
  std::ofstream(path) << "local function run(n)\n"
                      << (locals ? "  local a, b, c = 0, 0, 0\n" : "  a, b, c = 0, 0, 0\n")
                      << "  for i = 0, n - 1 do\n"
                         "    a = a + i\n    b = a * 2 - i\n    c = b // 3 + 1\n"
                         "  end\n  return c\nend\n"
                         "local t0 = os.clock()\nrun(" << kIterations * 10 << ")\n"
                         "io.write(string.format('%.6f', os.clock() - t0))\n";
  std::string command = lua + " " + path;
  FILE* pipe = popen(command.c_str(), "r");
  double seconds = 0;
  if (pipe && fscanf(pipe, "%lf", &seconds) != 1) seconds = 0;
  if (pipe) pclose(pipe);
  unlink(path);
  return seconds > 0 ? double(kIterations * 10 * 4) / seconds : -1;
}

// A typical call flow: greet, collect digits, branch, read back, loop a few times.
std::string CallFlow() {
  return xvc::Utf8ToGbk(
      "dim calls\r\n"
      "function voicemain()\r\n"
      "  dim key, tries, ok, total, i\r\n"
      "  calls = calls + 1\r\n"
      "  tries = 0\r\n"
      "menu: ok = countdown(3)\r\n"
      "  key = \"1\"\r\n"
      "  select case key\r\n"
      "    case \"1\"\r\n"
      "      total = 0\r\n"
      "      for i = 1 to 4\r\n"
      "        total = total + i * 2\r\n"
      "      next\r\n"
      "      ok = probe(total, \"balance\", 2)\r\n"
      "    case \"2\"\r\n"
      "      ok = countdown(2)\r\n"
      "    case else\r\n"
      "      tries = tries + 1\r\n"
      "      if tries < 3 then\r\n"
      "        goto menu\r\n"
      "      end if\r\n"
      "  end select\r\n"
      "  ok = countdown(5)\r\n"
      "end function\r\n");
}

double PassMicroseconds() {
  constexpr int kTrunks = 360;
  CVSystem system(0, kTrunks, false);
  const std::string script = CallFlow();
  system.LoadScript("/bench/flow.xvc", script.c_str(), int(script.size()), true);
  if (system.errorCount || system.ivrFuncs.empty()) return -1;
  if (auto quiet = reinterpret_cast<void (*)(int)>(xvc::FindExport(system.coreModule, "FixtureQuiet")))
    quiet(1);
  for (int t = 0; t < kTrunks; ++t) system.InitOneTrunk(t);
  for (int pass = 0; pass < kPasses / 10; ++pass)  // into the steady state
    for (int t = 0; t < kTrunks; ++t) system.RunTrunk(t);
  auto start = Clock::now();
  for (int pass = 0; pass < kPasses; ++pass)
    for (int t = 0; t < kTrunks; ++t) system.RunTrunk(t);
  const double seconds = Seconds(start);
  // Every trunk's flow ran to its end and began again, its module calls answered on the way.
  for (int t = 0; t < kTrunks; ++t) {
    const CScriptVar* calls = system.GetOneTrunkVar(t, "calls");
    if (!calls || calls->Number() < 2) return -1;
  }
  return seconds / kPasses * 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("XVC_MODULE_PATH", FIXTURE_MODULE_DIR, 1);
  const double ours = OurStepsPerSecond();
  if (ours <= 0) {
    std::fprintf(stderr, "the loop did not compile or did not run to its end\n");
    return 1;
  }
  std::printf("steps_per_s: %.0f steps/s\n", ours);
  if (argc > 1 && std::string(argv[1]) == "--loop-only") return 0;
  const double lua = LuaStatementsPerSecond(false);
  const double luaLocals = lua > 0 ? LuaStatementsPerSecond(true) : 0;
  if (lua < 0 || luaLocals < 0) {
    std::fprintf(stderr, "lua failed to run the loop\n");
    return 1;
  }
  if (lua > 0) {
    std::printf("lua_statements_per_s: %.0f statements/s\n", lua);
    std::printf("lua_locals_statements_per_s: %.0f statements/s\n", luaLocals);
    std::printf("ratio_vs_lua: %.3f\n", ours / lua);
    std::printf("ratio_vs_lua_locals: %.3f\n", ours / luaLocals);
  } else {
    std::printf("ratio_vs_lua: unavailable (lua5.4 not found)\n");
  }
  const double pass = PassMicroseconds();
  if (pass < 0) {
    std::fprintf(stderr, "call flow did not compile, the stand-in module is missing or the trunks did not run it\n");
    return 1;
  }
  std::printf("pass_us_360: %.1f us\n", pass);
  std::printf("pass_share_of_10ms: %.2f %%\n", pass / 10000.0 * 100);
  return 0;
}
