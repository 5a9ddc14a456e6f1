// The bridge loaded by name, against a bot that Debian's python3-websockets serves on
// loopback: the start message, the caller's audio framed and echoed back, a key as JSON and
// the bot's answer; and the failures of a bot that is not there.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "drivers/sip/rtp_packet.h"
#include "engines/bot/bot_bridge.h"
#include "free_ports.h"
#include "platform/module_loader.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace {

struct Ferry {
  void* module = xvc::LoadModule("Ferry");
  botlink::OpenFn open = reinterpret_cast<botlink::OpenFn>(xvc::FindExport(module, "BotOpen"));
  botlink::SendAudioFn audio = reinterpret_cast<botlink::SendAudioFn>(xvc::FindExport(module, "BotSendAudio"));
  botlink::SendTextFn text = reinterpret_cast<botlink::SendTextFn>(xvc::FindExport(module, "BotSendText"));
  botlink::PollFn poll = reinterpret_cast<botlink::PollFn>(xvc::FindExport(module, "BotPoll"));
  botlink::CloseFn close = reinterpret_cast<botlink::CloseFn>(xvc::FindExport(module, "BotClose"));
};

// The next event that is not `skip`, waiting at most five seconds.
int32_t NextEvent(Ferry& f, int64_t bridge, std::string* data, int32_t skip = -1) {
  for (int i = 0; i < 500; ++i) {
    uint8_t buffer[4096];
    int32_t length = 0;
    const int32_t kind = f.poll(bridge, buffer, sizeof buffer, &length);
    if (kind != botlink::kNone && kind != skip) {
      data->assign(reinterpret_cast<char*>(buffer), size_t(length));
      return kind;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return botlink::kNone;
}

TEST(FerryTest, CarriesAudioAndMessagesBothWays) {
  Ferry f;
  ASSERT_NE(f.open, nullptr);
  for (const char* codec : {"", "?codec=alaw"}) {
    SCOPED_TRACE(codec[0] ? "A-law" : "16-bit PCM");
    const int port = xvc::test::FreeTcpPort();
    xvc::test::ChildProcess bot("/usr/bin/python3", {std::string(XVC_SOURCE_DIR) + "/engines/tests/echo_bot.py", std::to_string(port)}, {});
    ASSERT_TRUE(bot.WaitFor("ready", 10)) << bot.Output();
    const int64_t bridge = f.open(("ws://127.0.0.1:" + std::to_string(port) + "/bot" + codec).c_str(),
                                  R"({"type":"start","trunk":3,"caller":"13800000000"})");
    ASSERT_GT(bridge, 0);
    EXPECT_TRUE(bot.WaitFor(R"(start {"type":"start","trunk":3,"caller":"13800000000"})", 10)) << bot.Output();
    // Half a second of the caller, a frame at a time as the core hands it over.
    std::vector<uint8_t> said(4000);
    for (size_t i = 0; i < said.size(); ++i)
      said[i] = trellis::LinearToAlaw(int16_t(6000 * std::sin(2 * M_PI * 500.0 * double(i) / 8000.0)));
    for (size_t at = 0; at < said.size(); at += 80) ASSERT_EQ(f.audio(bridge, said.data() + at, 80), 1);
    std::vector<uint8_t> heard;
    std::string data;
    while (heard.size() < said.size() && NextEvent(f, bridge, &data) == botlink::kAudio)
      heard.insert(heard.end(), data.begin(), data.end());
    ASSERT_EQ(heard.size(), said.size()) << "every frame came back";
    EXPECT_EQ(heard, said) << "A-law both ways survives the bot's format";
    ASSERT_EQ(f.text(bridge, R"({"type":"key","key":"5"})"), 1);
    ASSERT_EQ(NextEvent(f, bridge, &data, botlink::kAudio), botlink::kText);
    EXPECT_EQ(data, R"({"type": "end", "result": "key 5"})");
    f.close(bridge);
  }
}

TEST(FerryTest, ABotThatIsNotThereFailsTheBridge) {
  Ferry f;
  struct Row {
    const char* name;
    std::string url;
    std::string why;
  };
  const std::vector<Row> rows = {
      {"nobody listening", "ws://127.0.0.1:" + std::to_string(xvc::test::FreeTcpPort()) + "/", "连不上"},
      {"not a WebSocket address", "http://127.0.0.1/", "ws://"},
      {"a name that does not resolve", "ws://no-such-host.invalid/", "找不到"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int64_t bridge = f.open(row.url.c_str(), "{}");
    ASSERT_GT(bridge, 0);
    std::string why;
    EXPECT_EQ(NextEvent(f, bridge, &why), botlink::kFailed);
    EXPECT_NE(why.find(row.why), std::string::npos) << why;
    EXPECT_EQ(f.audio(bridge, reinterpret_cast<const uint8_t*>("x"), 1), 0);
    f.close(bridge);
  }
}

// wss://: a bot whose certificate the bridge has no reason to trust is refused before a word
// of the call goes to it; trusted (信任证书), it talks.
TEST(FerryTest, ASecureBotMustShowACertificateForItsName) {
  xvc::test::TempDir home;
  xvc::test::ScopedEnv env("XVC_HOME", home.Dir().c_str());
  const std::string cert = home.File("bot.crt"), key = home.File("bot.key");
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext "
                         "subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert + " >/dev/null 2>&1").c_str()), 0);
  home.Write("CTI.ini", "[语音机器人]\n信任证书=" + cert + "\n");
  Ferry f;
  const int port = xvc::test::FreeTcpPort();
  xvc::test::ChildProcess bot("/usr/bin/python3", {std::string(XVC_SOURCE_DIR) + "/engines/tests/echo_bot.py",
                                                   std::to_string(port), "echo", cert, key}, {});
  ASSERT_TRUE(bot.WaitFor("ready", 10)) << bot.Output();
  const int64_t trusted = f.open(("wss://127.0.0.1:" + std::to_string(port) + "/bot").c_str(), R"({"type":"start"})");
  EXPECT_TRUE(bot.WaitFor(R"(start {"type":"start"})", 10)) << bot.Output();
  // Open once the start message is in: the key goes over TLS and the answer comes back.
  for (int i = 0; i < 100 && f.text(trusted, R"({"type":"key","key":"7"})") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::string data;
  EXPECT_EQ(NextEvent(f, trusted, &data), botlink::kText) << data;
  EXPECT_EQ(data, R"({"type": "end", "result": "key 7"})");
  f.close(trusted);
  // A name the certificate does not carry: refused.
  const int64_t wrongName = f.open(("wss://localhost:" + std::to_string(port) + "/bot").c_str(), "{}");
  std::string why;
  EXPECT_EQ(NextEvent(f, wrongName, &why), botlink::kFailed);
  EXPECT_NE(why.find("证书不可信"), std::string::npos) << why;
  f.close(wrongName);
}

}  // namespace
