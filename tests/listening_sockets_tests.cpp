// What the headless host listens on, as the system itself reports it: `ss` lists the host
// process's UDP and TCP sockets, and every local address must be one CTI.ini gave it (by
// default 127.0.0.1 alone). Each card driver runs in turn, since each opens sockets of its own;
// every port is a free one of the test's, so runs side by side do not meet.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "child_process.h"
#include "free_ports.h"
#include "temp_dir.h"

namespace {

using xvc::test::ChildProcess;
using xvc::test::FreeTcpPort;
using xvc::test::FreeUdpPort;

const std::string kHost = std::string(XVC_BIN_DIR) + "/Brannock";

struct Socket {
  std::string protocol;  // "udp" or "tcp"
  std::string address;   // as ss prints it: 127.0.0.1, 0.0.0.0, [::], *
  int port = 0;

  bool operator<(const Socket& other) const {
    return std::tie(protocol, port, address) < std::tie(other.protocol, other.port, other.address);
  }
};

std::ostream& operator<<(std::ostream& out, const Socket& s) {
  return out << s.protocol << " " << s.address << ":" << s.port;
}

// The listening sockets (TCP) and bound sockets (UDP) of process `pid`.
std::vector<Socket> SocketsOf(pid_t pid) {
  std::vector<Socket> sockets;
  const std::string owner = "pid=" + std::to_string(pid) + ",";
  for (const char* protocol : {"udp", "tcp"}) {
    const std::string command = std::string("ss -H -ln") + (protocol[0] == 'u' ? "up" : "tp");
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) continue;
    char line[1024];
    while (std::fgets(line, sizeof line, pipe)) {
      const std::string text(line);
      if (text.find(owner) == std::string::npos) continue;
      // State, receive queue, send queue, local address:port, peer, process.
      std::istringstream fields(text);
      std::string state, receiveQueue, sendQueue, local;
      fields >> state >> receiveQueue >> sendQueue >> local;
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      sockets.push_back({protocol, local.substr(0, colon), std::atoi(local.c_str() + colon + 1)});
    }
    pclose(pipe);
  }
  return sockets;
}

// One listener the host must open: its port, and the address it must be on.
struct Expected {
  const char* what;
  std::string protocol;
  int port;
  std::string address;
};

struct DriverRow {
  const char* name;
  const char* driver;
  // Address keys written into CTI.ini, by section; empty: the defaults.
  std::map<std::string, std::map<std::string, std::string>> addresses;
  // The addresses each listener must use, by what it is; missing ones: 127.0.0.1.
  std::map<std::string, std::string> listenAt;
};

void PrintTo(const DriverRow& row, std::ostream* out) { *out << row.name; }

class ListeningHost : public ::testing::TestWithParam<DriverRow> {
protected:
  void SetUp() override { chmod(runtime.Dir().c_str(), 0700); }

  std::string At(const std::string& what) const {
    const auto& listenAt = GetParam().listenAt;
    const auto found = listenAt.find(what);
    return found == listenAt.end() ? "127.0.0.1" : found->second;
  }

  // CTI.ini with every port the test's own, and the row's address keys.
  void WriteIni() {
    const DriverRow& row = GetParam();
    std::map<std::string, std::map<std::string, std::string>> ini = {
        {"板卡配置", {{"驱动程序", row.driver}}},
        {"CTI网络配置",
         {{"服务器端口", std::to_string(agentPort)},
          {"调试服务UDP端口", std::to_string(debugPort)},
          {"调试客户端UDP端口", std::to_string(FreeUdpPort())}}},
        {"监控配置", {{"指标端口", std::to_string(metricsPort)}}},
        {"声卡驱动", {{"虚拟电话UDP端口", std::to_string(phonePort)}, {"使用空设备", "1"}}},
        {"模拟交换机", {{"外线数", "2"}, {"内线数", "1"}, {"控制端口", std::to_string(controlPort)}}},
        {"SIP驱动",
         {{"SIP端口", std::to_string(sipPort)},
          {"RTP起始端口", std::to_string(rtpBase)},
          {"RTP结束端口", std::to_string(rtpBase + 19)},
          {"通道数", "2"}}},
    };
    for (const auto& [section, keys] : row.addresses)
      for (const auto& [key, value] : keys) ini[section][key] = value;
    std::string text;
    for (const auto& [section, keys] : ini) {
      text += "[" + section + "]\n";
      for (const auto& [key, value] : keys) text += key + "=" + value + "\n";
    }
    home.Write("CTI.ini", text);
  }

