// The SIP driver at full size: the runtime host (in this process) on Trellis with 360 trunks,
// and sipp placing 360 calls at once, each streaming A-law audio and pressing keys while the
// flow plays a 30-second prompt and then records. Beside it, in the same run, a bare loop that
// sends and receives the same number of 172-byte RTP-sized packets a second on loopback with
// plain socket calls: the floor of what moving these packets costs. Then the call set-up rate:
// calls without media (INVITE to ACK, then BYE) at rising rates, the highest that completes
// without a failure. Then what encryption costs: the same number of calls from baresip
// softphones (sipp speaks neither TLS nor SRTP here), once over TLS with SRTP required and once
// over UDP in the clear, the driver's processor time of the one against the other.
//
// XVC_BENCH_SHORT=1: 60 calls and short windows, every figure still measured (for CI, where the
// machine is shared and no target is judged). A run whose calls failed exits non-zero.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_short.h"
#include "drivers/sip/tests/sip_peers.h"
#include "free_ports.h"
#include "host/host_runtime.h"
#include "quiet_host_view.h"
#include "platform/encoding.h"
#include "platform/module_loader.h"

namespace {

const bool kShort = BenchShort();
const int kTrunks = kShort ? 60 : 360;
const int kPromptSeconds = kShort ? 15 : 30;
const int kWindowSeconds = kShort ? 5 : 30;
const int kSoftphoneWindowSeconds = kShort ? 4 : 15;
constexpr int kCallsPerSoftphone = 30;
constexpr size_t kPacketBytes = 172;  // 12-byte RTP header and 160 samples

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

const char* kFlow =
    "dim calls\r\n"
    "function voicemain()\r\n"
    "  dim ok, name\r\n"
    "  calls = calls + 1\r\n"
    "  name = cstr(calls)\r\n"
    "  name = \"rec\\b\" + name + \".vox\"\r\n"
    "  ok = playvox(\"voc\\long.vox\")\r\n"
    "  ok = recordvox(name, 0, \"\", 5)\r\n"
    "  ok = downline()\r\n"
    "end function\r\n";

// A field of sipp's last statistics line, by the name of its column.
long SippCount(const std::string& csv, const std::string& column) {
  std::istringstream in(csv);
  std::string header, line, last;
  std::getline(in, header);
  while (std::getline(in, line))
    if (!line.empty()) last = line;
  std::vector<std::string> names, values;
  for (std::istringstream h(header); std::getline(h, line, ';');) names.push_back(line);
  for (std::istringstream v(last); std::getline(v, line, ';');) values.push_back(line);
  for (size_t i = 0; i < names.size() && i < values.size(); ++i)
    if (names[i] == column) return std::atol(values[i].c_str());
  return -1;
}

// The bare floor: every 20 ms, `streams` packets each way between two loopback sockets, each
// received by the other, for `seconds`. Returns the processor time used as a share of a core.
double RawUdpCpuPercent(int streams, int seconds) {
  const int a = socket(AF_INET, SOCK_DGRAM, 0), b = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addrA{}, addrB{};
  for (auto* addr : {&addrA, &addrB}) {
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  bind(a, reinterpret_cast<sockaddr*>(&addrA), sizeof addrA);
  bind(b, reinterpret_cast<sockaddr*>(&addrB), sizeof addrB);
  socklen_t n = sizeof addrA;
  getsockname(a, reinterpret_cast<sockaddr*>(&addrA), &n);
  n = sizeof addrB;
  getsockname(b, reinterpret_cast<sockaddr*>(&addrB), &n);
  int big = 4 << 20;
  setsockopt(a, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(b, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  uint8_t packet[kPacketBytes] = {0x80, 8};
  uint8_t in[2048];
  const double cpu0 = ProcessCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  auto next = start;
  for (int tick = 0; tick < seconds * 50; ++tick) {
    for (int s = 0; s < streams; ++s) {
      sendto(a, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&addrB), sizeof addrB);
      sendto(b, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&addrA), sizeof addrA);
    }
    for (int s = 0; s < streams; ++s) {
      recv(b, in, sizeof in, 0);
      recv(a, in, sizeof in, 0);
    }
    next += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(next);
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(a);
  close(b);
  return (ProcessCpuSeconds() - cpu0) / wall * 100.0;
}

// One of the SIP driver's counts (TrellisStats), -1 when it does not give it.
long long DriverCount(const std::string& name) {
  using StatsFn = int32_t (*)(char*, int32_t);
  auto stats = reinterpret_cast<StatsFn>(xvc::FindExport(xvc::LoadModule("Trellis"), "TrellisStats"));
  if (!stats) return -1;
  char text[8192] = {};
  stats(text, sizeof text);
  std::istringstream lines(text);
  std::string key;
  long long value = 0;
  while (lines >> key >> value)
    if (key == name) return value;
  return -1;
}

bool WaitUntil(const std::function<bool()>& done, int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

struct SoftphoneRun {
  int up = 0;             // calls the host took into its flow
  int encrypted = 0;      // calls baresip says went as SRTP
  double driverCpu = 0;   // the process's processor time as a share of a core, in the window
  long long srtpPackets = 0;  // packets the driver sent encrypted in the window
  std::string problem;    // why the run failed; empty when it did not
};

// `calls` calls from baresip softphones (kCallsPerSoftphone each) to `uri`, placed at 90 a
// second as sipp places them, measured for the window while every one of them is up, then hung
// up by the softphones; returns once the host has seen every call end.
SoftphoneRun Softphones(QuietView& view, int calls, const std::string& uri, const std::string& caFile, bool srtp) {
  SoftphoneRun run;
  // Calls of the run before, still finishing their flows, must not take the trunks needed here.
  if (!WaitUntil([&] { return view.BusyRows() == 0; }, 60)) {
    run.problem = "trunks still busy before the run";
    return run;
  }
  std::vector<std::unique_ptr<trellis::test::BaresipPeer>> phones;
  for (int placed = 0; placed < calls; placed += kCallsPerSoftphone) {
    trellis::test::BaresipOptions o;
    o.account = "<sip:1380000" + std::to_string(1000 + phones.size()) + "@127.0.0.1>;regint=0";
    o.caFile = caFile;
    o.mediaEncryption = srtp ? "srtp-mand" : "";
    o.maxCalls = kCallsPerSoftphone;
    o.recordCalls = false;
    o.sourceSeconds = 60;
    phones.push_back(std::make_unique<trellis::test::BaresipPeer>(o));
    if (!phones.back()->Started()) {
      run.problem = "baresip: " + phones.back()->StartError();
      return run;
    }
  }
  const uint64_t started0 = view.callsStarted, idle0 = view.rowsIdle;
  for (int c = 0; c < calls; ++c) {
    if (!phones[size_t(c / kCallsPerSoftphone)]->Dial(uri).ok) {
      run.problem = "baresip refused to dial " + uri;
      return run;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(1'000'000 / 90));
  }
  const bool allUp = WaitUntil([&] { return view.callsStarted - started0 >= uint64_t(calls); }, 30);
  run.up = int(view.callsStarted - started0);
  if (allUp) {
    const long long srtp0 = DriverCount("srtp_packets_out");
    const double cpu0 = ProcessCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(kSoftphoneWindowSeconds));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    run.driverCpu = (ProcessCpuSeconds() - cpu0) / wall * 100.0;
    run.srtpPackets = DriverCount("srtp_packets_out") - srtp0;
  } else {
    run.problem = "only " + std::to_string(run.up) + " of " + std::to_string(calls) + " calls were taken";
  }
  for (auto& phone : phones)
    for (const auto& event : phone->Events())
      run.encrypted += event.type == "CALL_MENC" && event.param.find("AES_CM_128_HMAC_SHA1_80") != std::string::npos;
  phones.clear();  // each quits, hanging its calls up
  if (!WaitUntil([&] { return view.rowsIdle - idle0 >= uint64_t(run.up); }, 60) && run.problem.empty())
    run.problem = "the host did not see every call end";
  return run;
}

}  // namespace

int main() {
  char dir[] = "/tmp/xvc-bench-sip-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  const std::string home = std::string(dir) + "/";
  setenv("XVC_HOME", home.c_str(), 1);
  std::filesystem::create_directories(home + "voc");
  std::filesystem::create_directories(home + "rec");
  {
    std::ofstream prompt(home + "voc/long.vox", std::ios::binary);
    const std::string tone = trellis::test::AlawBytes(trellis::test::Tone(600, 1000));
    for (int s = 0; s < kPromptSeconds; ++s) prompt << tone;
  }
  std::ofstream(home + "flow.xvc") << xvc::Utf8ToGbk(kFlow);
  const int sipPort = xvc::test::FreeUdpPort(), tlsPort = xvc::test::FreeTcpPort();
  const std::string cert = home + "host.crt", key = home + "host.key";
  if (!trellis::test::MakeCertificate(cert, key)) {
    std::fprintf(stderr, "openssl could not make the host's certificate\n");
    return 1;
  }
  // 可选: SRTP on the TLS calls, the plain ones in the clear, in one host.
  std::ofstream(home + "CTI.ini") << "[板卡配置]\n驱动程序=Trellis\n[SIP驱动]\nSIP端口=" << sipPort
                                  << "\nTLS端口=" << tlsPort << "\nTLS证书=" << cert << "\nTLS私钥=" << key
                                  << "\n媒体加密=可选"
                                  << "\n通道数=" << kTrunks << "\nRTP起始端口=20000\nRTP结束端口=21999\n"
                                  << "[CTI网络配置]\n服务器端口=" << xvc::test::FreeTcpPort()
                                  << "\n调试服务UDP端口=" << xvc::test::FreeUdpPort()
                                  << "\n调试客户端UDP端口=" << xvc::test::FreeUdpPort() << "\n";
  QuietView view;
  HostRuntime host(view, "");
  host.Start();
  host.WaitUntilReady();
  if (host.TrunkCount() != kTrunks) {
    std::fprintf(stderr, "the SIP driver did not open %d trunks\n", kTrunks);
    return 1;
  }
  host.LoadScript(home + "flow.xvc");
  const std::string target = "127.0.0.1:" + std::to_string(sipPort);

  // ---- 360 calls with audio and keys ----
  trellis::test::SippOptions load;
  load.scenario = "uac_load.xml";
  load.target = target;
  load.service = "95500";
  load.calls = kTrunks;
  load.limit = kTrunks;
  load.rate = 90;
  load.recvTimeoutMs = 120000;
  load.traceMessages = false;
  load.traceStat = true;
  load.keys = {{"keys_after_ms", "2000"}, {"dtmf_mode", "1"}, {"dtmf", "12,100"}, {"bye_after_ms", "0"}};
  trellis::test::SippPeer callers(load);
  // Measured once every call is up, for the window, while each still plays its prompt.
  for (int i = 0; i < 300 && view.callsStarted < uint64_t(kTrunks); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const uint64_t upAtStart = view.callsStarted;
  const double cpu0 = ProcessCpuSeconds();
  const uint64_t passes0 = host.Passes(), passCpu0 = host.PassCpuNs();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(std::min(kWindowSeconds, kPromptSeconds - 2)));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double driverCpu = (ProcessCpuSeconds() - cpu0) / wall * 100.0;
  const uint64_t passes = host.Passes() - passes0;
  const double passUs = passes ? double(host.PassCpuNs() - passCpu0) / double(passes) / 1000.0 : 0;
  const double rss = RssMb();
  // How regular the media thread's 20 ms clock stayed, the ramp-up to 360 calls included.
  const long long jitterUs = DriverCount("media_jitter_p99_us");
  const int loadExit = callers.Wait(120);
  const long ok = SippCount(callers.Statistics(), "SuccessfulCall(C)");
  const long failed = SippCount(callers.Statistics(), "FailedCall(C)");

  // ---- the bare loop, the same packets a second ----
  const double rawCpu = RawUdpCpuPercent(kTrunks, 10);

  // ---- encryption: softphones over TLS with SRTP, and the same in the clear ----
  const std::string secureUri = "sip:95500@127.0.0.1:" + std::to_string(tlsPort) + ";transport=tls";
  const SoftphoneRun secure = Softphones(view, kTrunks, secureUri, cert, true);
  const SoftphoneRun clear = Softphones(view, kTrunks, "sip:95500@" + target, cert, false);

  // ---- call set-up without media ----
  double setupRate = 0;
  const std::vector<double> rates = kShort ? std::vector<double>{100.0, 200.0}
                                           : std::vector<double>{100.0, 200.0, 300.0, 400.0, 600.0, 800.0, 1000.0, 1500.0};
  for (double rate : rates) {
    WaitUntil([&] { return view.BusyRows() == 0; }, 60);
    trellis::test::SippOptions setup;
    setup.scenario = "uac_call.xml";
    setup.target = target;
    setup.service = "95500";
    setup.calls = int(rate * (kShort ? 2 : 4));
    setup.rate = rate;
    setup.limit = kTrunks;
    setup.recvTimeoutMs = 10000;
    setup.traceMessages = false;
    setup.traceStat = true;
    setup.keys = {{"audio", "0"}, {"keys_after_ms", "0"}, {"dtmf_mode", "0"}, {"bye_after_ms", "1"}};
    trellis::test::SippPeer burst(setup);
    const int exitCode = burst.Wait(60);
    const long burstFailed = SippCount(burst.Statistics(), "FailedCall(C)");
    if (exitCode != 0 || burstFailed != 0) break;
    setupRate = rate;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  const long long jitterAfterUs = DriverCount("media_jitter_p99_us");
  host.Stop();

  std::printf("calls_up_when_measured: %llu\n", static_cast<unsigned long long>(upAtStart));
  std::printf("calls_ok: %ld\n", ok);
  std::printf("calls_failed: %ld\n", failed);
  std::printf("sipp_exit: %d\n", loadExit);
  std::printf("driver_cpu_percent: %.1f %%\n", driverCpu);
  std::printf("raw_udp_cpu_percent: %.1f %%\n", rawCpu);
  std::printf("ratio_vs_raw_udp: %.2f\n", driverCpu > 0 ? rawCpu / driverCpu : 0);
  std::printf("pass_us: %.1f us\n", passUs);
  std::printf("pass_share_percent: %.2f %%\n", passUs / 10000.0 * 100.0);
  std::printf("setup_calls_per_s: %.0f\n", setupRate);
  std::printf("rss_mb: %.1f MB\n", rss);
  std::printf("media_jitter_p99_ms: %.2f ms\n", double(jitterUs) / 1000.0);
  std::printf("softphone_calls_up: %d srtp, %d plain\n", secure.up, clear.up);
  std::printf("srtp_calls_encrypted: %d\n", secure.encrypted);
  std::printf("srtp_driver_cpu_percent: %.1f %%\n", secure.driverCpu);
  std::printf("plain_softphone_driver_cpu_percent: %.1f %%\n", clear.driverCpu);
  std::printf("srtp_cost_ratio: %.2f\n", clear.driverCpu > 0 ? secure.driverCpu / clear.driverCpu : 0);
  std::printf("media_jitter_p99_ms_after_all_runs: %.2f ms\n", double(jitterAfterUs) / 1000.0);
  std::fflush(stdout);
  // A figure from calls that did not happen is no figure.
  std::string failure;
  if (upAtStart < uint64_t(kTrunks)) failure += "only " + std::to_string(upAtStart) + " sipp calls were up when measured; ";
  if (ok < kTrunks || failed != 0 || loadExit != 0) failure += "sipp's calls failed; ";
  if (setupRate == 0) failure += "no set-up rate completed; ";
  if (jitterUs <= 0) failure += "the driver gave no jitter figure; ";
  if (!secure.problem.empty()) failure += "SRTP run: " + secure.problem + "; ";
  if (!clear.problem.empty()) failure += "plain softphone run: " + clear.problem + "; ";
  if (secure.encrypted < kTrunks || secure.srtpPackets <= 0) failure += "the SRTP run's calls were not all encrypted; ";
  std::filesystem::remove_all(home);
  if (!failure.empty()) {
    std::fprintf(stderr, "bench_sip failed: %s\n", failure.c_str());
    std::_Exit(1);
  }
  std::_Exit(0);
}
