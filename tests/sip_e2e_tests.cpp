// Real SIP calls into the headless host on the SIP driver: sipp calls the example menu,
// presses 0 and is hung up by the flow; and a sipp caller is transferred by the example
// transfer flow, through agentq as the queue, to an agent whose phone is baresip.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <cmath>
#include <memory>
#include <fstream>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "drivers/sip/tests/sip_peers.h"
#include "free_ports.h"
#include "platform/module_loader.h"
#include "platform/encoding.h"
#include "temp_dir.h"

namespace {

using xvc::test::ChildProcess;

// The line of a host whose flow is loaded: from then on the SIP driver takes calls.
const std::string kServing = "主机状态: 服务中";

TEST(SipEndToEndTest, ExampleFlowAnswersKeysAndHangsUp) {
  xvc::test::TempDir home, runtime, sippDir;
  chmod(runtime.Dir().c_str(), 0700);
  const std::string examples = std::string(XVC_SOURCE_DIR) + "/examples/";
  std::filesystem::copy(examples + "SysVox", home.Dir() + "SysVox");
  std::filesystem::copy(examples + "lib", home.Dir() + "lib");
  std::filesystem::copy_file(examples + "demo.xvc", home.Dir() + "demo.xvc");
  const int sipPort = xvc::test::FreeUdpPort();
  const int rtpBase = 24000 + int(getpid() % 200) * 20;
  home.Write("CTI.ini", "[板卡配置]\n驱动程序=Trellis\n[SIP驱动]\nSIP端口=" + std::to_string(sipPort) +
                            "\nRTP起始端口=" + std::to_string(rtpBase) + "\nRTP结束端口=" + std::to_string(rtpBase + 19) +
                            "\n通道数=2\n应答延时毫秒=200\n[CTI网络配置]\n服务器端口=" +
                            std::to_string(xvc::test::FreeTcpPort()) + "\n调试服务UDP端口=" +
                            std::to_string(xvc::test::FreeUdpPort()) + "\n调试客户端UDP端口=" +
                            std::to_string(xvc::test::FreeUdpPort()) + "\n[启动文件]\n文件=" + home.Dir() + "demo.xvc\n");
  const std::vector<std::string> env = {"XVC_HOME=" + home.Dir(), "XDG_RUNTIME_DIR=" + runtime.Dir(),
                                        "QT_QPA_PLATFORM=offscreen"};
  ChildProcess host(std::string(XVC_BIN_DIR) + "/Brannock", {"--headless", "1"}, env);
  ASSERT_TRUE(host.WaitFor("初始化完成")) << host.Output();
  // The start-up script loads half a second after the card is ready; calls are refused before.
  ASSERT_TRUE(host.WaitFor(kServing)) << host.Output();

  const std::string scenario = std::string(XVC_SOURCE_DIR) + "/drivers/sip/scenarios/uac_menu_caller.xml";
  ChildProcess caller("/usr/bin/sipp",
                      {"-sf", scenario, "-i", "127.0.0.1", "-p", std::to_string(xvc::test::FreeUdpPort()), "-mp",
                       std::to_string(xvc::test::FreeUdpPort()), "-m", "1", "-nostdin", "-timeout", "40s",
                       "-trace_err", "-error_file", sippDir.File("errors.log"), "-key", "called", "95500", "-key",
                       "key", "0", "-d", "1500", "127.0.0.1:" + std::to_string(sipPort)},
                      {});
  EXPECT_EQ(caller.Wait(40), 0) << caller.Output() << sippDir.Read("errors.log") << host.Output();
  EXPECT_TRUE(host.WaitFor("13900139000")) << "the caller's number in the channel row\n" << host.Output();
  EXPECT_TRUE(host.WaitFor("行0 流程状态=空闲")) << host.Output();
}

// A-law holds one sample per byte, so the vector's length is the file's length, and at 8000
// samples a second 8000 entries are one second. The cast keeps bytes from 0x80 up from turning
// negative where char is signed.
std::vector<int16_t> AlawFile(const std::string& path) {
  const std::string bytes = trellis::test::ReadFile(path);
  std::vector<int16_t> samples;
  for (char b : bytes) samples.push_back(trellis::test::LinearFromAlaw(uint8_t(b)));
  return samples;
}

TEST(SipEndToEndTest, CallerReachesTheAgentsPhone) {
  xvc::test::TempDir home, runtime;
  chmod(runtime.Dir().c_str(), 0700);
  std::ifstream in(std::string(XVC_SOURCE_DIR) + "/examples/transfer.xvc", std::ios::binary);
  std::stringstream flow;
  flow << in.rdbuf();
  const std::string script = home.Write("transfer.xvc", flow.str());
  home.Write("voc/wait.vox", std::string(16000, '\xD5'));
  const int sipPort = xvc::test::FreeUdpPort(), agentPort = xvc::test::FreeTcpPort();
  const int rtpBase = 26000 + int(getpid() % 200) * 20;
  home.Write("CTI.ini", "[板卡配置]\n驱动程序=Trellis\n[SIP驱动]\nSIP端口=" + std::to_string(sipPort) +
                            "\nRTP起始端口=" + std::to_string(rtpBase) + "\nRTP结束端口=" + std::to_string(rtpBase + 19) +
                            "\n通道数=1\n内线数=1\n内线1用户名=1001\n内线1密码=agentpw\n"
                            "[CTI网络配置]\n服务器端口=" + std::to_string(agentPort) + "\n排队服务器IP=127.0.0.1\n"
                            "调试服务UDP端口=" + std::to_string(xvc::test::FreeUdpPort()) +
                            "\n调试客户端UDP端口=" + std::to_string(xvc::test::FreeUdpPort()) +
                            "\n[启动文件]\n文件=" + script + "\n");
  const std::vector<std::string> env = {"XVC_HOME=" + home.Dir(), "XDG_RUNTIME_DIR=" + runtime.Dir(),
                                        "QT_QPA_PLATFORM=offscreen"};
  ChildProcess host(std::string(XVC_BIN_DIR) + "/Brannock", {"--headless", "1"}, env);
  ASSERT_TRUE(host.WaitFor("初始化完成")) << host.Output();
  ChildProcess queue(std::string(XVC_BIN_DIR) + "/agentq", {"--port", std::to_string(agentPort), "--extensions", "0=1001"},
                     env);
  ASSERT_TRUE(queue.WaitFor("connected to 127.0.0.1")) << queue.Output();
  trellis::test::BaresipOptions phone;
  phone.account = "<sip:1001@127.0.0.1:" + std::to_string(sipPort) + ">;auth_pass=agentpw;regint=60";
  trellis::test::BaresipPeer agent(phone);
  ASSERT_TRUE(agent.WaitFor("REGISTER_OK")) << agent.Report() << host.Output();
  ASSERT_TRUE(host.WaitFor(kServing)) << host.Output();

  trellis::test::SippOptions call;
  call.scenario = "uac_call.xml";
  call.target = "127.0.0.1:" + std::to_string(sipPort);
  call.service = "95500";
  call.recvTimeoutMs = 40000;
  call.keys = {{"audio", "1"}, {"bye_after_ms", "0"}};
  trellis::test::SippPeer caller(call);
  ASSERT_TRUE(queue.WaitFor("connected trunk=0 user=0", 20)) << queue.Output() << host.Output() << agent.Report();
  ASSERT_TRUE(agent.WaitFor("CALL_ESTABLISHED")) << agent.Report();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // they talk
  EXPECT_TRUE(agent.Hangup().ok);
  EXPECT_TRUE(host.WaitFor("座席通话结束, 座席=1001")) << host.Output();
  EXPECT_EQ(caller.Wait(20), 0) << caller.Report() << host.Output();

  // The agent heard the caller's tone through the relay, and the recording holds both voices.
  EXPECT_GT(trellis::test::ToneShare(agent.Heard(), 1000), 0.3) << agent.Report();
  std::vector<std::string> recordings;
  for (const auto& entry : std::filesystem::directory_iterator(home.Path("AgintVox")))
    recordings.push_back(entry.path().string());
  ASSERT_EQ(recordings.size(), 1u);
  EXPECT_NE(std::filesystem::path(recordings[0]).filename().string().find("(1001)"), std::string::npos);
  const std::vector<int16_t> talk = AlawFile(recordings[0]);
  EXPECT_GE(talk.size(), 8000u) << "at least a second of conversation";
  EXPECT_GT(trellis::test::ToneShare(talk, 1000), 0.1) << "the caller's voice in the recording";
  EXPECT_GT(trellis::test::ToneShare(talk, 440), 0.1) << "the agent's voice in the recording";
}

// A headless host on the SIP driver whose flow calls out (bridged) to `called` through the
// URI template, then hangs up; two trunks, free ports of its own.
class CallOutHost {
public:
  CallOutHost(const std::string& calledAddress, int rtpBase) : sipPort(xvc::test::FreeUdpPort()) {
    chmod(runtime.Dir().c_str(), 0700);
    home.Write("callout.xvc",
               "function voicemain()\r\n"
               "  dim ok\r\n"
               "  ok = callout(\"95500\", \"13700137000\", 20, 0, \"\")\r\n"
               "  ok = downline()\r\n"
               "end function\r\n");
    home.Write("CTI.ini", "[板卡配置]\n驱动程序=Trellis\n[SIP驱动]\nSIP端口=" + std::to_string(sipPort) +
                              "\nRTP起始端口=" + std::to_string(rtpBase) + "\nRTP结束端口=" + std::to_string(rtpBase + 19) +
                              "\n通道数=2\n外呼地址模板=sip:{号码}@" + calledAddress +
                              "\n[CTI网络配置]\n服务器端口=" + std::to_string(xvc::test::FreeTcpPort()) +
                              "\n调试服务UDP端口=" + std::to_string(xvc::test::FreeUdpPort()) +
                              "\n调试客户端UDP端口=" + std::to_string(xvc::test::FreeUdpPort()) +
                              "\n[启动文件]\n文件=" + home.Dir() + "callout.xvc\n");
    host = std::make_unique<ChildProcess>(
        std::string(XVC_BIN_DIR) + "/Brannock", std::vector<std::string>{"--headless", "1"},
        std::vector<std::string>{"XVC_HOME=" + home.Dir(), "XDG_RUNTIME_DIR=" + runtime.Dir(), "QT_QPA_PLATFORM=offscreen"});
  }
  // The card is ready and the start-up script loaded (half a second after).
  bool Ready() { return host->WaitFor("初始化完成") && host->WaitFor(kServing); }
  // A sipp caller of the flow; `byeAfterMs` 0: it waits for the flow's BYE.
  std::unique_ptr<trellis::test::SippPeer> Caller(int byeAfterMs) const {
    trellis::test::SippOptions o;
    o.scenario = "uac_call.xml";
    o.target = "127.0.0.1:" + std::to_string(sipPort);
    o.service = "95500";
    o.recvTimeoutMs = 20000;
    o.keys = {{"audio", "1"}, {"bye_after_ms", std::to_string(byeAfterMs)}};
    return std::make_unique<trellis::test::SippPeer>(o);
  }
  std::string Output() const { return host->Output(); }
  bool WaitFor(const std::string& text) { return host->WaitFor(text); }

