// A transfer to a human agent across processes, as the demo runs it: `Brannock --headless`
// runs the example transfer flow on the simulated exchange, `agentq` connects to the host's
// agent server as the queue, and the test plays callers and agents through the exchange's
// control socket.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "line_client.h"
#include "scoped_umask.h"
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
    std::string text = flow.str();
    if (waitSeconds > 0) {
      // The flow's only wait limit; its digits and commas are ASCII, which no GBK character
      // contains, so the rest of the file keeps its bytes.
      const std::string limit = ", 30, ";
      const size_t at = text.find(limit);
      ASSERT_NE(at, std::string::npos);
      ASSERT_EQ(text.find(limit, at + 1), std::string::npos);
      text.replace(at, limit.size(), ", " + std::to_string(waitSeconds) + ", ");
    }
    script = home.Write("transfer.xvc", text);
    home.Write("voc/wait.vox", std::string(16000, '\xD5'));
    home.Write("CTI.ini",
               "[板卡配置]\n驱动程序=SimExchange\n"
               "[模拟交换机]\n外线数=2\n内线数=2\n控制端口=" + std::to_string(controlPort) + "\n"
               "[CTI网络配置]\n服务器端口=" + std::to_string(agentPort) + "\n排队服务器IP=127.0.0.1\n"
               "调试服务UDP端口=" + std::to_string(xvc::test::FreeUdpPort()) +
                   "\n调试客户端UDP端口=" + std::to_string(xvc::test::FreeUdpPort()) + "\n"
               "[启动文件]\n文件=" + script + "\n");
    env = {"XVC_HOME=" + home.Dir(), "XDG_RUNTIME_DIR=" + runtime.Dir(), "QT_QPA_PLATFORM=offscreen"};
    host = std::make_unique<ChildProcess>(kBin + "Brannock", std::vector<std::string>{"--headless", "1"}, env);
    ASSERT_TRUE(host->WaitFor("初始化完成")) << host->Output();
    ASSERT_TRUE(host->WaitFor("行1 流程状态=空闲")) << host->Output();
    // The start-up script loads half a second after the card; until it has, calls are refused.
    ASSERT_TRUE(host->WaitFor("主机状态: 服务中")) << host->Output();
    queue = StartQueue(queueOptions);
    ASSERT_TRUE(queue->WaitFor("connected to 127.0.0.1")) << queue->Output();
    exchange = std::make_unique<LineClient>(controlPort);
    ASSERT_TRUE(exchange->Connected());
  }

  std::unique_ptr<ChildProcess> StartQueue(const std::vector<std::string>& options) {
    std::vector<std::string> args{"--port", std::to_string(agentPort)};
    args.insert(args.end(), options.begin(), options.end());
    return std::make_unique<ChildProcess>(kBin + "agentq", args, env);
  }

  // Polls the exchange until the trunk's line is idle again (the flow hung up).
  bool TrunkIdle(int trunk, int seconds = 10) {
    for (int i = 0; i < seconds * 20; ++i) {
      if (exchange->Ask("trunkstate " + std::to_string(trunk)).rfind("ok idle", 0) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Polls the agent server's log in the application directory for a line containing `part`.
  bool LogHas(const std::string& part, int seconds = 10) {
    for (int i = 0; i < seconds * 20; ++i) {
      std::ifstream log(home.Path("NetSvrLog.txt"), std::ios::binary);
      std::stringstream all;
      all << log.rdbuf();
      if (all.str().find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Set by a derived fixture's constructor: the flow's wait for an agent in seconds (0 keeps
  // the example's 30) and the options of the queue started by the set-up.
  int waitSeconds = 0;
  std::vector<std::string> queueOptions{"--extensions", "0=1001,1=1002"};

  // The host inherits the most permissive umask: only its own care keeps its files private.
  xvc::test::ScopedUmask permissive{0};
  xvc::test::TempDir home, runtime;
  const int controlPort = xvc::test::FreeTcpPort();
  const int agentPort = xvc::test::FreeTcpPort();
  std::string script;
  std::vector<std::string> env;
  std::unique_ptr<ChildProcess> host, queue;
  std::unique_ptr<LineClient> exchange;
};

TEST_F(TransferE2eTest, TwoCallersReachTheirAgents) {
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

  // Callers' voices and the addresses that connected are nobody else's business.
  EXPECT_EQ(xvc::test::AccessForOthers(home.Path("AgintVox")), 0);
  for (const std::string& name : names) EXPECT_EQ(xvc::test::AccessForOthers(home.Path("AgintVox/" + name)), 0) << name;
  EXPECT_EQ(xvc::test::AccessForOthers(home.Path("NetSvrLog.txt")), 0);
}

// The queue's connection drops while a caller waits for an agent. That transfer, and one that
// starts while no queue is connected, end as "no agent" once their wait passes; the host goes
// on serving, and a queue that connects again places the next caller.
class QueueDropE2eTest : public TransferE2eTest {
protected:
  QueueDropE2eTest() {
    waitSeconds = kWait;
    // One extension for the first caller, then none: the second caller stays waiting.
    queueOptions = {"--extensions", "0=1001,1=1002", "--sequence", "0"};
  }
  static constexpr int kWait = 4;
  // Room for the scheduling passes and a busy machine beyond the wait itself.
  static constexpr int kMargin = 15;

  // The queue gave the caller on `trunk` extension `user` (agent `agent`): the transfer goes
  // ahead, the agent picks up, and hangs up after the conversation.
  void AgentTakesTheCall(int trunk, int user, const std::string& agent) {
    const std::string t = std::to_string(trunk), u = std::to_string(user);
    ASSERT_TRUE(queue->WaitFor("assign trunk=" + t + " user=" + u + " text=" + agent)) << queue->Output();
    ASSERT_TRUE(queue->WaitFor("go-ahead trunk=" + t));
    ASSERT_EQ(exchange->Ask("offhook " + u), "ok");
    ASSERT_TRUE(queue->WaitFor("connected trunk=" + t + " user=" + u)) << queue->Output();
    ASSERT_EQ(exchange->Ask("onhook " + u), "ok");
    ASSERT_TRUE(host->WaitFor("座席通话结束, 座席=" + agent)) << host->Output();
    ASSERT_TRUE(queue->WaitFor("gone trunk=" + t));
  }
};

TEST_F(QueueDropE2eTest, WaitingTransferEndsAndTheNextQueueServes) {
  ASSERT_EQ(exchange->Ask("call 0 13800000001 95500"), "ok");
  ASSERT_NO_FATAL_FAILURE(AgentTakesTheCall(0, 0, "1001"));
  ASSERT_TRUE(TrunkIdle(0)) << exchange->Ask("trunkstate 0");

  ASSERT_EQ(exchange->Ask("call 1 13800000002 95500"), "ok");
  ASSERT_TRUE(queue->WaitFor("queued trunk=1")) << queue->Output();
  ASSERT_EQ(queue->Count("assign trunk=1"), 0u) << queue->Output();

  // Gone without a word, as a crashed queue goes; the server hears only the socket close.
  ASSERT_EQ(kill(queue->Pid(), SIGKILL), 0);
  ASSERT_NE(queue->Wait(10), -1);
  ASSERT_TRUE(LogHas("Disconneted")) << host->Output();

  // A caller who arrives while no queue is connected waits out the limit like the first.
  ASSERT_EQ(exchange->Ask("call 0 13800000003 95500"), "ok");
  ASSERT_TRUE(host->WaitForCount("没有座席应答", 2, kWait + kMargin)) << host->Output();
  ASSERT_TRUE(TrunkIdle(0)) << exchange->Ask("trunkstate 0");
  ASSERT_TRUE(TrunkIdle(1)) << exchange->Ask("trunkstate 1");
  for (int user : {0, 1}) {
    EXPECT_EQ(exchange->Ask("userstate " + std::to_string(user)).rfind("ok on-hook ringing=0", 0), 0u)
        << exchange->Ask("userstate " + std::to_string(user));
  }

  queue = StartQueue({"--extensions", "1=1002"});
  ASSERT_TRUE(queue->WaitFor("connected to 127.0.0.1")) << queue->Output();
  ASSERT_EQ(exchange->Ask("call 1 13800000004 95500"), "ok");
  ASSERT_TRUE(queue->WaitFor("need trunk=1 called=95500 caller=13800000004")) << queue->Output();
  ASSERT_NO_FATAL_FAILURE(AgentTakesTheCall(1, 1, "1002"));
  EXPECT_EQ(host->Count("没有座席应答"), 2u) << host->Output();
}

}  // namespace
