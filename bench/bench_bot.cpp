// Voice bots at scale: the runtime host (in this process) on the simulated exchange with 100
// calls at once, each bridged by botlink to a local echo bot (python3-websockets), each caller
// speaking a 20 ms frame every 20 ms. Measured: the audio round trip caller -> bot -> caller
// (p50, p99), and the host's pass as a share of its 10 ms. Beside it, in the same run, the
// anchor: the same bot echoing frames over one bare WebSocket that the bridge alone drives,
// so that what the host adds (the pass, the driver's queue) stands apart from what the bot and
// the network take.
//
// XVC_BENCH_SHORT=1: 20 calls for a shorter window. A run whose calls were not all bridged, or
// whose audio never came back, exits non-zero.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "drivers/simulated/sim_exchange.h"
#include "engines/bot/bot_bridge.h"
#include "free_ports.h"
#include "host/host_runtime.h"
#include "platform/encoding.h"
#include "platform/module_loader.h"
#include "quiet_host_view.h"

namespace {

using Clock = std::chrono::steady_clock;
const bool kShort = std::getenv("XVC_BENCH_SHORT") && std::string(std::getenv("XVC_BENCH_SHORT")) == "1";
const int kCalls = kShort ? 20 : 100;
const int kWindowSeconds = kShort ? 3 : 10;
constexpr size_t kFrame = 160;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// A frame's mark: every byte the same, one of 100 values no silence or other frame uses.
uint8_t Mark(uint64_t sequence) { return uint8_t(0x10 + sequence % 100); }

// Round trips of marked frames: the time from a frame's sending to the moment its first bytes
// are heard back (when the caller starts to hear it, as a listener would).
struct RoundTrips {
  std::map<uint8_t, Clock::time_point> sent;
  std::vector<double> ms;
  uint8_t last = 0;
  void Sent(uint8_t mark) { sent[mark] = Clock::now(); }
  void Heard(const std::string& bytes) {
    for (char c : bytes) {
      const uint8_t b = uint8_t(c);
      if (b != last) {
        auto it = sent.find(b);
        if (it != sent.end()) {
          ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - it->second).count());
          sent.erase(it);
        }
      }
      last = b;
    }
  }
};

}  // namespace

