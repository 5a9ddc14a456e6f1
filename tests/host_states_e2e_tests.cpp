// The host's states on real SIP: the headless host on the SIP driver, baresip as a caller in a
// call, sipp as a balancer's probe and as a new caller. A host that is draining (SIGTERM) or
// has no flow answers OPTIONS and new INVITEs 503 with Retry-After and shows it in its
// metrics; a drain lets the call in progress run to its end, or hangs it up when the wait
// limit passes or a second SIGTERM comes, and the host ends by itself with status 0.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "drivers/sip/tests/sip_peers.h"
#include "free_ports.h"
#include "platform/encoding.h"
#include "temp_dir.h"

namespace {

using trellis::test::BaresipOptions;
using trellis::test::BaresipPeer;
using trellis::test::SippOptions;
using trellis::test::SippPeer;
using xvc::test::ChildProcess;

const std::string kServing = "主机状态: 服务中";
const std::string kNoFlow = "主机状态: 无流程, 不接新呼叫";
const std::string kDraining = "主机状态: 排空中, 不接新呼叫";

// The flow of every call: a prompt over and over until the caller presses a key, which it
// shows, then it hangs up.
const char* kKeyFlow =
    "function voicemain()\r\n"
    "  dim ok, key, said\r\n"
    "  ok = playvox(\"voc\\hold.vox\", 1000, 0, 1, out key, 1, \"\")\r\n"
    "  said = \"读到按键\" + key\r\n"
    "  ok = msgbox(said)\r\n"
    "  ok = downline()\r\n"
    "end function\r\n";

// The body of GET /metrics on 127.0.0.1:port; empty when nothing answers.
std::string Metrics(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(uint16_t(port));
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
    const std::string request = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (write(fd, request.data(), request.size()) == ssize_t(request.size())) {
      char buffer[8192];
      for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) reply.append(buffer, size_t(n));
    }
  }
  close(fd);
  return reply;
}

// The xvc_host_state lines that are 1, as "state" labels ("draining"); the gauge shows one.
std::vector<std::string> StatesShown(int port) {
  std::vector<std::string> shown;
  const std::string text = Metrics(port);
  const std::string prefix = "xvc_host_state{state=\"";
  for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
    const size_t end = text.find('"', at + prefix.size());
    const size_t eol = text.find('\n', end);
    const std::string value = text.substr(end + 2, eol - end - 2);
    if (value.find_first_not_of(" 0.") != std::string::npos && std::stod(value) == 1)
      shown.push_back(text.substr(at + prefix.size(), end - at - prefix.size()));
  }
  return shown;
}

// A headless host on the SIP driver (two trunks) with its metrics, the key flow's prompt in
// its folder and CTI.ini naming `startup` as the start-up script (empty: none) and `[流程配置]`
// as given.
class SipHost {
public:
  SipHost(const std::string& startup, const std::string& flowSettings)
      : sipPort(xvc::test::FreeUdpPort()), metricsPort(xvc::test::FreeTcpPort()) {
    chmod(runtime.Dir().c_str(), 0700);
    home.Write("voc/hold.vox", trellis::test::AlawBytes(trellis::test::Tone(500, 2000)));
    flow = home.Write("flow.xvc", xvc::Utf8ToGbk(kKeyFlow));
    const int rtp = 34000 + int(getpid() % 100) * 20;
    home.Write("CTI.ini", "[板卡配置]\n驱动程序=Trellis\n[SIP驱动]\nSIP端口=" + std::to_string(sipPort) +
                              "\nRTP起始端口=" + std::to_string(rtp) + "\nRTP结束端口=" + std::to_string(rtp + 19) +
                              "\n通道数=2\n应答延时毫秒=100\n[CTI网络配置]\n服务器端口=" +
                              std::to_string(xvc::test::FreeTcpPort()) + "\n调试服务UDP端口=" +
                              std::to_string(xvc::test::FreeUdpPort()) + "\n调试客户端UDP端口=" +
                              std::to_string(xvc::test::FreeUdpPort()) + "\n[监控配置]\n指标端口=" +
                              std::to_string(metricsPort) + "\n[流程配置]\n" + flowSettings +
                              "\n[启动文件]\n文件=" + (startup == "flow" ? flow : startup) + "\n");
    process = std::make_unique<ChildProcess>(
        std::string(XVC_BIN_DIR) + "/Brannock", std::vector<std::string>{"--headless", "1"},
        std::vector<std::string>{"XVC_HOME=" + home.Dir(), "XDG_RUNTIME_DIR=" + runtime.Dir(), "QT_QPA_PLATFORM=offscreen"});
  }

