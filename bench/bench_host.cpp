// The runtime host at full size: 360 trunks of the simulated exchange, each taking calls back
// to back into a call flow, for a fixed time. Prints the scheduling thread's processor time per
// pass, its share of the 10 ms pass, the passes reached per second and the resident memory.
// Then a studio (a debug link of its own, over loopback) follows trunk 0, which stops on a
// breakpoint and reports its variables on every pass, and the same figures are taken again:
// following one call must not slow the other 359. Wall-clock time per pass is printed beside
// processor time, since a pass that waits costs the trunks time but no processor time.
//
// XVC_BENCH_SHORT=1: three one-second windows of each instead of six. A run in which the
// trunks took no calls, or the followed trunk sent no reports, prints no figure and exits
// non-zero.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_short.h"
#include "debuglink/debug_link.h"
#include "drivers/simulated/sim_exchange.h"
#include "free_ports.h"
#include "host/host_runtime.h"
#include "quiet_host_view.h"
#include "platform/encoding.h"
#include "platform/module_loader.h"

namespace {

// A typical flow: a prompt with keys, a branch, a read-out, a pause, and the hang-up.
const char* kFlow =
    "dim calls\r\n"
    "function voicemain()\r\n"
    "  dim key, ok, total, i\r\n"
    "  calls = calls + 1\r\n"
    "  ok = playvox(\"voc\\menu.vox\", 1, 0, 1, out key, 1, \"#\")\r\n"
    "  total = 0\r\n"
    "  for i = 1 to 5\r\n"
    "    total = total + i * 2\r\n"
    "  next\r\n"
    "  select case key\r\n"
    "    case \"1\"\r\n"
    "      ok = waittime(100)\r\n"
    "    case else\r\n"
    "      ok = waittime(200)\r\n"
    "  end select\r\n"
    "  ok = downline()\r\n"
    "end function\r\n";

// What the studio received while it followed the trunk.
struct StudioSeen {
  std::atomic<uint64_t> positions{0}, values{0};
  static void Callback(void* context, int32_t type, const char*, const void*, int32_t) {
    auto& self = *static_cast<StudioSeen*>(context);
    if (type == xvc::debuglink::kPosition) ++self.positions;
    else if (type != xvc::debuglink::kTextValues) ++self.values;
  }
};

struct Figures {
  double passUs = 0, wallUs = 0, fastestUs = 0, slowestUs = 0, passesPerS = 0, callsPerS = 0;
};

// The scheduling thread's processor and wall-clock time per pass are read once a second: each
// figure is the median of the one-second windows, so that a burst of other work on the machine
// does not decide it; the fastest and slowest windows of processor time are kept beside it.
Figures Measure(HostRuntime& host, const QuietView& view, int seconds) {
  std::vector<double> cpuUs, wallUs;
  const auto start = std::chrono::steady_clock::now();
  uint64_t passes0 = host.Passes(), cpu0 = host.PassCpuNs(), wall0 = host.PassWallNs();
  const uint64_t firstPasses = passes0, firstCalls = view.callsStarted;
  for (int window = 1; window <= seconds; ++window) {
    std::this_thread::sleep_until(start + std::chrono::seconds(window));
    const uint64_t passes = host.Passes(), cpu = host.PassCpuNs(), wall = host.PassWallNs();
    if (passes > passes0) {
      cpuUs.push_back(double(cpu - cpu0) / double(passes - passes0) / 1000.0);
      wallUs.push_back(double(wall - wall0) / double(passes - passes0) / 1000.0);
    }
    passes0 = passes;
    cpu0 = cpu;
    wall0 = wall;
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Figures f;
  std::sort(cpuUs.begin(), cpuUs.end());
  std::sort(wallUs.begin(), wallUs.end());
  if (!cpuUs.empty()) {
    f.passUs = cpuUs[cpuUs.size() / 2];
    f.fastestUs = cpuUs.front();
    f.slowestUs = cpuUs.back();
    f.wallUs = wallUs[wallUs.size() / 2];
  }
  f.passesPerS = double(host.Passes() - firstPasses) / elapsed;
  f.callsPerS = double(view.callsStarted - firstCalls) / elapsed;
  return f;
}

}  // namespace

int main() {
  constexpr int kTrunks = 360;
  const int kSeconds = BenchShort() ? 3 : 6;
  // The line of "total = 0" in the flow: trunk 0 stops there once its caller pressed a key.
  constexpr int kBreakpointLine = 5;
  char dir[] = "/tmp/xvc-bench-host-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  const std::string home = std::string(dir) + "/";
  setenv("XVC_HOME", home.c_str(), 1);
  std::ofstream(home + "flow.xvc") << xvc::Utf8ToGbk(kFlow);
  const int commandPort = xvc::test::FreeUdpPort(), reportPort = xvc::test::FreeUdpPort();
  std::ofstream(home + "CTI.ini")
      << "[板卡配置]\n驱动程序=SimExchange\n[模拟交换机]\n外线数=" << kTrunks
      << "\n内线数=0\n[CTI网络配置]\n服务器端口=" << xvc::test::FreeTcpPort()
      << "\n调试服务UDP端口=" << commandPort << "\n调试客户端UDP端口=" << reportPort << "\n";

  QuietView view;
  HostRuntime host(view, "");
  host.Start();
  host.WaitUntilReady();
  if (host.TrunkCount() != kTrunks) {
    std::fprintf(stderr, "the simulated exchange did not open %d trunks\n", kTrunks);
    return 1;
  }
  host.LoadScript(home + "flow.xvc");
  // Callers arrive on every trunk that has been idle for 10 ms and press a key once answered.
  // The simulated exchange makes them in its link maintenance, on the scheduling thread itself,
  // so no second thread competes with the host for the exchange while it is measured.
  void* sim = xvc::LoadModule("SimExchange");
  auto autoCalls = reinterpret_cast<SimAutoCallsFn>(xvc::FindExport(sim, "SimAutoCalls"));
  if (!autoCalls || !autoCalls("13800000000", "95500", "1", 10)) return 1;

  const Figures unfollowed = Measure(host, view, kSeconds);

  // The studio follows trunk 0 and stops it on the breakpoint; the figures are taken once the
  // trunk stands there and reports its variables.
  StudioSeen seen;
  xvc::debuglink::DebugLink studio;
  if (!studio.Open(reportPort, &StudioSeen::Callback, &seen)) return 1;
  studio.SetCommandAddr("127.0.0.1", commandPort);
  studio.SetStop(kBreakpointLine, xvc::AsciiLower(home + "flow.xvc").c_str());
  studio.BeginDebug(0);
  const auto waitLimit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (seen.values == 0 && std::chrono::steady_clock::now() < waitLimit)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (seen.values == 0) {
    std::fprintf(stderr, "trunk 0 did not report from its breakpoint\n");
    return 1;
  }
  const uint64_t positions0 = seen.positions, values0 = seen.values;
  const Figures followed = Measure(host, view, kSeconds);
  const uint64_t positions = seen.positions - positions0, values = seen.values - values0;
  host.Stop();
  // A figure from trunks that took no calls, or from a trunk that was not followed, is no figure.
  if (unfollowed.callsPerS <= 0 || followed.callsPerS <= 0 || unfollowed.passUs <= 0 || followed.passUs <= 0 ||
      values == 0) {
    std::fprintf(stderr, "bench_host failed: %.1f and %.1f calls a second, %llu value reports while followed\n",
                 unfollowed.callsPerS, followed.callsPerS, static_cast<unsigned long long>(values));
    std::_Exit(1);
  }

  std::printf("pass_us: %.1f us\n", unfollowed.passUs);
  std::printf("pass_us_fastest_window: %.1f us\n", unfollowed.fastestUs);
  std::printf("pass_us_slowest_window: %.1f us\n", unfollowed.slowestUs);
  std::printf("pass_share_percent: %.2f %%\n", unfollowed.passUs / 10000.0 * 100.0);
  std::printf("pass_wall_us: %.1f us\n", unfollowed.wallUs);
  std::printf("passes_per_s: %.1f\n", unfollowed.passesPerS);
  std::printf("calls_per_s: %.1f\n", unfollowed.callsPerS);
  std::printf("pass_us_followed: %.1f us\n", followed.passUs);
  std::printf("pass_wall_us_followed: %.1f us\n", followed.wallUs);
  std::printf("passes_per_s_followed: %.1f\n", followed.passesPerS);
  std::printf("calls_per_s_followed: %.1f\n", followed.callsPerS);
  std::printf("reports_per_s_followed: %.1f positions, %.1f value datagrams\n",
              double(positions) / kSeconds, double(values) / kSeconds);
  // Above 1: following costs the other trunks that many times their pass (target: at most 2).
  std::printf("followed_over_unfollowed_pass_us: %.2f\n", unfollowed.passUs > 0 ? followed.passUs / unfollowed.passUs : 0);
  std::printf("followed_over_unfollowed_pass_wall_us: %.2f\n", unfollowed.wallUs > 0 ? followed.wallUs / unfollowed.wallUs : 0);
  std::printf("rss_mb: %.1f MB\n", RssMb());
  std::fflush(stdout);
  std::_Exit(0);  // the drivers' and servers' threads end with the process
}
