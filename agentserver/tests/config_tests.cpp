// The settings in CTI.ini and the rule they give for who may become the client.
#include "agentserver/agent_config.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <ostream>
#include <string>

#include "temp_dir.h"

namespace xvc::agentserver {
namespace {

uint32_t Ipv4(const char* text) {
  in_addr parsed{};
  EXPECT_EQ(inet_pton(AF_INET, text, &parsed), 1) << text;
  return ntohl(parsed.s_addr);
}

// Rows fill this by position, so a row that sets listenAddress must spell out sendLimitBytes
// before it.
struct ConfigRow {
  const char* name;
  const char* file;  // nullptr: no file at all
  int port;
  const char* queueAddress;
  // 4194304 bytes, the limit expected when the file gives none.
  size_t sendLimitBytes = 4096 * 1024;
  const char* listenAddress = "";
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the row's namespace;
// without it a failure would show the row as raw bytes.
void PrintTo(const ConfigRow& row, std::ostream* out) { *out << row.name; }

class ConfigFile : public ::testing::TestWithParam<ConfigRow> {};

// Every row checks all four settings, so a key that disturbs another setting shows up too.
TEST_P(ConfigFile, GivesPortAndQueueAddress) {
  const ConfigRow& row = GetParam();
  xvc::test::TempDir dir;
  if (row.file != nullptr) dir.Write("CTI.ini", row.file);
  const AgentNetConfig config = ReadAgentNetConfig(dir.File("CTI.ini"));
  EXPECT_EQ(config.port, row.port);
  EXPECT_EQ(config.queueAddress, row.queueAddress);
  EXPECT_EQ(config.sendLimitBytes, row.sendLimitBytes);
  EXPECT_EQ(config.listenAddress, row.listenAddress);
}

// BothKeys has CRLF line ends and expects an address without a trailing carriage return. SendLimit
// turns 64 KB into 65536 bytes, while 0 and -5 both give the 4194304 default rather than no limit.
INSTANTIATE_TEST_SUITE_P(
    Files, ConfigFile,
    ::testing::Values(
        ConfigRow{"NoFile", nullptr, 0, ""},
        ConfigRow{"BothKeys", "[CTI网络配置]\r\n服务器端口=7001\r\n排队服务器IP=192.168.1.20\r\n", 7001,
                  "192.168.1.20"},
        ConfigRow{"EmptyPort", "[CTI网络配置]\n服务器端口=\n", 0, ""},
        ConfigRow{"PortWithTrailingText", "[CTI网络配置]\n服务器端口=7002abc\n", 7002, ""},
        ConfigRow{"OtherSection", "[板卡配置]\n服务器端口=7003\n", 0, ""},
        ConfigRow{"SendLimit", "[CTI网络配置]\n发送队列上限KB=64\n", 0, "", 64 * 1024},
        ConfigRow{"ZeroSendLimitKeepsTheBound", "[CTI网络配置]\n发送队列上限KB=0\n", 0, ""},
        ConfigRow{"NegativeSendLimitKeepsTheBound", "[CTI网络配置]\n发送队列上限KB=-5\n", 0, ""},
        ConfigRow{"ListenAddress", "[CTI网络配置]\n服务器地址=10.0.0.7\n", 0, "", 4096 * 1024, "10.0.0.7"}),
    [](const auto& info) { return std::string(info.param.name); });

struct PeerRow {
  const char* name;
  const char* queueAddress;
  const char* peer;  // nullptr: the address could not be read
  bool admitted;
};

void PrintTo(const PeerRow& row, std::ostream* out) { *out << row.name; }

class PeerRule : public ::testing::TestWithParam<PeerRow> {};

TEST_P(PeerRule, AdmitsOnlyTheConfiguredQueue) {
  const PeerRow& row = GetParam();
  AgentNetConfig config;
  config.queueAddress = row.queueAddress;
  // The explicit optional is needed because a plain uint32_t and std::nullopt have no common type
  // for the conditional.
  const std::optional<uint32_t> peer =
      row.peer ? std::optional<uint32_t>(Ipv4(row.peer)) : std::nullopt;
  EXPECT_EQ(AdmitsPeer(config, peer), row.admitted);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, PeerRule,
    ::testing::Values(PeerRow{"NoRuleAdmitsAnyone", "", "10.1.2.3", true},
                      PeerRow{"NoRuleAdmitsAnUnknownPeer", "", nullptr, true},
                      PeerRow{"ConfiguredPeer", "127.0.0.2", "127.0.0.2", true},
                      PeerRow{"OtherPeer", "127.0.0.2", "127.0.0.1", false},
                      PeerRow{"UnknownPeer", "127.0.0.2", nullptr, false},
                      PeerRow{"NotAnAddressAdmitsNobody", "queue.local", "127.0.0.1", false},
                      PeerRow{"PartialAddressAdmitsNobody", "127.0.0", "127.0.0.0", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct ListenRow {
  const char* name;
  const char* queueAddress;
  const char* listenAddress;
  const char* listensOn;  // nullptr: no address, the server does not start
};

void PrintTo(const ListenRow& row, std::ostream* out) { *out << row.name; }

class ListenRule : public ::testing::TestWithParam<ListenRow> {};

TEST_P(ListenRule, GivesTheAddressToListenOn) {
  const ListenRow& row = GetParam();
  AgentNetConfig config;
  config.queueAddress = row.queueAddress;
  config.listenAddress = row.listenAddress;
  const std::optional<uint32_t> address = ListenAddress(config);
  if (row.listensOn == nullptr) {
    EXPECT_FALSE(address);
  } else {
    ASSERT_TRUE(address);
    EXPECT_EQ(DottedAddress(address), row.listensOn);
  }
}

// The queue address decides first: when it is empty the result is loopback, and even "ivr-host"
// does no harm. Once it is set, an empty listen address means all interfaces, but an unreadable
// one gives no address instead of falling back to them.
INSTANTIATE_TEST_SUITE_P(
    Addresses, ListenRule,
    ::testing::Values(ListenRow{"NoQueueListensOnLoopback", "", "", "127.0.0.1"},
                      ListenRow{"NoQueueIgnoresTheListenAddress", "", "192.168.1.5", "127.0.0.1"},
                      ListenRow{"NoQueueIgnoresAnUnreadableListenAddress", "", "ivr-host", "127.0.0.1"},
                      ListenRow{"QueueListensEverywhereByDefault", "192.168.1.20", "", "0.0.0.0"},
                      ListenRow{"QueueWithAListenAddress", "192.168.1.20", "192.168.1.5", "192.168.1.5"},
                      ListenRow{"QueueWithAnUnreadableListenAddress", "192.168.1.20", "ivr-host", nullptr},
                      ListenRow{"QueueWithAPartialListenAddress", "192.168.1.20", "192.168", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The argument is in host byte order, 0xC0A80A07 here; swapped bytes would print as 7.10.168.192.
TEST(DottedAddress, WritesTheLogForm) {
  EXPECT_EQ(DottedAddress(Ipv4("192.168.10.7")), "192.168.10.7");
  EXPECT_EQ(DottedAddress(std::nullopt), "0.0.0.0");
}

}  // namespace
}  // namespace xvc::agentserver
