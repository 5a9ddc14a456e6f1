// The runtime host opens the database pool for the script it loads: `Brannock --headless` in
// its own process, a script that names its connection in getdbconn, and the pool's progress
// lines on the host's output. The connection text carries a password that must never show.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "child_process.h"
#include "free_ports.h"
#include "line_client.h"
#include "own_postgres.h"
#include "platform/encoding.h"
#include "test_support.h"

namespace {

using xvc::test::ChildProcess;

const std::string kHost = std::string(XVC_BIN_DIR) + "/Brannock";
const std::string kSecret = "s3cret-word";

// CTI.ini of a host on the simulated exchange with a pool of one index, on ports of its own.
void WriteHostIni(xvc::test::TempDir& home, int trunks, int control, const std::string& script) {
  home.Write("CTI.ini", "[板卡配置]\n驱动程序=SimExchange\n[模拟交换机]\n外线数=" + std::to_string(trunks) +
                            "\n内线数=1\n控制端口=" + std::to_string(control) + "\n[数据库连接池配置]\n连接个数=1\n"
                            "[CTI网络配置]\n服务器端口=" + std::to_string(xvc::test::FreeTcpPort()) +
                            "\n调试服务UDP端口=" + std::to_string(xvc::test::FreeUdpPort()) +
                            "\n调试客户端UDP端口=" + std::to_string(xvc::test::FreeUdpPort()) +
                            "\n[启动文件]\n文件=" + script + "\n");
}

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

// The end-of-call flow records the call through putsqlcommand: it waits for the SQL call over
// the next passes instead of being cut off, and the row is in the table after the call.
TEST(HostPoolFaultTest, DownmainWaitsForItsSqlCall) {
  xvc::test::TempDir home, runtime;
  chmod(runtime.Dir().c_str(), 0700);
  const std::string db = home.Path("calls.db");
  ASSERT_EQ(std::system(("sqlite3 " + db + " 'create table calls (line text)'").c_str()), 0);
  const std::string script = home.Write(
      "flows/main.xvc",
      xvc::Utf8ToGbk("function voicemain()\r\n  dim ok, shown\r\n  if shown = 0 then\r\n    shown = 1\r\n"
                     "    ok = msgbox(\"通话开始\")\r\n  end if\r\nend function\r\n"
                     "function downmain()\r\n  dim c, r, ok\r\n"
                     "  c = getdbconn(\"DRIVER=SQLite3;Database=" + db + ";\")\r\n"
                     "  r = putsqlcommand(\"insert into calls values ('ended')\")\r\n"
                     "  if r = 1 then\r\n    ok = msgbox(\"记录成功\")\r\n  else\r\n"
                     "    ok = msgbox(\"记录失败\")\r\n  end if\r\nend function\r\n"));
  const int control = xvc::test::FreeTcpPort();
  WriteHostIni(home, 1, control, script);
  ChildProcess host(kHost, {"--headless", "1"},
                    {"XVC_HOME=" + home.Dir(), "XDG_RUNTIME_DIR=" + runtime.Dir(), "QT_QPA_PLATFORM=offscreen"});
  ASSERT_TRUE(host.WaitFor("连接IVR数据库索引:0成功")) << host.Output();
  xvc::test::LineClient exchange(control);
  ASSERT_EQ(exchange.Ask("call 0 13800000000 301"), "ok");
  ASSERT_TRUE(host.WaitFor("通话开始")) << host.Output();
  ASSERT_EQ(exchange.Ask("hangup 0"), "ok");
  EXPECT_TRUE(host.WaitFor("记录成功")) << host.Output();
  EXPECT_TRUE(host.WaitFor("行0 流程状态=空闲")) << host.Output();
  FILE* rows = popen(("sqlite3 " + db + " 'select line from calls'").c_str(), "r");
  ASSERT_NE(rows, nullptr);
  char text[64] = {};
  const size_t got = fread(text, 1, sizeof text - 1, rows);
  pclose(rows);
  EXPECT_EQ(std::string(text, got), "ended\n");
}

// The database server is down when the host loads its script: calls are answered and their
// flows run on (their SQL calls failing at once), the pool keeps trying in the background,
// and once the server is back a call's SQL succeeds.
TEST(HostPoolFaultTest, DatabaseDownAtLoadDelaysNoCall) {
  xvc::test::TempDir home, runtime;
  chmod(runtime.Dir().c_str(), 0700);
  xvc::test::OwnPostgres server;
  ASSERT_TRUE(server.Started());
  const std::string psql = server.State("bin") + "/psql -h 127.0.0.1 -p " + server.State("port") + " -U xvc -d ivrtest -tAc ";
  ASSERT_EQ(std::system((psql + "'create table visit (line integer)' >/dev/null").c_str()), 0);
  ASSERT_TRUE(server.Run("pause"));

  const std::string script = home.Write(
      "flows/main.xvc",
      xvc::Utf8ToGbk("function voicemain()\r\n  dim shown, c, r, ok, line, caller, sql\r\n"
                     "  if shown = 0 then\r\n    shown = 1\r\n"
                     "    c = getdbconn(\"" + server.State("conn") + "\")\r\n"
                     "    ok = getalltel(out caller, out line)\r\n"
                     "    sql = \"insert into visit values (\" + line + \")\"\r\n"
                     "    r = putsqlcommand(sql)\r\n"
                     "    if r = 1 then\r\n      ok = msgbox(\"记录成功\")\r\n"
                     "    else\r\n      ok = msgbox(\"记录失败\")\r\n    end if\r\n"
                     "  end if\r\nend function\r\n"));
  const int control = xvc::test::FreeTcpPort();
  WriteHostIni(home, 3, control, script);
  ChildProcess host(kHost, {"--headless", "1"},
                    {"XVC_HOME=" + home.Dir(), "XDG_RUNTIME_DIR=" + runtime.Dir(), "QT_QPA_PLATFORM=offscreen"});
  ASSERT_TRUE(host.WaitFor("连接IVR数据库索引:0失败")) << host.Output();
  xvc::test::LineClient exchange(control);
  ASSERT_TRUE(exchange.Connected());
  ASSERT_EQ(exchange.Ask("call 0 13800000000 301"), "ok");
  EXPECT_TRUE(host.WaitFor("行0 流程状态=接通状态", 3)) << host.Output();
  EXPECT_TRUE(host.WaitFor("记录失败", 3)) << "the flow ran on past its SQL call\n" << host.Output();

  ASSERT_TRUE(server.Run("resume"));
  ASSERT_TRUE(host.WaitFor("连接IVR数据库索引:0成功", 20)) << host.Output();
  ASSERT_EQ(exchange.Ask("call 1 13800000001 302"), "ok");
  EXPECT_TRUE(host.WaitFor("记录成功")) << host.Output();
  EXPECT_EQ(host.Count("记录成功"), 1u);
  FILE* rows = popen((psql + "'select line from visit'").c_str(), "r");
  ASSERT_NE(rows, nullptr);
  char text[64] = {};
  const size_t got = fread(text, 1, sizeof text - 1, rows);
  pclose(rows);
  EXPECT_EQ(std::string(text, got), "302\n");
}

}  // namespace