int main() {
  char dir[] = "/tmp/xvc-bench-bot-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  const std::string home = std::string(dir) + "/";
  setenv("XVC_HOME", home.c_str(), 1);
  const int botPort = xvc::test::FreeTcpPort();
  xvc::test::ChildProcess bot("/usr/bin/python3", {std::string(XVC_SOURCE_DIR) + "/engines/tests/echo_bot.py",
                                                   std::to_string(botPort), "echo"}, {});
  if (!bot.WaitFor("ready", 10)) {
    std::fprintf(stderr, "the echo bot did not start (python3-websockets?)\n%s", bot.Output().c_str());
    return 1;
  }
  const std::string url = "ws://127.0.0.1:" + std::to_string(botPort) + "/bot?codec=alaw";
  std::ofstream(home + "flow.xvc") << xvc::Utf8ToGbk("function voicemain()\r\n  dim r, a\r\n  r = botlink(\"" + url +
                                                    "\", \"\", out a, 60)\r\n  r = downline()\r\nend function\r\n");
  std::ofstream(home + "CTI.ini") << "[板卡配置]\n驱动程序=SimExchange\n[模拟交换机]\n外线数=" << kCalls
                                  << "\n内线数=0\n[CTI网络配置]\n服务器端口=" << xvc::test::FreeTcpPort()
                                  << "\n调试服务UDP端口=" << xvc::test::FreeUdpPort()
                                  << "\n调试客户端UDP端口=" << xvc::test::FreeUdpPort() << "\n";

  // ---- the anchor: one bare bridge, the same bot, no host ----
  void* ferry = xvc::LoadModule("Ferry");
  auto open = reinterpret_cast<botlink::OpenFn>(xvc::FindExport(ferry, "BotOpen"));
  auto audio = reinterpret_cast<botlink::SendAudioFn>(xvc::FindExport(ferry, "BotSendAudio"));
  auto poll = reinterpret_cast<botlink::PollFn>(xvc::FindExport(ferry, "BotPoll"));
  auto close = reinterpret_cast<botlink::CloseFn>(xvc::FindExport(ferry, "BotClose"));
  if (!open || !audio || !poll || !close) {
    std::fprintf(stderr, "Ferry not found\n");
    return 1;
  }
  RoundTrips bare;
  {
    const int64_t bridge = open(url.c_str(), "{}");
    for (int i = 0; i < 100 && audio(bridge, reinterpret_cast<const uint8_t*>(std::string(kFrame, '\x55').data()), kFrame) == 1 &&
                    bot.Count("start ") == 0;
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto end = Clock::now() + std::chrono::seconds(kWindowSeconds / 2 + 1);
    uint64_t sequence = 0;
    auto next = Clock::now();
    while (Clock::now() < end) {
      const std::string frame(kFrame, char(Mark(sequence)));
      bare.Sent(Mark(sequence++));
      audio(bridge, reinterpret_cast<const uint8_t*>(frame.data()), kFrame);
      next += std::chrono::milliseconds(20);
      while (Clock::now() < next) {
        uint8_t buffer[4096];
        int32_t length = 0;
        while (poll(bridge, buffer, sizeof buffer, &length) == botlink::kAudio)
          bare.Heard(std::string(reinterpret_cast<char*>(buffer), size_t(length)));
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    }
    close(bridge);
  }

  // ---- the host: every trunk in a bridged call ----
  QuietView view;
  HostRuntime host(view, "");
  host.Start();
  host.WaitUntilReady();
  if (host.TrunkCount() != kCalls) {
    std::fprintf(stderr, "the simulated exchange did not open %d trunks\n", kCalls);
    return 1;
  }
  host.LoadScript(home + "flow.xvc");
  void* sim = xvc::LoadModule("SimExchange");
  auto call = reinterpret_cast<SimIncomingCallFn>(xvc::FindExport(sim, "SimIncomingCall"));
  auto speak = reinterpret_cast<SimSpeakFn>(xvc::FindExport(sim, "SimSpeak"));
  auto streamed = reinterpret_cast<SimStreamedFn>(xvc::FindExport(sim, "SimStreamed"));
  if (!call || !speak || !streamed) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(800));  // the flow loads
  for (int t = 0; t < kCalls; ++t) call(t, "13800000000", "95500");
  for (int i = 0; i < 500 && int(bot.Count("start ")) < kCalls + 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int bridged = int(bot.Count("start ")) - 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<RoundTrips> trips(static_cast<size_t>(kCalls));
  const uint64_t passes0 = host.Passes(), passCpu0 = host.PassCpuNs();
  const auto end = Clock::now() + std::chrono::seconds(kWindowSeconds);
  uint64_t sequence = 0;
  auto next = Clock::now();
  std::vector<uint8_t> heard(65536);
  while (Clock::now() < end) {
    const uint8_t mark = Mark(sequence++);
    const std::string frame(kFrame, char(mark));
    for (int t = 0; t < kCalls; ++t) {
      trips[size_t(t)].Sent(mark);
      speak(t, reinterpret_cast<const uint8_t*>(frame.data()), int32_t(kFrame));
    }
    next += std::chrono::milliseconds(20);
    while (Clock::now() < next) {
      for (int t = 0; t < kCalls; ++t) {
        const int32_t n = streamed(t, heard.data(), int32_t(heard.size()));
        if (n > 0) trips[size_t(t)].Heard(std::string(reinterpret_cast<char*>(heard.data()), size_t(std::min<int32_t>(n, int32_t(heard.size())))));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  const uint64_t passes = host.Passes() - passes0;
  const double passUs = passes ? double(host.PassCpuNs() - passCpu0) / double(passes) / 1000.0 : 0;
  host.Stop();
  std::vector<double> all;
  for (const RoundTrips& r : trips) all.insert(all.end(), r.ms.begin(), r.ms.end());

  const double bareP99 = Percentile(bare.ms, 0.99), hostP99 = Percentile(all, 0.99);
  std::printf("calls_bridged: %d of %d\n", bridged, kCalls);
  std::printf("frames_round_tripped: %zu (bare: %zu)\n", all.size(), bare.ms.size());
  std::printf("bare_rtt_p50_ms: %.1f ms\n", Percentile(bare.ms, 0.5));
  std::printf("bare_rtt_p99_ms: %.1f ms\n", bareP99);
  std::printf("host_rtt_p50_ms: %.1f ms\n", Percentile(all, 0.5));
  std::printf("host_rtt_p99_ms: %.1f ms\n", hostP99);
  std::printf("added_by_host_p99_ms: %.1f ms\n", hostP99 - bareP99);
  std::printf("pass_us: %.1f us\n", passUs);
  std::printf("pass_share_percent: %.2f %%\n", passUs / 10000.0 * 100.0);
  std::fflush(stdout);
  std::filesystem::remove_all(home);
  if (bridged < kCalls || all.empty() || bare.ms.empty()) {
    std::fprintf(stderr, "bench_bot failed: %d of %d calls bridged, %zu frames back\n", bridged, kCalls, all.size());
    std::_Exit(1);
  }
  std::_Exit(0);
}
