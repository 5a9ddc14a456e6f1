/*
 * Runs ReadDebugPorts on small profile files, one per table row, and PeerAddressFor on fixed
 * addresses.
 */
#include "debuglink/debug_ports.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace xvc::debuglink {
namespace {

TEST(DebugLinkPorts, ReadFromTheProfileWithTheDefaults) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file at all
    int commandPort;
    int reportPort;
    // Rows that leave out the last two fields expect loopback for both ends, so only the rows
    // about addresses spell them out.
    const char* commandAddress = "127.0.0.1";
    const char* reportAddress = "127.0.0.1";
  } cases[] = {
      {"no file", nullptr, 8888, 6666},
      {"no section", "[启动文件]\n文件=/ivr/a.xvc\n", 8888, 6666},
      {"both keys", "[CTI网络配置]\n调试服务UDP端口=18888\n调试客户端UDP端口=16666\n", 18888, 16666},
      {"command port only", "[CTI网络配置]\r\n调试服务UDP端口=9000\r\n", 9000, 6666},
      {"report port only", "[CTI网络配置]\n调试客户端UDP端口=7000\n", 8888, 7000},
      {"empty values keep the defaults", "[CTI网络配置]\n调试服务UDP端口=\n调试客户端UDP端口=\n", 8888, 6666},
      {"keys of another section do not count", "[其他]\n调试服务UDP端口=1\n[CTI网络配置]\n服务器端口=5000\n", 8888, 6666},
      {"both addresses", "[CTI网络配置]\n调试服务地址=127.0.0.2\n调试客户端地址=0.0.0.0\n", 8888, 6666,
       "127.0.0.2", "0.0.0.0"},
      {"empty addresses keep loopback", "[CTI网络配置]\n调试服务地址=\n调试客户端地址= \n", 8888, 6666},
      {"an address that is not one is kept, to fail where it is bound",
       "[CTI网络配置]\n调试服务地址=debug-host\n", 8888, 6666, "debug-host"},
  };
  for (const Case& c : cases) {
    xvc::test::TempDir dir;
    // With a null content nothing is written and only the path is formed, so the read meets a
    // missing file.
    std::string path = c.content ? dir.Write("CTI.ini", c.content) : dir.File("CTI.ini");
    DebugPorts ports = ReadDebugPorts(path);
    // EXPECT lets the remaining fields and rows run after a mismatch, and the row's name tells
    // which profile text failed.
    EXPECT_EQ(ports.commandPort, c.commandPort) << c.name;
    EXPECT_EQ(ports.reportPort, c.reportPort) << c.name;
    EXPECT_EQ(ports.commandAddress, c.commandAddress) << c.name;
    EXPECT_EQ(ports.reportAddress, c.reportAddress) << c.name;
  }
}

TEST(DebugLinkPorts, AnEndOnEveryAddressIsReachedOnLoopback) {
  EXPECT_EQ(PeerAddressFor("0.0.0.0"), "127.0.0.1");
  EXPECT_EQ(PeerAddressFor("127.0.0.2"), "127.0.0.2");
  EXPECT_EQ(PeerAddressFor("192.168.1.5"), "192.168.1.5");
}

}  // namespace
}  // namespace xvc::debuglink
