// A transfer to a human agent across processes, as the demo runs it: `Brannock --headless`
// runs the example transfer flow on the simulated exchange, `agentq` connects to the host's
// agent server as the queue, and the test plays callers and agents through the exchange's
// control socket.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "child_process.h"
#include "line_client.h"
#include "test_support.h"

namespace {

using xvc::test::ChildProcess;
using xvc::test::LineClient;

const std::string kBin = std::string(XVC_BIN_DIR) + "/";

class TransferE2eTest : public ::testing::Test {
protected:
  void SetUp() override {
    chmod(runtime.Dir().c_str(), 0700);
    std::ifstream in(std::string(XVC_SOURCE_DIR) + "/examples/transfer.xvc", std::ios::binary);
    std::stringstream flow;
    flow << in.rdbuf();
    script = home.Write("transfer.xvc", flow.str());
    home.Write("voc/wait.vox", std::string(16000, '\xD5'));
    home.Write("CTI.ini",
               "[板卡配置]\n驱动程序=SimExchange\n"
               "[模拟交换机]\n外线数=2\n内线数=2\n控制端口=" + std::to_string(controlPort) + "\n"
               "[CTI网络配置]\n服务器端口=" + std::to_string(agentPort) + "\n排队服务器IP=127.0.0.1\n"
               "调试服务UDP端口=" + std::to_string(xvc::test::FreeUdpPort()) +
                   "\n调试客户端UDP端口=" + std::to_string(xvc::test::FreeUdpPort()) + "\n"
               "[启动文件]\n文件=" + script + "\n");
    const std::vector<std::string> env{"XVC_HOME=" + home.Dir(), "XDG_RUNTIME_DIR=" + runtime.Dir(),
                                       "QT_QPA_PLATFORM=offscreen"};
    host = std::make_unique<ChildProcess>(kBin + "Brannock", std::vector<std::string>{"--headless", "1"}, env);
    ASSERT_TRUE(host->WaitFor("初始化完成")) << host->Output();
    ASSERT_TRUE(host->WaitFor("行1 流程状态=空闲")) << host->Output();
    queue = std::make_unique<ChildProcess>(
        kBin + "agentq",
        std::vector<std::string>{"--port", std::to_string(agentPort), "--extensions", "0=1001,1=1002"}, env);
    ASSERT_TRUE(queue->WaitFor("connected to 127.0.0.1")) << queue->Output();
    exchange = std::make_unique<LineClient>(controlPort);
    ASSERT_TRUE(exchange->Connected());
  }

  xvc::test::TempDir home, runtime;
  const int controlPort = xvc::test::FreeTcpPort();
  const int agentPort = xvc::test::FreeTcpPort();
  std::string script;
  std::unique_ptr<ChildProcess> host, queue;
  std::unique_ptr<LineClient> exchange;
};

TEST_F(TransferE2eTest, TwoCallersReachTheirAgents) {
  // The start-up script loads half a second after the card; a call before it simply waits.
  ASSERT_EQ(exchange->Ask("call 0 13800000001 95500"), "ok");
  ASSERT_TRUE(queue->WaitFor("need trunk=0 called=95500 caller=13800000001 text3=示例业务")) << queue->Output();
  ASSERT_TRUE(queue->WaitFor("assign trunk=0 user=0 text=1001"));
  ASSERT_TRUE(queue->WaitFor("go-ahead trunk=0"));
  ASSERT_EQ(exchange->Ask("offhook 0"), "ok");
  ASSERT_TRUE(queue->WaitFor("connected trunk=0 user=0")) << queue->Output();
  ASSERT_EQ(exchange->Ask("onhook 0"), "ok");
  ASSERT_TRUE(host->WaitFor("座席通话结束, 座席=1001")) << host->Output();
  ASSERT_TRUE(queue->WaitFor("gone trunk=0"));

  ASSERT_EQ(exchange->Ask("call 1 13800000002 95500"), "ok");
  ASSERT_TRUE(queue->WaitFor("assign trunk=1 user=1 text=1002")) << queue->Output();
  ASSERT_TRUE(queue->WaitFor("go-ahead trunk=1"));
  ASSERT_EQ(exchange->Ask("offhook 1"), "ok");
  ASSERT_TRUE(queue->WaitFor("connected trunk=1 user=1")) << queue->Output();
  queue->Send("command 1 3 OK");
  EXPECT_TRUE(host->WaitFor("由座席返回命令:3,数据:OK")) << host->Output();
  EXPECT_TRUE(host->WaitFor("座席返回命令 3 数据=OK")) << host->Output();

  // One recording per conversation, named after its agent.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(home.Path("AgintVox")))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].rfind("(1001)", 0), 0u) << names[0];
  EXPECT_EQ(names[1].rfind("(1002)", 0), 0u) << names[1];
}

}  // namespace
