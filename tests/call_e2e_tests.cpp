// A whole call without a display: the host runs a call flow headless with the sound-card
// driver on its timed null device, and the virtual telephone calls in, presses keys and waits
// while the script plays, reads the keys back, records two seconds and hangs up.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "child_process.h"
#include "line_client.h"
#include "platform/encoding.h"
#include "test_support.h"

namespace {

using xvc::test::ChildProcess;

const char* kFlow =
    "function voicemain()\r\n"
    "  dim key, ok\r\n"
    "  ok = playvox(\"SysVox\\duo.vox\")\r\n"
    "  ok = playvox(\"SysVox\\1.vox\", 3, 1, 1, out key, 10, \"#\")\r\n"
    "  ok = playtts(key, 0)\r\n"
    "  ok = recordvox(\"rec\\call.vox\", 0, \"\", 2)\r\n"
    "  ok = downline()\r\n"
    "end function\r\n"
    "function downmain()\r\n"
    "  dim ok\r\n"
    "  ok = copyfile(\"downmain.ran\", \"SysVox\\duo.vox\")\r\n"  // target, then source
    "end function\r\n";

TEST(CallEndToEndTest, PromptKeysReadOutRecordingAndHangUp) {
  xvc::test::TempDir home, runtime;
  chmod(runtime.Dir().c_str(), 0700);
  std::filesystem::copy(std::string(XVC_SOURCE_DIR) + "/examples/SysVox", home.Dir() + "SysVox");
  const std::string script = home.Write("flow.xvc", xvc::Utf8ToGbk(kFlow));
  const int phonePort = xvc::test::FreeUdpPort();
  home.Write("CTI.ini", "[板卡配置]\n驱动程序=Gavotte\n[声卡驱动]\n虚拟电话UDP端口=" +
                            std::to_string(phonePort) + "\n使用空设备=1\n[CTI网络配置]\n服务器端口=" +
                            std::to_string(xvc::test::FreeTcpPort()) + "\n调试服务UDP端口=" +
                            std::to_string(xvc::test::FreeUdpPort()) + "\n调试客户端UDP端口=" +
                            std::to_string(xvc::test::FreeUdpPort()) + "\n[启动文件]\n文件=" + script + "\n");
  const std::vector<std::string> env = {"XVC_HOME=" + home.Dir(), "XDG_RUNTIME_DIR=" + runtime.Dir(),
                                        "QT_QPA_PLATFORM=offscreen"};
  ChildProcess host(std::string(XVC_BIN_DIR) + "/Brannock", {"--headless", "1"}, env);
  ASSERT_TRUE(host.WaitFor("初始化完成")) << host.Output();
  // The start-up script loads half a second after the card is ready; calls are refused before.
  ASSERT_TRUE(host.WaitFor("主机状态: 服务中")) << host.Output();

  home.Write("call.txt", "call 95500 8101\nwait 2\nkeys 12#\nwait 9\n");
  ChildProcess phone(std::string(XVC_BIN_DIR) + "/Wicket",
                     {"--port", std::to_string(phonePort), "--script", home.File("call.txt")}, env);
  EXPECT_EQ(phone.Wait(30), 0) << phone.Output() << host.Output();
  EXPECT_NE(phone.Output().find("通话结束"), std::string::npos) << phone.Output();
  EXPECT_TRUE(host.WaitFor("行0 流程状态=空闲")) << host.Output();

  // Two seconds of 8 kHz A-law, give or take one recorder buffer. The driver writes it on its
  // disk worker once the recording has ended, a moment after the flow went on.
  const std::string recording = home.File("rec/call.vox");
  auto bytes = [&] {
    std::error_code missing;
    const auto size = std::filesystem::file_size(recording, missing);
    return missing ? 0 : size;
  };
  for (int i = 0; i < 250 && bytes() < 16000u - 4096u; ++i) usleep(20000);
  ASSERT_TRUE(std::filesystem::exists(recording)) << host.Output();
  EXPECT_GE(bytes(), 16000u - 4096u);
  EXPECT_LE(bytes(), 16000u + 4096u);
  for (int i = 0; i < 100 && !std::filesystem::exists(home.File("downmain.ran")); ++i) usleep(20000);
  EXPECT_TRUE(std::filesystem::exists(home.File("downmain.ran"))) << "the down flow ran";
}

}  // namespace