  std::vector<Expected> Listeners() const {
    std::vector<Expected> expected = {
        {"debug link", "udp", debugPort, At("debug link")},
        {"agent server", "tcp", agentPort, At("agent server")},
        {"metrics", "tcp", metricsPort, At("metrics")},
    };
    const std::string driver = GetParam().driver;
    if (driver == "Gavotte") expected.push_back({"virtual telephone", "udp", phonePort, At("virtual telephone")});
    if (driver == "SimExchange") expected.push_back({"control socket", "tcp", controlPort, At("control socket")});
    if (driver == "Trellis") expected.push_back({"SIP", "udp", sipPort, At("SIP")});
    return expected;
  }

  // Waits (at most a generous limit) until every expected port is open; the sockets then.
  std::vector<Socket> SocketsOnceOpen(pid_t pid) {
    std::vector<Socket> sockets;
    for (int attempt = 0; attempt < 200; ++attempt) {
      sockets = SocketsOf(pid);
      bool all = true;
      for (const Expected& e : Listeners()) {
        bool open = false;
        for (const Socket& s : sockets) open = open || (s.protocol == e.protocol && s.port == e.port);
        all = all && open;
      }
      if (all) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return sockets;
  }

  xvc::test::TempDir home, runtime;
  const int agentPort = FreeTcpPort();
  const int metricsPort = FreeTcpPort();
  const int controlPort = FreeTcpPort();
  const int debugPort = FreeUdpPort();
  const int phonePort = FreeUdpPort();
  const int sipPort = FreeUdpPort();
  // Even, and apart from the other SIP tests' ranges (the driver skips a pair that is taken).
  const int rtpBase = 28000 + int(getpid() % 100) * 20;
};

TEST_P(ListeningHost, ListensOnlyWhereItWasTold) {
  WriteIni();
  ChildProcess host(kHost, {"--headless", "1"},
                    {"XVC_HOME=" + home.Dir(), "XDG_RUNTIME_DIR=" + runtime.Dir(), "QT_QPA_PLATFORM=offscreen"});
  ASSERT_TRUE(host.WaitFor("初始化完成")) << host.Output();
  const std::vector<Socket> sockets = SocketsOnceOpen(host.Pid());
  ASSERT_FALSE(sockets.empty()) << "ss listed nothing of the host\n" << host.Output();

  for (const Expected& e : Listeners()) {
    std::vector<std::string> found;
    for (const Socket& s : sockets)
      if (s.protocol == e.protocol && s.port == e.port) found.push_back(s.address);
    EXPECT_EQ(found, std::vector<std::string>{e.address}) << e.what << " on port " << e.port;
  }
  // Nothing else either (the SIP driver's RTP sockets, a socket the system bound for a send):
  // every socket of the host is on an address one of its listeners was given.
  std::vector<std::string> allowed;
  for (const Expected& e : Listeners()) allowed.push_back(e.address);
  for (const Socket& s : sockets)
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), s.address), allowed.end()) << s << " is not allowed";
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, ListeningHost,
    ::testing::Values(
        DriverRow{"SoundCardByDefault", "Gavotte", {}, {}},
        DriverRow{"SimulatedExchangeByDefault", "SimExchange", {}, {}},
        DriverRow{"SipByDefault", "Trellis", {}, {}},
        DriverRow{"SoundCardOnConfiguredAddresses",
                  "Gavotte",
                  {{"CTI网络配置", {{"调试服务地址", "127.0.0.2"}, {"排队服务器IP", "127.0.0.9"}, {"服务器地址", "127.0.0.4"}}},
                   {"声卡驱动", {{"虚拟电话地址", "127.0.0.3"}}},
                   {"监控配置", {{"指标地址", "127.0.0.5"}}}},
                  {{"debug link", "127.0.0.2"},
                   {"agent server", "127.0.0.4"},
                   {"virtual telephone", "127.0.0.3"},
                   {"metrics", "127.0.0.5"}}},
        DriverRow{"AgentServerWithAQueueOnEveryAddress",
                  "SimExchange",
                  {{"CTI网络配置", {{"排队服务器IP", "127.0.0.9"}}}},
                  {{"agent server", "0.0.0.0"}}},
        DriverRow{"SipOnAConfiguredAddress", "Trellis", {{"SIP驱动", {{"本机地址", "127.0.0.6"}}}}, {{"SIP", "127.0.0.6"}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