  xvc::test::TempDir home, runtime;
  const int sipPort;
  std::unique_ptr<ChildProcess> host;
};

// callout in its bridging mode on real SIP: the flow of an incoming sipp call dials a second
// trunk out to a sipp called party through the URI template, the caller hears it ring, the two
// are bridged when it answers, and when the called party hangs up the flow hangs up the caller.
TEST(SipEndToEndTest, CallOutBridgesTheCallerToTheCalledParty) {
  trellis::test::SippOptions calledOptions;
  calledOptions.scenario = "uas_answer.xml";
  calledOptions.keys = {{"ring_ms", "1000"}, {"audio", "1"}, {"bye_after_ms", "1500"}};
  trellis::test::SippPeer called(calledOptions);
  CallOutHost host(called.Address(), 28000 + int(getpid() % 200) * 20);
  ASSERT_TRUE(host.Ready()) << host.Output();
  auto caller = host.Caller(0);
  EXPECT_EQ(called.Wait(20), 0) << called.Report() << host.Output();
  EXPECT_EQ(caller->Wait(20), 0) << caller->Report() << host.Output();
  EXPECT_NE(called.Messages().find("INVITE sip:13700137000@"), std::string::npos) << called.Messages();
  EXPECT_NE(called.Messages().find("From: <sip:95500@"), std::string::npos) << called.Messages();
  EXPECT_TRUE(host.WaitFor("行0 流程状态=空闲")) << host.Output();
}

// The caller of a bridged callout hangs up first, so the core ends the outgoing leg itself;
// a second caller's callout on the same trunk must still reach the far end (the trunk was
// left unusable for good when our side ended an outgoing call).
TEST(SipEndToEndTest, CallOutsEndedByTheCallerLeaveTheTrunkForTheNext) {
  trellis::test::SippOptions calledOptions;
  calledOptions.scenario = "uas_answer.xml";
  calledOptions.calls = 2;
  calledOptions.recvTimeoutMs = 20000;
  calledOptions.keys = {{"ring_ms", "300"}, {"audio", "1"}, {"bye_after_ms", "0"}};
  trellis::test::SippPeer called(calledOptions);
  CallOutHost host(called.Address(), 30000 + int(getpid() % 100) * 20);
  ASSERT_TRUE(host.Ready()) << host.Output();
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("caller " + std::to_string(round));
    auto caller = host.Caller(1500);  // hangs up while bridged
    EXPECT_EQ(caller->Wait(20), 0) << caller->Report() << host.Output();
  }
  EXPECT_EQ(called.Wait(20), 0) << "both callouts reached the far end and were ended by us\n"
                                << called.Report() << host.Output();
}

