// A real SIP call into the headless host: Brannock runs the example call flow on the SIP
// driver, sipp calls it, presses 0 in the menu and is hung up by the flow.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "child_process.h"
#include "free_ports.h"
#include "temp_dir.h"

namespace {

using xvc::test::ChildProcess;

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
  usleep(800 * 1000);  // the start-up script loads half a second after the card is ready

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

}  // namespace
