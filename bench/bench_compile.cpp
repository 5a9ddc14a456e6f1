// Compile speed: a generated script of 8000 lines in 100 functions with nested blocks,
// compiled in memory as the host does (no message sink). The anchor is `luac -p` on a Lua
// file of the same shape; its process start is measured on an empty file and taken off, so
// both figures are the cost of the lines alone.
//
// XVC_BENCH_SHORT=1: 5 rounds of each instead of 30. A round whose compile or luac failed
// prints no figure and exits non-zero.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_short.h"
#include "script/system/vsystem.h"

namespace {

constexpr int kFunctions = 100;
constexpr int kLinesPerFunction = 80;
const int kRounds = BenchShort() ? 5 : 30;

using Clock = std::chrono::steady_clock;

// One function body of the script language: 80 lines with if/else, for, do until, select.
void XvcFunction(std::string& out, int n) {
  auto line = [&](const std::string& text) { out += text + "\r\n"; };
  line("function f" + std::to_string(n) + "(p, q)");
  line("  dim a, b, c, i, s, k");
  for (int block = 0; block < 3; ++block) {
    line("  a = p * 2 + q - (b + c) / 3");
    line("  if a > 10 then");
    line("    b = a - 1");
    line("    if b < 5 then");
    line("      c = b * b");
    line("    else");
    line("      c = \"text \" + b");
    line("    end if");
    line("  else");
    line("    b = 0");
    line("  end if");
    line("  for i = 1 to 10 step 2");
    line("    s = s + i");
    line("  next");
    line("  do until k >= 3");
    line("    k = k + 1");
    line("  loop");
    line("  select case a");
    line("    case 1");
    line("      c = 1");
    line("    case 2 to 5");
    line("      c = 2");
    line("    case else");
    line("      c = 3");
    line("  end select");
  }
  while (std::count(out.begin(), out.end(), '\n') % kLinesPerFunction != kLinesPerFunction - 1)
    line("  a = a + 1");
  line("end function");
}

// The same shape in Lua.
void LuaFunction(std::string& out, int n) {
  auto line = [&](const std::string& text) { out += text + "\n"; };
  line("function f" + std::to_string(n) + "(p, q)");
  line("  local a, b, c, i, s, k = 0, 0, 0, 0, 0, 0");
  for (int block = 0; block < 3; ++block) {
    line("  a = p * 2 + q - (b + c) / 3");
    line("  if a > 10 then");
    line("    b = a - 1");
    line("    if b < 5 then");
    line("      c = b * b");
    line("    else");
    line("      c = \"text \" .. b");
    line("    end");
    line("  else");
    line("    b = 0");
    line("  end");
    line("  for i = 1, 10, 2 do");
    line("    s = s + i");
    line("  end");
    line("  repeat");
    line("    k = k + 1");
    line("  until k >= 3");
    line("  if a == 1 then");
    line("      c = 1");
    line("  elseif a >= 2 and a <= 5 then");
    line("      c = 2");
    line("  else");
    line("      c = 3");
    line("  end");
  }
  while (std::count(out.begin(), out.end(), '\n') % kLinesPerFunction != kLinesPerFunction - 1)
    line("  a = a + 1");
  line("end");
}

// The fastest of many runs: the figure least disturbed by whatever else the machine does.
double Best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

double TimeProcess(const std::string& program, const std::string& file) {
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execl(program.c_str(), program.c_str(), "-p", file.c_str(), (char*)nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs `measure` in a forked child and returns the figure it reports; -1 on failure.
template <class F>
double InChild(F&& measure) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const double figure = measure();
    const ssize_t wrote = write(fds[1], &figure, sizeof figure);
    _exit(wrote == ssize_t(sizeof figure) ? 0 : 1);
  }
  close(fds[1]);
  double figure = -1;
  if (pid < 0 || read(fds[0], &figure, sizeof figure) != ssize_t(sizeof figure)) figure = -1;
  close(fds[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? figure : -1;
}

}  // namespace

int main() {
  std::string xvc, lua;
  for (int n = 0; n < kFunctions; ++n) {
    XvcFunction(xvc, n);
    LuaFunction(lua, n);
  }
  const long lines = std::count(xvc.begin(), xvc.end(), '\n');
  const long luaLines = std::count(lua.begin(), lua.end(), '\n');

  CVSystem system(0, 1, false);
  const std::string luac = LUAC_PROGRAM;
  const bool haveLuac = !luac.empty() && access(luac.c_str(), X_OK) == 0;
  char dir[] = "/tmp/xvc-bench-XXXXXX";
  if (haveLuac && !mkdtemp(dir)) return 1;
  const std::string full = std::string(dir) + "/gen.lua", empty = std::string(dir) + "/empty.lua";
  if (haveLuac) {
    std::ofstream(full) << lua;
    std::ofstream(empty) << "";
  }
  system.LoadScript("/bench/gen.xvc", xvc.c_str(), int(xvc.size()), true);
  // Rounds alternate between the two compilers, so that both meet the same load of the
  // machine; each keeps its fastest round. luac runs as a new process every time, and how
  // fast a process runs on this kind of machine differs from process to process, so our
  // rounds run in new processes too (forked with the script system set up, compiling three
  // times each).
  std::vector<double> ours, luaFull, luaEmpty;
  for (int round = 0; round < kRounds; ++round) {
    const double best = InChild([&] {
      double fastest = 1e9;
      for (int run = 0; run < 3; ++run) {
        auto start = Clock::now();
        system.LoadScript("/bench/gen.xvc", xvc.c_str(), int(xvc.size()), true);
        fastest = std::min(fastest, std::chrono::duration<double>(Clock::now() - start).count());
      }
      return fastest;
    });
    if (best < 0) return 1;
    ours.push_back(best);
    if (haveLuac) {
      luaFull.push_back(TimeProcess(luac, full));
      luaEmpty.push_back(TimeProcess(luac, empty));
      if (luaFull.back() < 0 || luaEmpty.back() < 0) {
        std::fprintf(stderr, "luac -p failed\n");
        return 1;
      }
    }
  }
  if (system.errorCount != 0 || system.funcTable.size() != size_t(kFunctions)) {
    std::fprintf(stderr, "generated script did not compile cleanly: %d errors\n", system.errorCount);
    return 1;
  }
  const double oursPerSecond = double(lines) / Best(ours);
  std::printf("lines: %ld lines\n", lines);
  std::printf("compile_time: %.3f ms\n", Best(ours) * 1000);
  std::printf("lines_per_s: %.0f lines/s\n", oursPerSecond);

  if (!haveLuac) {
    std::printf("ratio_vs_luac: unavailable (luac not found)\n");
    return 0;
  }
  std::remove(full.c_str());
  std::remove(empty.c_str());
  rmdir(dir);
  const double luaSeconds = std::max(Best(luaFull) - Best(luaEmpty), 1e-9);
  const double luaPerSecond = double(luaLines) / luaSeconds;
  std::printf("luac_lines_per_s: %.0f lines/s\n", luaPerSecond);
  std::printf("ratio_vs_luac: %.2f\n", oursPerSecond / luaPerSecond);
  return 0;
}