// CTI.ini of a headless host on the SIP driver with one trunk: the SIP port, ten RTP ports
// from `rtpBase`, lines of the test's own for [SIP驱动], and `flowPath` as the start-up script.
std::string OneTrunkSipIni(int sipPort, int rtpBase, const std::string& sipLines, const std::string& flowPath) {
  return "[板卡配置]\n驱动程序=Trellis\n[SIP驱动]\nSIP端口=" + std::to_string(sipPort) + "\n" + sipLines +
         "RTP起始端口=" + std::to_string(rtpBase) + "\nRTP结束端口=" + std::to_string(rtpBase + 19) +
         "\n通道数=1\n[CTI网络配置]\n服务器端口=" + std::to_string(xvc::test::FreeTcpPort()) +
         "\n调试服务UDP端口=" + std::to_string(xvc::test::FreeUdpPort()) +
         "\n调试客户端UDP端口=" + std::to_string(xvc::test::FreeUdpPort()) + "\n[启动文件]\n文件=" + flowPath + "\n";
}

// The headless host of `home`.
ChildProcess HeadlessHost(const xvc::test::TempDir& home, const xvc::test::TempDir& runtime) {
  return ChildProcess(std::string(XVC_BIN_DIR) + "/Brannock", {"--headless", "1"},
                      {"XVC_HOME=" + home.Dir(), "XDG_RUNTIME_DIR=" + runtime.Dir(), "QT_QPA_PLATFORM=offscreen"});
}

