// The runtime host opens the database pool for the script it loads: `Brannock --headless` in
// its own process, a script that names its connection in getdbconn, and the pool's progress
// lines on the host's output. The connection text carries a password that must never show.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "child_process.h"
#include "free_ports.h"
#include "platform/encoding.h"
#include "test_support.h"

namespace {

using xvc::test::ChildProcess;

const std::string kHost = std::string(XVC_BIN_DIR) + "/Brannock";
const std::string kSecret = "s3cret-word";

class HostPoolTest : public ::testing::Test {
protected:
  void SetUp() override { chmod(runtime.Dir().c_str(), 0700); }
  void Start(const std::string& connection, int pool) {
    const std::string script = home.Write(
        "flows/main.xvc", xvc::Utf8ToGbk("function voicemain()\r\n  dim ok\r\n  ok = getdbconn(\"" + connection +
                                         "\")\r\nend function\r\n"));
    home.Write("CTI.ini", "[板卡配置]\n驱动程序=SimExchange\n[模拟交换机]\n外线数=3\n内线数=1\n控制端口=0\n"
                          "[数据库连接池配置]\n连接个数=" + std::to_string(pool) +
                              "\n[CTI网络配置]\n服务器端口=" + std::to_string(xvc::test::FreeTcpPort()) +
                              "\n调试服务UDP端口=" + std::to_string(xvc::test::FreeUdpPort()) +
                              "\n调试客户端UDP端口=" + std::to_string(xvc::test::FreeUdpPort()) +
                              "\n[启动文件]\n文件=" + script + "\n");
    host = std::make_unique<ChildProcess>(
        kHost, std::vector<std::string>{"--headless", "1"},
        std::vector<std::string>{"XVC_HOME=" + home.Dir(), "XDG_RUNTIME_DIR=" + runtime.Dir(),
                                 "QT_QPA_PLATFORM=offscreen"});
  }

  xvc::test::TempDir home, runtime;
  std::unique_ptr<ChildProcess> host;
};

TEST_F(HostPoolTest, LoadingAScriptOpensOnePoolIndexPerConfiguredConnection) {
  Start("DRIVER=SQLite3;Database=" + home.Path("ivr.db") + ";PWD=" + kSecret + ";", 2);
  ASSERT_TRUE(host->WaitFor("连接IVR数据库索引:0成功")) << host->Output();
  ASSERT_TRUE(host->WaitFor("连接IVR数据库索引:1成功")) << host->Output();
  EXPECT_EQ(host->Output().find("索引:2"), std::string::npos) << "two pool indexes only";
  EXPECT_EQ(host->Output().find(kSecret), std::string::npos);
}

TEST_F(HostPoolTest, AMissingPoolSizeStillGivesOneIndexAndFailuresAreReported) {
  Start("DRIVER=NoSuchDriver;PWD=" + kSecret + ";", 0);
  ASSERT_TRUE(host->WaitFor("连接IVR数据库索引:0失败")) << host->Output();
  EXPECT_EQ(host->Output().find("索引:1"), std::string::npos);
  EXPECT_EQ(host->Output().find(kSecret), std::string::npos);
}

}  // namespace