  std::string Target() const { return "127.0.0.1:" + std::to_string(sipPort); }
  std::string Uri() const { return "sip:95500@" + Target(); }
  std::string Output() const { return process->Output(); }

  // A probe's OPTIONS answered `expect`; with 503, Retry-After came with it.
  ::testing::AssertionResult Probed(int expect) const {
    SippOptions o;
    o.scenario = "uac_probe.xml";
    o.target = Target();
    o.keys = {{"expect", std::to_string(expect)}};
    SippPeer probe(o);
    if (probe.Wait(20) != 0) return ::testing::AssertionFailure() << "OPTIONS not answered " << expect << "\n" << probe.Report();
    if (expect == 503 && probe.Messages().find("Retry-After: ") == std::string::npos)
      return ::testing::AssertionFailure() << "503 without Retry-After\n" << probe.Messages();
    return ::testing::AssertionSuccess();
  }
  // A new caller is turned away with 503 and Retry-After.
  ::testing::AssertionResult NewCallRefused() const {
    SippOptions o;
    o.scenario = "uac_refused.xml";
    o.target = Target();
    o.service = "95500";
    o.keys = {{"expect", "503"}};
    SippPeer caller(o);
    if (caller.Wait(20) != 0) return ::testing::AssertionFailure() << "INVITE not answered 503\n" << caller.Report();
    if (caller.Messages().find("Retry-After: ") == std::string::npos)
      return ::testing::AssertionFailure() << "503 without Retry-After\n" << caller.Messages();
    return ::testing::AssertionSuccess();
  }

  xvc::test::TempDir home, runtime;
  const int sipPort, metricsPort;
  std::string flow;
  std::unique_ptr<ChildProcess> process;
};

// A softphone in a call with the host's flow, which waits for its key.
std::unique_ptr<BaresipPeer> CallerInACall(SipHost& host) {
  BaresipOptions options;
  options.account = "<sip:13800138000@127.0.0.1>;regint=0";
  auto phone = std::make_unique<BaresipPeer>(options);
  EXPECT_TRUE(phone->Started()) << phone->StartError();
  EXPECT_TRUE(phone->Dial(host.Uri()).ok) << phone->Report();
  EXPECT_TRUE(phone->WaitEvent("CALL_ESTABLISHED", 10)) << phone->Report() << host.Output();
  EXPECT_TRUE(host.process->WaitFor("行0 流程状态=接通状态")) << host.Output();
  return phone;
}

// How a drain that began with a call in progress goes on.
enum class Then { kCallerPressesAKey, kLimitPasses, kSecondSigterm };

struct DrainRow {
  const char* name;
  const char* flowSettings;  // [流程配置] of CTI.ini
  Then then;
  std::vector<std::string> says;  // lines of the host after the call ended
};

void PrintTo(const DrainRow& row, std::ostream* out) { *out << row.name; }

class Drain : public ::testing::TestWithParam<DrainRow> {};

TEST_P(Drain, NewCallsAreTurnedAwayAndTheCallInProgressEnds) {
  const DrainRow& row = GetParam();
  SipHost host("flow", row.flowSettings);
  ASSERT_TRUE(host.process->WaitFor(kServing)) << host.Output();
  ASSERT_TRUE(host.Probed(200));
  auto phone = CallerInACall(host);
  ASSERT_FALSE(HasFailure());

  ASSERT_EQ(kill(host.process->Pid(), SIGTERM), 0);
  ASSERT_TRUE(host.process->WaitFor(kDraining)) << host.Output();
  EXPECT_TRUE(host.process->WaitFor("开始排空: 不接新呼叫, 等待1个通话结束")) << host.Output();
  EXPECT_EQ(StatesShown(host.metricsPort), std::vector<std::string>{"draining"});
  EXPECT_TRUE(host.Probed(503));
  EXPECT_TRUE(host.NewCallRefused());

  switch (row.then) {
    case Then::kCallerPressesAKey:
      EXPECT_EQ(phone->EventTypes().find("CALL_CLOSED"), std::string::npos) << "the call goes on\n" << phone->Report();
      ASSERT_TRUE(phone->SendDigits("7")) << phone->Report();
      break;
    case Then::kLimitPasses:
      break;
    case Then::kSecondSigterm:
      EXPECT_EQ(phone->EventTypes().find("CALL_CLOSED"), std::string::npos) << "the call goes on\n" << phone->Report();
      ASSERT_EQ(kill(host.process->Pid(), SIGTERM), 0);
      break;
  }
  // Whoever ended it, the caller hears the BYE, and the host ends by itself.
  EXPECT_TRUE(phone->WaitEvent("CALL_CLOSED", 30)) << phone->Report() << host.Output();
  EXPECT_EQ(host.process->Wait(30), 0) << host.Output();
  for (const std::string& line : row.says) EXPECT_TRUE(host.process->WaitFor(line, 0)) << line << "\n" << host.Output();
  EXPECT_EQ(host.process->Count("读到按键"), row.then == Then::kCallerPressesAKey ? 1u : 0u) << host.Output();
}