// Whether the host came up and took its flow: it serves callers.
bool Serving(ChildProcess& host) { return host.WaitFor("初始化完成") && host.WaitFor(kServing); }

// A softphone whose media must be encrypted: baresip (SRTP required, trusting the host's
// certificate) calls the flow over TLS, hears the first prompt, presses 5, hears the prompt the
// flow plays for that key, and is hung up by the flow. Both directions went as SRTP: baresip
// takes no plain answer, and the key reached the flow only through the driver's decryption.
TEST(SipEndToEndTest, SoftphoneOverTlsWithSrtpIsHeardAndHearsTheFlow) {
  xvc::test::TempDir home, runtime;
  chmod(runtime.Dir().c_str(), 0700);
  const std::string cert = home.File("host.crt"), key = home.File("host.key");
  ASSERT_TRUE(trellis::test::MakeCertificate(cert, key));
  home.Write("voc/first.vox", trellis::test::AlawBytes(trellis::test::Tone(600, 2000)));
  home.Write("voc/second.vox", trellis::test::AlawBytes(trellis::test::Tone(1000, 1500)));
  home.Write("secure.xvc",
             "function voicemain()\r\n"
             "  dim ok, key\r\n"
             "  ok = playvox(\"voc\\first.vox\", 4, 0, 1, out key, 1, \"\")\r\n"
             "  if key = \"5\" then\r\n"
             "    ok = playvox(\"voc\\second.vox\")\r\n"
             "  end if\r\n"
             "  ok = downline()\r\n"
             "end function\r\n");
  const int sipPort = xvc::test::FreeUdpPort(), tlsPort = xvc::test::FreeTcpPort();
  const int rtpBase = 32000 + int(getpid() % 100) * 20;
  home.Write("CTI.ini", OneTrunkSipIni(sipPort, rtpBase,
                                       "TLS端口=" + std::to_string(tlsPort) + "\nTLS证书=" + cert + "\nTLS私钥=" + key +
                                           "\n媒体加密=必须\n",
                                       home.Dir() + "secure.xvc"));
  ChildProcess host = HeadlessHost(home, runtime);
  ASSERT_TRUE(Serving(host)) << host.Output();

  trellis::test::BaresipOptions options;
  const std::string hostUri = "sip:95500@127.0.0.1:" + std::to_string(tlsPort) + ";transport=tls";
  options.account = "<sip:13800138000@127.0.0.1>;regint=0";
  options.caFile = cert;
  options.mediaEncryption = "srtp-mand";
  trellis::test::BaresipPeer phone(options);
  ASSERT_TRUE(phone.Started()) << phone.StartError();
  ASSERT_TRUE(phone.Dial(hostUri).ok) << phone.Report();
  const auto established = phone.WaitEvent("CALL_ESTABLISHED", 10);
  ASSERT_TRUE(established) << phone.Report() << host.Output();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a part of the first prompt
  ASSERT_TRUE(phone.SendDigits("5")) << phone.Report();
  const auto closed = phone.WaitEvent("CALL_CLOSED", 15);
  ASSERT_TRUE(closed) << "the flow hangs up\n" << phone.Report() << host.Output();
  EXPECT_TRUE(host.WaitFor("行0 流程状态=空闲")) << host.Output();

  // baresip's word for the far end's BYE; the BYE reached it over the connection it called on.
  EXPECT_EQ(closed->param, "Connection reset by peer");
  const auto menc = phone.WaitEvent("CALL_MENC", 0);
  ASSERT_TRUE(menc) << phone.Report();
  EXPECT_EQ(menc->param, "0,audio,AES_CM_128_HMAC_SHA1_80") << "the audio went as SRTP";
  const std::vector<int16_t> heard = phone.Heard();
  EXPECT_GT(trellis::test::ToneShare(heard, 600), 0.1) << "the first prompt, decrypted\n" << phone.Report();
  EXPECT_GT(trellis::test::ToneShare(heard, 1000), 0.1) << "the prompt for key 5: the key was decrypted\n"
                                                         << phone.Report();
}

