// A caller handed to a voice bot: the headless host on the simulated exchange runs a flow that
// calls botlink, the bot is Debian's python3-websockets on loopback, and the test speaks and
// listens as the caller through the exchange's control socket.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "child_process.h"
#include "free_ports.h"
#include "line_client.h"
#include "platform/encoding.h"
#include "temp_dir.h"

namespace {

using xvc::test::ChildProcess;
using xvc::test::LineClient;

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

struct BotHost {
  explicit BotHost(const std::string& mode) : botPort(xvc::test::FreeTcpPort()), controlPort(xvc::test::FreeTcpPort()) {
    chmod(runtime.Dir().c_str(), 0700);
    bot = std::make_unique<ChildProcess>(
        "/usr/bin/python3", std::vector<std::string>{std::string(XVC_SOURCE_DIR) + "/engines/tests/echo_bot.py",
                                                      std::to_string(botPort), mode},
        std::vector<std::string>{});
    home.Write("bot.xvc", xvc::Utf8ToGbk(
        "function voicemain()\r\n"
        "  dim ok, r, answer, line\r\n"
        "  r = botlink(\"ws://127.0.0.1:" + std::to_string(botPort) + "/bot\", \"你好\", out answer, 3)\r\n"
        "  line = \"机器人结果\" + answer\r\n"
        "  ok = msgbox(line)\r\n"
        "  line = cstr(r)\r\n"
        "  line = \"机器人返回\" + line\r\n"
        "  ok = msgbox(line)\r\n"
        "  ok = downline()\r\n"
        "end function\r\n"));
    home.Write("CTI.ini", "[板卡配置]\n驱动程序=SimExchange\n[模拟交换机]\n外线数=1\n内线数=0\n控制端口=" +
                              std::to_string(controlPort) + "\n[CTI网络配置]\n服务器端口=" +
                              std::to_string(xvc::test::FreeTcpPort()) + "\n调试服务UDP端口=" +
                              std::to_string(xvc::test::FreeUdpPort()) + "\n调试客户端UDP端口=" +
                              std::to_string(xvc::test::FreeUdpPort()) + "\n[启动文件]\n文件=" + home.Dir() +
                              "bot.xvc\n");
    host = std::make_unique<ChildProcess>(
        std::string(XVC_BIN_DIR) + "/Brannock", std::vector<std::string>{"--headless", "1"},
        std::vector<std::string>{"XVC_HOME=" + home.Dir(), "XDG_RUNTIME_DIR=" + runtime.Dir(), "QT_QPA_PLATFORM=offscreen"});
  }
  bool Ready() {
    return bot->WaitFor("ready", 10) && host->WaitFor("初始化完成") && host->WaitFor("主机状态: 服务中");
  }
  xvc::test::TempDir home, runtime;
  const int botPort, controlPort;
  std::unique_ptr<ChildProcess> bot, host;
};

// The bot hears the start message and the caller's audio, the caller hears it back, a key goes
// to the bot as JSON and its end message gives the flow its result.
TEST(BotLinkTest, CallerAndBotTalkUntilTheBotEndsIt) {
  BotHost h("echo");
  ASSERT_TRUE(h.Ready()) << h.host->Output() << h.bot->Output();
  LineClient exchange(h.controlPort);
  ASSERT_EQ(exchange.Ask("call 0 13800000000 95500"), "ok");
  ASSERT_TRUE(h.bot->WaitFor(R"(start {"type":"start","trunk":0,"caller":"13800000000","called":"95500","text":"你好"})"))
      << h.bot->Output();
  std::string said;
  for (int i = 0; i < 320; ++i) said += char(0x80 + i % 64);
  ASSERT_EQ(exchange.Ask("speak 0 " + Hex(said)), "ok");
  ASSERT_TRUE(h.bot->WaitFor("audio 320")) << "two 20 ms frames of 16-bit samples\n" << h.bot->Output();
  std::string heard;
  for (int i = 0; i < 200 && heard.size() < said.size() * 2; ++i) {
    const std::string reply = exchange.Ask("heard 0");
    if (reply.size() > 3) heard += reply.substr(3);
    usleep(20 * 1000);
  }
  EXPECT_EQ(heard, Hex(said)) << "the bot's echo reached the caller";
  ASSERT_EQ(exchange.Ask("keys 0 5"), "ok");
  EXPECT_TRUE(h.bot->WaitFor(R"(text {"type":"key","key":"5"})")) << h.bot->Output();
  EXPECT_TRUE(h.host->WaitFor("机器人结果key 5")) << h.host->Output();
  EXPECT_TRUE(h.host->WaitFor("机器人返回1")) << h.host->Output();
}

// The bot hangs the call up (and the call is over); a bot that drops the connection, or says nothing within the
// limit, ends botlink with -1 and a line in the debug list, and the flow goes on.
TEST(BotLinkTest, BotsThatHangUpDropOrFallSilent) {
  struct Row {
    const char* mode;
    std::string result;  // what the flow prints
    std::string line;    // in the debug list, when it fails
  };
  const Row rows[] = {
      {"hangup", "", ""},
      {"abrupt", "机器人返回-1", "通道 0 语音机器人:"},
      {"silent", "机器人返回-1", "机器人 3 秒没有回答"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    BotHost h(row.mode);
    ASSERT_TRUE(h.Ready()) << h.host->Output() << h.bot->Output();
    LineClient exchange(h.controlPort);
    ASSERT_EQ(exchange.Ask("call 0 13800000000 95500"), "ok");
    ASSERT_TRUE(h.bot->WaitFor("start ")) << h.bot->Output();
    ASSERT_EQ(exchange.Ask("speak 0 " + Hex(std::string(320, '\x55'))), "ok");
    if (row.result.empty()) {
      // The bot hung up: the call is over (the flow's next lines never run), the trunk idle.
      EXPECT_TRUE(h.host->WaitForCount("行0 流程状态=空闲", 2, 15)) << h.host->Output() << h.bot->Output();
      EXPECT_EQ(h.host->Count("机器人返回"), 0u);
    } else {
      EXPECT_TRUE(h.host->WaitFor(row.result, 15)) << h.host->Output() << h.bot->Output();
    }
    if (!row.line.empty()) {
      EXPECT_TRUE(h.host->WaitFor(row.line)) << h.host->Output();
    }
  }
}

// Barge-in: the bot queues a second and a half of audio at once and clears it half a second
// later; the caller hears the half second, not the rest, and the flow gets the bot's result.
TEST(BotLinkTest, AClearDropsWhatTheBotQueued) {
  BotHost h("bargein");
  ASSERT_TRUE(h.Ready()) << h.host->Output() << h.bot->Output();
  LineClient exchange(h.controlPort);
  ASSERT_EQ(exchange.Ask("call 0 13800000000 95500"), "ok");
  ASSERT_TRUE(h.bot->WaitFor("start ")) << h.bot->Output();
  size_t heard = 0;
  for (int i = 0; i < 150 && h.host->Count("机器人结果cleared") == 0; ++i) {
    const std::string reply = exchange.Ask("heard 0");
    for (size_t at = 3; at + 1 < reply.size(); at += 2) heard += reply.compare(at, 2, "d5") != 0 ? 1 : 0;
    usleep(20 * 1000);
  }
  EXPECT_TRUE(h.host->WaitFor("机器人结果cleared")) << h.host->Output();
  EXPECT_GT(heard, 2000u) << "the bot was heard";
  EXPECT_LT(heard, 8000u) << "the cleared second was not";
}

}  // namespace
