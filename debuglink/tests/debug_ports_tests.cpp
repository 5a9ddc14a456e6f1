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
  } cases[] = {
      {"no file", nullptr, 8888, 6666},
      {"no section", "[启动文件]\n文件=/ivr/a.xvc\n", 8888, 6666},
      {"both keys", "[CTI网络配置]\n调试服务UDP端口=18888\n调试客户端UDP端口=16666\n", 18888, 16666},
      {"command port only", "[CTI网络配置]\r\n调试服务UDP端口=9000\r\n", 9000, 6666},
      {"report port only", "[CTI网络配置]\n调试客户端UDP端口=7000\n", 8888, 7000},
      {"empty values keep the defaults", "[CTI网络配置]\n调试服务UDP端口=\n调试客户端UDP端口=\n", 8888, 6666},
      {"keys of another section do not count", "[其他]\n调试服务UDP端口=1\n[CTI网络配置]\n服务器端口=5000\n", 8888, 6666},
  };
  for (const Case& c : cases) {
    xvc::test::TempDir dir;
    std::string path = c.content ? dir.Write("CTI.ini", c.content) : dir.File("CTI.ini");
    DebugPorts ports = ReadDebugPorts(path);
    EXPECT_EQ(ports.commandPort, c.commandPort) << c.name;
    EXPECT_EQ(ports.reportPort, c.reportPort) << c.name;
  }
}

}  // namespace
}  // namespace xvc::debuglink