// 20 ms frames whose level is that of speech, not of the silence between words.
size_t SpokenFrames(const std::vector<int16_t>& samples) {
  size_t frames = 0;
  for (size_t at = 0; at + 160 <= samples.size(); at += 160) {
    double sum = 0;
    for (size_t i = at; i < at + 160; ++i) sum += double(samples[i]) * samples[i];
    frames += std::sqrt(sum / 160) > 300;
  }
  return frames;
}

// Any text spoken on a SIP call: the flow says a Chinese sentence through espeak-ng twice and
// hangs up; baresip hears about twice as much speech as the engine makes of the sentence once
// (the same engine, asked by the test), and the second time came from the cache (one file).
TEST(SipEndToEndTest, FlowSpeaksATextToASoftphone) {
  xvc::test::TempDir home, runtime, reference;
  chmod(runtime.Dir().c_str(), 0700);
  const std::string sentence = "您好，欢迎致电，您的余额是三百元。";
  home.Write("speak.xvc", xvc::Utf8ToGbk("function voicemain()\r\n  dim ok\r\n"
                                         "  ok = playtext(\"" + sentence + "\")\r\n"
                                         "  ok = playtext(\"" + sentence + "\")\r\n"
                                         "  ok = downline()\r\nend function\r\n"));
  const int sipPort = xvc::test::FreeUdpPort();
  const int rtpBase = 34000 + int(getpid() % 100) * 20;
  home.Write("CTI.ini", OneTrunkSipIni(sipPort, rtpBase, "", home.Dir() + "speak.xvc"));
  ChildProcess host = HeadlessHost(home, runtime);
  ASSERT_TRUE(Serving(host)) << host.Output();

  trellis::test::BaresipPeer phone;
  ASSERT_TRUE(phone.Started()) << phone.StartError();
  ASSERT_TRUE(phone.Dial("sip:95500@127.0.0.1:" + std::to_string(sipPort)).ok) << phone.Report();
  ASSERT_TRUE(phone.WaitFor("CALL_ESTABLISHED", 10)) << phone.Report() << host.Output();
  ASSERT_TRUE(phone.WaitFor("CALL_CLOSED", 40)) << "the flow hangs up\n" << phone.Report() << host.Output();

  using SynthesizeFn = int32_t (*)(const char*, const char*, int32_t, int32_t, const char*, char*, int32_t);
  auto speak = reinterpret_cast<SynthesizeFn>(xvc::FindExport(xvc::LoadModule("Warbler"), "SpeechSynthesize"));
  ASSERT_NE(speak, nullptr);
  char error[256] = {};
  ASSERT_EQ(speak(sentence.c_str(), "", 0, 100, reference.File("once.wav").c_str(), error, sizeof error), 1) << error;
  const size_t once = SpokenFrames(trellis::test::ReadWavSamples(reference.File("once.wav")));
  const size_t heard = SpokenFrames(phone.Heard());
  ASSERT_GT(once, 25u) << "half a second of speech at least";
  EXPECT_GT(double(heard), 1.7 * double(once)) << heard << " frames heard, " << once << " in the sentence";
  EXPECT_LT(double(heard), 2.3 * double(once)) << heard << " frames heard, " << once << " in the sentence";
  size_t cached = 0;
  for (const auto& entry : std::filesystem::directory_iterator(home.Path("TtsCache")))
    cached += entry.path().extension() == ".wav";
  EXPECT_EQ(cached, 1u) << "the second time came from the cache";
}