INSTANTIATE_TEST_SUITE_P(
    HostStates, Drain,
    ::testing::Values(
        DrainRow{"TheCallEndsByItsFlow", "停止等待秒=600", Then::kCallerPressesAKey,
                 {"读到按键7", "通话已全部结束, 主机退出"}},
        DrainRow{"TheWaitLimitPasses", "停止等待秒=2", Then::kLimitPasses,
                 {"等待已满2秒, 挂断余下的1个通话, 主机退出"}},
        DrainRow{"ASecondSigtermEndsTheWait", "停止等待秒=600", Then::kSecondSigterm,
                 {"再次收到停止请求, 挂断余下的1个通话, 主机退出"}}),
    [](const ::testing::TestParamInfo<DrainRow>& info) { return std::string(info.param.name); });

struct NoFlowRow {
  const char* name;
  std::string startup;            // the start-up script of CTI.ini: a file name under the home folder
  std::string text;               // written there unless empty
  std::vector<std::string> says;  // what the host says about it
};

void PrintTo(const NoFlowRow& row, std::ostream* out) { *out << row.name; }

class NoFlow : public ::testing::TestWithParam<NoFlowRow> {};

// Until a flow is loaded the host takes no call and says so to every probe; the first good
// load makes it serve.
TEST_P(NoFlow, HostAnswers503UntilAFlowIsLoaded) {
  const NoFlowRow& row = GetParam();
  xvc::test::TempDir scripts;
  const std::string startup =
      row.startup.empty() ? "" : row.text.empty() ? scripts.Path(row.startup) : scripts.Write(row.startup, row.text);
  SipHost host(startup, "");
  ASSERT_TRUE(host.process->WaitFor(kNoFlow)) << host.Output();
  ASSERT_TRUE(host.process->WaitFor("初始化完成")) << host.Output();
  for (const std::string& line : row.says) EXPECT_TRUE(host.process->WaitFor(line)) << line << "\n" << host.Output();
  EXPECT_EQ(StatesShown(host.metricsPort), std::vector<std::string>{"no_flow"});
  EXPECT_TRUE(host.Probed(503));
  EXPECT_TRUE(host.NewCallRefused());
  EXPECT_EQ(host.process->Count("接通状态"), 0u) << host.Output();

  host.process->Send("load " + host.flow);
  ASSERT_TRUE(host.process->WaitFor(kServing)) << host.Output();
  EXPECT_EQ(StatesShown(host.metricsPort), std::vector<std::string>{"serving"});
  EXPECT_TRUE(host.Probed(200));
  auto phone = CallerInACall(host);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(phone->SendDigits("5")) << phone->Report();
  EXPECT_TRUE(phone->WaitEvent("CALL_CLOSED", 20)) << phone->Report() << host.Output();
  EXPECT_TRUE(host.process->WaitFor("读到按键5")) << host.Output();
}

INSTANTIATE_TEST_SUITE_P(
    HostStates, NoFlow,
    ::testing::Values(
        NoFlowRow{"NoStartupScript", "", "", {}},
        NoFlowRow{"AStartupScriptWithErrors", "broken.xvc",
                  "function voicemain()\r\n  dim n\r\n  if n > 1\r\n    n = 2\r\n  end if\r\nend function\r\n",
                  {"编译完毕 Error:1个", "有错误,未载入"}},
        NoFlowRow{"AStartupScriptThatCannotBeRead", "missing.xvc", "", {"未载入"}}),
    [](const ::testing::TestParamInfo<NoFlowRow>& info) { return std::string(info.param.name); });

}  // namespace
