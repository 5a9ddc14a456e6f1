// The runtime host at full size: 360 trunks of the simulated exchange, each taking calls back
// to back into a call flow, for a fixed time. Prints the scheduling thread's processor time per
// pass, its share of the 10 ms pass, the passes reached per second and the resident memory.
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

}  // namespace

int main() {
  constexpr int kTrunks = 360;
  constexpr int kSeconds = 6;
  char dir[] = "/tmp/xvc-bench-host-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  const std::string home = std::string(dir) + "/";
  setenv("XVC_HOME", home.c_str(), 1);
  std::ofstream(home + "flow.xvc") << xvc::Utf8ToGbk(kFlow);
  std::ofstream(home + "CTI.ini")
      << "[板卡配置]\n驱动程序=SimExchange\n[模拟交换机]\n外线数=" << kTrunks
      << "\n内线数=0\n[CTI网络配置]\n服务器端口=" << xvc::test::FreeTcpPort()
      << "\n调试服务UDP端口=" << xvc::test::FreeUdpPort() << "\n调试客户端UDP端口=" << xvc::test::FreeUdpPort() << "\n";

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

  // The scheduling thread's processor time is read once a second: the figure is the median of
  // the one-second windows, so that a burst of other work on the machine does not decide it;
  // the fastest and slowest windows are printed beside it.
  std::vector<double> windowUs;
  const auto start = std::chrono::steady_clock::now();
  uint64_t passes0 = host.Passes(), cpu0 = host.PassCpuNs();
  const uint64_t firstPasses = passes0, firstCalls = view.callsStarted;
  while (windowUs.size() < size_t(kSeconds)) {
    std::this_thread::sleep_until(start + std::chrono::seconds(windowUs.size() + 1));
    const uint64_t passes = host.Passes(), cpu = host.PassCpuNs();
    if (passes > passes0) windowUs.push_back(double(cpu - cpu0) / double(passes - passes0) / 1000.0);
    passes0 = passes;
    cpu0 = cpu;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const uint64_t passes = host.Passes() - firstPasses;
  std::sort(windowUs.begin(), windowUs.end());
  const double passUs = windowUs.empty() ? 0 : windowUs[windowUs.size() / 2];
  host.Stop();
  std::printf("pass_us: %.1f us\n", passUs);
  if (!windowUs.empty()) {
    std::printf("pass_us_fastest_window: %.1f us\n", windowUs.front());
    std::printf("pass_us_slowest_window: %.1f us\n", windowUs.back());
  }
  std::printf("pass_share_percent: %.2f %%\n", passUs / 10000.0 * 100.0);
  std::printf("passes_per_s: %.1f\n", double(passes) / seconds);
  std::printf("calls_per_s: %.1f\n", double(view.callsStarted - firstCalls) / seconds);
  std::printf("rss_mb: %.1f MB\n", RssMb());
  std::fflush(stdout);
  std::_Exit(0);  // the drivers' and servers' threads end with the process
}