// A SIP caller handed to a voice bot: baresip calls a flow whose botlink bridges it to a
// python3-websockets bot that echoes for two seconds, clears what it queued and ends with a
// result the flow prints; baresip hears its own voice come back through the bot.
TEST(SipEndToEndTest, SoftphoneTalksToAVoiceBot) {
  xvc::test::TempDir home, runtime;
  chmod(runtime.Dir().c_str(), 0700);
  const int botPort = xvc::test::FreeTcpPort();
  ChildProcess bot("/usr/bin/python3", {std::string(XVC_SOURCE_DIR) + "/engines/tests/echo_bot.py",
                                        std::to_string(botPort), "talk"}, {});
  ASSERT_TRUE(bot.WaitFor("ready", 10)) << bot.Output();
  home.Write("bot.xvc", xvc::Utf8ToGbk("function voicemain()\r\n  dim r, answer, line\r\n"
                                       "  r = botlink(\"ws://127.0.0.1:" + std::to_string(botPort) +
                                       "/bot\", \"\", out answer, 10)\r\n"
                                       "  line = \"机器人结果\" + answer\r\n  r = msgbox(line)\r\n"
                                       "  r = downline()\r\nend function\r\n"));
  const int sipPort = xvc::test::FreeUdpPort();
  const int rtpBase = 36000 + int(getpid() % 100) * 20;
  home.Write("CTI.ini", OneTrunkSipIni(sipPort, rtpBase, "", home.Dir() + "bot.xvc"));
  ChildProcess host = HeadlessHost(home, runtime);
  ASSERT_TRUE(Serving(host)) << host.Output();
  trellis::test::BaresipPeer phone;
  ASSERT_TRUE(phone.Started()) << phone.StartError();
  ASSERT_TRUE(phone.Dial("sip:95500@127.0.0.1:" + std::to_string(sipPort)).ok) << phone.Report();
  EXPECT_TRUE(bot.WaitFor(R"("caller":)", 10)) << "the start message\n" << bot.Output();
  EXPECT_TRUE(bot.WaitFor("echoed", 15)) << bot.Output();
  EXPECT_TRUE(host.WaitFor("机器人结果done", 15)) << host.Output();
  ASSERT_TRUE(phone.WaitFor("CALL_CLOSED", 15)) << "the flow hangs up\n" << phone.Report();
  const size_t at = bot.Output().find("echoed ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_GE(std::atoi(bot.Output().c_str() + at + 7), 50) << "a second of the caller's 20 ms frames at least";
  EXPECT_GT(trellis::test::ToneShare(phone.Heard(), 440), 0.2) << "baresip heard its own 440 Hz come back\n"
                                                                  << phone.Report();
}

}  // namespace
