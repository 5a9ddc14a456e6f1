#pragma once
// The SIP driver loaded by name, as the core loads it, on a SIP port and an RTP range of the
// test's own, with CTI.ini in a temporary application directory: what every driver test starts
// from. A test plays the host: it reads information codes and sends commands.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "card_driver_module.h"
#include "drivers/sip/tests/sip_peers.h"
#include "platform/module_loader.h"
#include "platform/profile.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace trellis::test {

// The lines the driver has handed to the debug list window so far (the test program stands
// in for the host's window; see trellis_login_tests.cpp). They arrive in InitLink.
std::vector<std::string> OperatorLinesSeen();

// Polls `condition` every 10 ms for at most `seconds`; its last value.
inline bool Eventually(const std::function<bool()>& condition, int seconds = 10) {
  for (int i = 0; i < seconds * 100; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

inline const xvc::test::CardDriver& TheDriver() {
  static const xvc::test::CardDriver driver = xvc::test::LoadCardDriver("Trellis");
  return driver;
}

class DriverFixture : public ::testing::Test {
public:
  void SetUp() override {
    ASSERT_TRUE(d.Complete()) << "Trellis or one of its exports was not found";
    m_sipPort = xvc::test::FreeUdpPort();
    Setting("SIP端口", std::to_string(m_sipPort));
    const int base = FreeRtpBlock();
    Setting("RTP起始端口", std::to_string(base));
    Setting("RTP结束端口", std::to_string(base + 39));
    Setting("通道数", "2");
    Setting("应答延时毫秒", "100");
  }
  void TearDown() override {
    if (d.Complete()) d.CloseCard();
  }
  void Setting(const std::string& key, const std::string& value) {
    ASSERT_TRUE(xvc::WriteProfileString(m_home.File("CTI.ini"), "SIP驱动", key, value));
  }
  // Extension 8001 with the password s3cret, as the phones of the tests log in.
  void OneExtension() {
    Setting("内线数", "1");
    Setting("内线1用户名", "8001");
    Setting("内线1密码", "s3cret");
  }
  void Start(int32_t expectTrunks = 2, int32_t flags = card::kInitStandard) {
    int32_t g[6] = {-1, -1, -1, -1, -1, -1};
    ASSERT_EQ(d.InitCard(flags, &g[0], &g[1], &g[2], &g[3], &g[4], &g[5]), 1);
    ASSERT_EQ(g[1], expectTrunks);
  }
  std::string Target() const { return "127.0.0.1:" + std::to_string(m_sipPort); }

  int32_t Info(int channel, int32_t code, std::string* text = nullptr) const {
    char buffer[64] = {};
    const int32_t r = d.GetChnInfo(channel, card::kChannelClass, code, buffer);
    if (text) *text = buffer;
    return r;
  }
  bool Act(int channel, int32_t code, const void* data = nullptr) const {
    return d.ActChn(channel, card::kChannelClass, code, const_cast<void*>(data)) != 0;
  }
  // The driver's counts (TrellisStats) by name.
  std::map<std::string, uint64_t> Stats() const {
    using StatsFn = int32_t (*)(char*, int32_t);
    auto stats = reinterpret_cast<StatsFn>(xvc::FindExport(xvc::LoadModule("Trellis"), "TrellisStats"));
    std::map<std::string, uint64_t> values;
    if (!stats) return values;
    char text[4096] = {};
    stats(text, sizeof text);
    std::istringstream lines(text);
    std::string name;
    uint64_t value = 0;
    while (lines >> name >> value) values[name] = value;
    return values;
  }

  // The first of 40 ports (one even port per channel) that are all free right now, below the
  // kernel's ephemeral ports (32768 on), from which other tests take the free ports they pick.
  // Tests run side by side in processes of their own: each starts looking at a place of its
  // own, and moves on past a block that another test (or a host of an end-to-end test) holds,
  // so that no two drivers are given the same range.
  static int FreeRtpBlock() {
    constexpr int kFirst = 20000, kBlocks = 300, kSize = 40;
    const int start = int(getpid() % kBlocks);
    for (int i = 0; i < kBlocks; ++i) {
      const int base = kFirst + ((start + i) % kBlocks) * kSize;
      bool free = true;
      for (int port = base; port < base + kSize && free; ++port) free = !UdpPortTaken(port);
      if (free) return base;
    }
    return kFirst + start * kSize;  // all held: the driver skips the ports in use
  }

  const xvc::test::CardDriver& d = TheDriver();
  xvc::test::TempDir m_home;
  xvc::test::ScopedEnv m_homeEnv{"XVC_HOME", m_home.Dir().c_str()};
  int m_sipPort = 0;
};

}  // namespace trellis::test
