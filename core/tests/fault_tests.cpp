// Faults that reach the core from outside it: a card driver whose entry points throw. No
// exception may cross the core's exports, which are plain C calls from the host and the
// script engine: each ends as the export's failure result and a line in the debug list
// window (standard output without a window), and the flow goes on.
#include <gtest/gtest.h>

#include <cstring>

#include "core/core_state.h"
#include "core/halyard.h"
#include "free_ports.h"
#include "platform/encoding.h"
#include "runtime_fixture.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace {

using xvc::test::Describe;
using xvc::test::ScriptRun;

// The core started on the throwing card (only the first start of a process reads CTI.ini).
class CoreFaultTest : public ::testing::Test {
protected:
  void SetUp() override {
    home.Write("CTI.ini", "[板卡配置]\n驱动程序=ThrowingCard\n[CTI网络配置]\n服务器端口=" +
                              std::to_string(xvc::test::FreeTcpPort()) + "\n");
    int32_t ft, tc, fu, uc, ff, fc;
    ASSERT_TRUE(InitHalyard(&ft, &tc, &fu, &uc, &ff, &fc));
  }
  xvc::test::TempDir home;
  xvc::test::ScopedEnv env{"XVC_HOME", home.Dir().c_str()};
};

TEST_F(CoreFaultTest, ExceptionsFromTheCardEndAtTheCoreExports) {
  ASSERT_EQ(halyard::TheCore().trunkCount, 2);

  testing::internal::CaptureStdout();
  TrunkBeginRun(0);
  EXPECT_EQ(IsTrunkConn(0), 0) << "the fault's result: not in a call";
  ScriptRun run(
      "function voicemain()\r\n  dim r, h, done\r\n  r = playvox(\"a.vox\", 1)\r\n  h = downline()\r\n"
      "  done = 1\r\nend function\r\n");
  for (int i = 0; i < 20 && Describe(run.Var(0, "done")) != "i1"; ++i) run.system.RunTrunk(0);
  const std::string said = testing::internal::GetCapturedStdout();
  EXPECT_EQ(Describe(run.Var(0, "done")), "i1") << "the flow went on past the failed functions";
  EXPECT_EQ(Describe(run.Var(0, "r")), "i0");
  EXPECT_NE(said.find("IsTrunkConn 出错: card fault"), std::string::npos) << said;
  EXPECT_NE(said.find("playvox 出错: card fault"), std::string::npos) << said;
  EXPECT_NE(said.find("downline 出错: ?"), std::string::npos) << said;
}

// The statistics of a core whose driver's counters fail: what the buffer held before (a
// reused buffer, or one never written) must not come back as counters.
TEST_F(CoreFaultTest, StatisticsThatCannotBeReadComeBackEmpty) {
  char stats[256];
  const char leftover[] = "sql_calls 424242\npool_connections_open 7\n";
  std::memcpy(stats, leftover, sizeof leftover);
  testing::internal::CaptureStdout();
  const int32_t length = HalyardStats(stats, int32_t(sizeof stats));
  const std::string said = testing::internal::GetCapturedStdout();
  EXPECT_EQ(length, 0);
  EXPECT_STREQ(stats, "");
  EXPECT_NE(said.find("HalyardStats 出错: counters lost"), std::string::npos) << said;
}

}  // namespace
