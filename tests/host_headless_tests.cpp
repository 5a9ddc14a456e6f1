// The runtime host as a server runs it: `Brannock --headless` in its own process, with the
// simulated exchange as its card, calls placed through the exchange's control socket and the
// host followed through its output.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "line_client.h"
#include "platform/encoding.h"
#include "test_support.h"

namespace {

using xvc::test::ChildProcess;
using xvc::test::LineClient;

const std::string kHost = std::string(XVC_BIN_DIR) + "/Brannock";
// The line of a host whose flow is loaded: from then on the card takes calls.
const std::string kServing = "主机状态: 服务中";

// Shows when a call's script starts and when its end-of-call flow runs (a message box writes
// to standard error in a process without a window).
const char* kFlow =
    "dim calls\r\n"
    "function voicemain()\r\n"
    "  dim shown, ok\r\n"
    "  if shown = 0 then\r\n"
    "    shown = 1\r\n"
    "    calls = calls + 1\r\n"
    "    ok = msgbox(\"通话开始\")\r\n"
    "  end if\r\n"
    "end function\r\n"
    "function downmain()\r\n"
    "  dim ok\r\n"
    "  shown = 0\r\n"
    "  ok = msgbox(\"通话结束\")\r\n"
    "end function\r\n";

class HostTest : public ::testing::Test {
protected:
  void SetUp() override {
    chmod(runtime.Dir().c_str(), 0700);
    script = home.Write("flows/main.xvc", xvc::Utf8ToGbk(kFlow));
  }
  // CTI.ini with the simulated exchange and ports of this test's own.
  void WriteIni(int trunks, const std::string& startup, int firstChannel = 0) {
    home.Write("CTI.ini",
               "[板卡配置]\n驱动程序=SimExchange\n"
               "[模拟交换机]\n外线数=" + std::to_string(trunks) + "\n内线数=1\n首通道号=" +
                   std::to_string(firstChannel) + "\n控制端口=" +
                   std::to_string(controlPort) + "\n"
               "[CTI网络配置]\n服务器端口=" + std::to_string(agentPort) +
                   "\n调试服务UDP端口=" + std::to_string(xvc::test::FreeUdpPort()) +
                   "\n调试客户端UDP端口=" + std::to_string(xvc::test::FreeUdpPort()) + "\n"
               "[启动文件]\n文件=" + startup + "\n");
  }
  std::unique_ptr<ChildProcess> StartHost(std::vector<std::string> args) {
    args.insert(args.begin(), "--headless");
    return std::make_unique<ChildProcess>(
        kHost, args,
        std::vector<std::string>{"XVC_HOME=" + home.Dir(), "XDG_RUNTIME_DIR=" + runtime.Dir(),
                                 "QT_QPA_PLATFORM=offscreen"});
  }

  // A host on `trunks` trunks of the simulated exchange, every one of them idle.
  void StartIdleHost(int trunks, std::unique_ptr<ChildProcess>& host) {
    WriteIni(trunks, script);
    host = StartHost({"1"});
    ASSERT_TRUE(host->WaitFor("初始化完成")) << host->Output();
    ASSERT_TRUE(host->WaitFor("行" + std::to_string(trunks - 1) + " 流程状态=空闲")) << host->Output();
    ASSERT_TRUE(host->WaitFor(kServing)) << host->Output();
  }

  xvc::test::TempDir home, runtime;
  const int controlPort = xvc::test::FreeTcpPort();
  const int agentPort = xvc::test::FreeTcpPort();
  std::string script;
};

// What a queue client receives within `ms` milliseconds.
std::string ReceiveFor(int fd, int ms) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, size_t(n));
  }
  return got;
}

// The type-8 frame ("the caller is gone") for a trunk, as the queue receives it.
std::string DownUserFrame(int trunk) {
  std::string frame = "KJ*&(\x08";
  frame += std::string("\x04\0\0\0", 4);
  for (int i = 0; i < 4; ++i) frame += char(uint32_t(trunk) >> (8 * i));
  return frame;
}

long ResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

TEST_F(HostTest, RunsSeveralCallsToTheirEnd) {
  WriteIni(3, "  " + script + "  ");
  auto host = StartHost({"1"});
  ASSERT_TRUE(host->WaitFor("初始化完成")) << host->Output();
  ASSERT_TRUE(host->WaitFor("行2 流程状态=空闲")) << host->Output();
  LineClient exchange(controlPort);
  ASSERT_TRUE(exchange.Connected());
  // The script loads half a second after the card is ready; the card takes calls from then on.
  ASSERT_TRUE(host->WaitFor(kServing)) << host->Output();
  for (int t = 0; t < 3; ++t)
    EXPECT_EQ(exchange.Ask("call " + std::to_string(t) + " 1380000000" + std::to_string(t) + " 95500"), "ok");
  for (int t = 0; t < 3; ++t) {
    const std::string row = "行" + std::to_string(t) + " ";
    EXPECT_TRUE(host->WaitFor(row + "流程状态=接通状态")) << host->Output();
    EXPECT_TRUE(host->WaitFor(row + "主叫号码=1380000000" + std::to_string(t))) << host->Output();
    EXPECT_TRUE(host->WaitFor(row + "被叫号码=95500")) << host->Output();
    EXPECT_TRUE(host->WaitFor(row + "时长=00:00:00")) << host->Output();
  }
  ASSERT_TRUE(host->WaitFor("通话开始"));
  EXPECT_TRUE(host->WaitFor("时长=00:00:01")) << "talk time grows while the call lasts";
  for (int t = 0; t < 3; ++t) EXPECT_EQ(exchange.Ask("hangup " + std::to_string(t)), "ok");
  for (int t = 0; t < 3; ++t) EXPECT_TRUE(host->WaitFor("行" + std::to_string(t) + " 流程状态=空闲"));
  for (int i = 0; i < 100 && host->Count("通话结束") < 3; ++i) host->WaitFor("\x01", 0), usleep(20000);
  EXPECT_EQ(host->Count("通话开始"), 3u) << host->Output();
  EXPECT_EQ(host->Count("通话结束"), 3u) << host->Output();
  EXPECT_EQ(host->Count("户叫次数=1"), 3u);

  // A second call on the same trunk counts on.
  EXPECT_EQ(exchange.Ask("call 1 13900000000 95500"), "ok");
  EXPECT_TRUE(host->WaitFor("行1 户叫次数=2")) << host->Output();
}

TEST_F(HostTest, StartupScriptOnlyWithACommandLine) {
  struct Row { const char* name; std::vector<std::string> args; std::string startup; bool loads; };
  // The graphical flow holds the same good script, so that loading it would take the call.
  const std::string graphical = home.Write("flows/main.xvs", xvc::Utf8ToGbk(kFlow));
  const Row rows[] = {
      {"no command line", {}, script, false},
      {"a graphical flow", {"1"}, graphical, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteIni(1, row.startup);
    auto host = StartHost(row.args);
    ASSERT_TRUE(host->WaitFor("初始化完成"));
    LineClient exchange(controlPort);
    usleep(1500 * 1000);  // well past the start-up delay: still no flow, so the card takes no call
    EXPECT_EQ(exchange.Ask("call 0 111 222"), "error refused");
    EXPECT_EQ(host->Count(kServing), 0u) << host->Output();
    EXPECT_EQ(host->Count("接通状态"), 0u) << host->Output();
    // The menu's load still works.
    host->Send("load " + script);
    ASSERT_TRUE(host->WaitFor(kServing)) << host->Output();
    ASSERT_EQ(exchange.Ask("call 0 111 222"), "ok");
    EXPECT_TRUE(host->WaitFor("行0 流程状态=接通状态")) << host->Output();
  }
}

// A card whose trunks start at channel 4: the rows show the card's numbers, while the core and
// the scripts count trunks from 0 and reach the card through the offset.
TEST_F(HostTest, TrunksNumberedFromFour) {
  const std::string flow = home.Write("flows/hangs_up.xvc", xvc::Utf8ToGbk(
      "function voicemain()\r\n  dim ok\r\n  ok = msgbox(\"通话开始\")\r\n  ok = downline()\r\nend function\r\n"));
  WriteIni(2, flow, 4);
  auto host = StartHost({"1"});
  ASSERT_TRUE(host->WaitFor("初始化完成")) << host->Output();
  EXPECT_TRUE(host->WaitFor("行0 通道号=4")) << host->Output();
  EXPECT_TRUE(host->WaitFor("行1 通道号=5")) << host->Output();
  EXPECT_EQ(host->Count("行2 "), 0u) << "two trunks, two rows";
  ASSERT_TRUE(host->WaitFor(kServing)) << host->Output();
  LineClient exchange(controlPort);
  ASSERT_EQ(exchange.Ask("call 1 1390001 95500"), "ok");
  EXPECT_TRUE(host->WaitFor("行1 流程状态=接通状态")) << host->Output();
  EXPECT_TRUE(host->WaitFor("通话开始")) << host->Output();
  EXPECT_TRUE(host->WaitFor("行1 户叫次数=1")) << host->Output();
  EXPECT_EQ(host->Count("行0 流程状态=接通状态"), 0u);
  // The script on the core's trunk 1 hung up the card's channel 5, and nothing else; besides,
  // the host told the card as a whole of its states (no flow, then serving).
  std::string log = exchange.Ask("log");
  for (int i = 0; i < 250 && log.find(" ch=5") == std::string::npos; ++i) usleep(20000), log = exchange.Ask("log");
  ASSERT_EQ(log.rfind("ok ", 0), 0u) << log;
  std::istringstream lines(log.substr(3));
  std::string line, first;
  std::vector<std::string> card;
  while (std::getline(lines, line, '\t')) {
    if (line.find(" ch=-1") != std::string::npos) {
      card.push_back(line);
      continue;
    }
    if (first.empty()) first = line;
    EXPECT_EQ((line + " ").find(" ch=5 "), line.find(' ')) << line;
  }
  EXPECT_EQ(first, "1007 ch=5");
  EXPECT_EQ(card, (std::vector<std::string>{"1030 ch=-1 state=1", "1030 ch=-1 state=0"}));
}

// A call flow that shows, every twenty runs of "voicemain", that it is still being run.
const char* kTicking =
    "dim ticks\r\n"
    "function voicemain()\r\n"
    "  dim ok\r\n"
    "  ticks = ticks + 1\r\n"
    "  if ticks >= 20 then\r\n"
    "    ticks = 0\r\n"
    "    ok = msgbox(\"还在运行\")\r\n"
    "  end if\r\n"
    "end function\r\n";

// A flow that says once per call that it took over.
const char* kSecond =
    "function voicemain()\r\n  dim shown, ok\r\n  if shown = 0 then\r\n    shown = 1\r\n"
    "    ok = msgbox(\"第二个流程\")\r\n  end if\r\nend function\r\n";

// Waits until at least `more` further lines containing `part` than `before` have come.
bool WaitForMore(ChildProcess& host, const std::string& part, size_t before, size_t more, int seconds = 10) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (host.Count(part) < before + more) {
    if (std::chrono::steady_clock::now() > end) return false;
    host.WaitFor("\x01", 0);
    usleep(20000);
  }
  return true;
}

// The threads of process `pid` that carry the host's name for its scheduling thread.
size_t SchedulingThreads(pid_t pid) {
  size_t count = 0;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "xvc-scheduler") ++count;
  }
  return count;
}

// A load while a call is in progress: the call stays up and goes on in the new program, from
// its start (the trunks' flows are reset), the next call runs the new program, the call in
// progress ends as any call does, and one scheduling thread drives the trunks throughout.
// Program versions as the operator sees them. v1's call waits for a key in a long prompt; v1 and
// v2 both use the global g, as text and as a number.
const char* kWaitsForAKey =
    "dim g\r\n"
    "function voicemain()\r\n"
    "  dim ok, key, done, line\r\n"
    "  if done = 0 then\r\n"
    "    done = 1\r\n"
    "    g = \"甲\"\r\n"
    "    ok = msgbox(\"版本一开始\")\r\n"
    "    ok = playvox(\"voc\\wait.vox\", 1, 0, 1, out key, 1, \"\")\r\n"
    "    line = \"版本一按键\" + key + g\r\n"
    "    ok = msgbox(line)\r\n"
    "  end if\r\n"
    "end function\r\n"
    "function downmain()\r\n"
    "  dim ok, line\r\n"
    "  done = 0\r\n"
    "  line = \"版本一结束\" + g\r\n"
    "  ok = msgbox(line)\r\n"
    "end function\r\n";
const char* kSecondVersion =
    "dim g\r\n"
    "function voicemain()\r\n"
    "  dim ok, done\r\n"
    "  if done = 0 then\r\n"
    "    done = 1\r\n"
    "    g = 2\r\n"
    "    ok = msgbox(\"版本二开始\")\r\n"
    "  end if\r\n"
    "end function\r\n"
    "function downmain()\r\n"
    "  dim ok, line\r\n"
    "  done = 0\r\n"
    "  line = cstr(g)\r\n"
    "  line = \"版本二结束\" + line\r\n"
    "  ok = msgbox(line)\r\n"
    "end function\r\n";

// A reload while a call waits: call A goes on with the program it began on (its key reaches
// v1's next line, its end-of-call flow is v1's, its global keeps v1's text), a call B that
// starts after the load runs v2, and v1 is released once A has ended; the debug list says which
// program the new call takes and when the old one goes.
TEST_F(HostTest, ReloadDuringCalls) {
  home.Write("voc/wait.vox", std::string(8000 * 30, '\xD5'));  // 30 seconds: A waits for its key
  const std::string first = home.Write("flows/first.xvc", xvc::Utf8ToGbk(kWaitsForAKey));
  WriteIni(2, first);
  auto host = StartHost({"1"});
  LineClient exchange(controlPort);
  ASSERT_TRUE(host->WaitFor("初始化完成"));
  ASSERT_TRUE(host->WaitFor("行1 流程状态=空闲")) << host->Output();
  ASSERT_TRUE(host->WaitFor(kServing)) << host->Output();
  ASSERT_EQ(exchange.Ask("call 0 1 2"), "ok");
  ASSERT_TRUE(host->WaitFor("版本一开始")) << host->Output();
  EXPECT_EQ(SchedulingThreads(host->Pid()), 1u);

  const std::string second = home.Write("flows/second.xvc", xvc::Utf8ToGbk(kSecondVersion));
  host->Send("load " + second);
  ASSERT_TRUE(host->WaitFor("程序版本 2 已启用, 1 个通话仍用版本 1")) << host->Output();
  ASSERT_EQ(exchange.Ask("call 1 3 4"), "ok");
  EXPECT_TRUE(host->WaitFor("通道 1 的新通话使用程序版本 2")) << host->Output();
  EXPECT_TRUE(host->WaitFor("版本二开始")) << host->Output();
  EXPECT_EQ(SchedulingThreads(host->Pid()), 1u) << "the old scheduling thread goes before the new one starts";

  // A's key reaches the line after its prompt, in v1, with v1's use of the global.
  ASSERT_EQ(exchange.Ask("keys 0 5"), "ok");
  EXPECT_TRUE(host->WaitFor("版本一按键5甲")) << host->Output();
  EXPECT_EQ(host->Count("版本一开始"), 1u) << "A did not start again" << host->Output();
  EXPECT_EQ(host->Count("程序版本 1 已释放"), 0u) << "A still runs v1";
  const size_t idle = host->Count("行0 流程状态=空闲");
  ASSERT_EQ(exchange.Ask("hangup 0"), "ok");
  EXPECT_TRUE(host->WaitFor("版本一结束甲")) << "A's end is v1's\n" << host->Output();
  EXPECT_TRUE(host->WaitFor("程序版本 1 已释放")) << host->Output();
  EXPECT_TRUE(WaitForMore(*host, "行0 流程状态=空闲", idle, 1)) << host->Output();
  ASSERT_EQ(exchange.Ask("hangup 1"), "ok");
  EXPECT_TRUE(host->WaitFor("版本二结束2")) << host->Output();
  EXPECT_EQ(host->Count("版本一结束"), 1u) << host->Output();

  // The trunk of A takes its next call on v2.
  ASSERT_EQ(exchange.Ask("call 0 5 6"), "ok");
  EXPECT_TRUE(WaitForMore(*host, "版本二开始", 1, 1)) << host->Output();
  EXPECT_EQ(host->Count("版本一开始"), 1u);
  EXPECT_EQ(SchedulingThreads(host->Pid()), 1u);
}

// A script file that a test holds open: a compile that includes it waits in the middle until
// the test writes its text and closes it, so that the test decides how long that compile
// lasts.
class HeldScript {
public:
  explicit HeldScript(std::string path) : m_path(std::move(path)) { mkfifo(m_path.c_str(), 0600); }
  ~HeldScript() {
    if (m_fd >= 0) close(m_fd);
  }
  // Waits (at most `seconds`) until a compile has opened the file, and keeps it waiting.
  bool WaitUntilOpened(int seconds = 10) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (m_fd < 0 && std::chrono::steady_clock::now() < end) {
      m_fd = open(m_path.c_str(), O_WRONLY | O_NONBLOCK);  // fails while nobody reads
      if (m_fd < 0) usleep(10000);
    }
    return m_fd >= 0;
  }
  // Gives the waiting compile the file's text and its end.
  void Release(const std::string& text) {
    if (m_fd < 0) return;
    fcntl(m_fd, F_SETFL, 0);
    if (write(m_fd, text.data(), text.size()) < 0) {}
    close(m_fd);
    m_fd = -1;
  }

private:
  std::string m_path;
  int m_fd = -1;
};

// A load that cannot be used leaves the calls running the program they have, and says why in
// the debug list (standard output here); a good script loaded afterwards takes over.
TEST_F(HostTest, LoadsThatFailLeaveTheCallsRunning) {
  struct Row {
    const char* name;
    std::string file;       // relative to the home folder; written unless `text` is empty
    std::string text;
    std::vector<std::string> says;  // lines the load must show
  };
  const std::string missing = "flows/missing.xvc";
  const Row rows[] = {
      {"an error in the script", "flows/broken.xvc",
       "function voicemain()\r\n  dim n\r\n  if n > 1\r\n    n = 2\r\n  end if\r\nend function\r\n",
       {"函数voicemain在行:1 if语句缺少then", "编译完毕 Error:1个", "有错误,未载入"}},
      {"an error in an included file", "flows/includes.xvc",
       "#include \"flows/part.xvc\"\r\nfunction voicemain()\r\n  dim ok\r\n  ok = part()\r\nend function\r\n",
       {"函数part在行:1 for语句缺少to", "编译完毕 Error:1个", "有错误,未载入"}},
      {"a file that cannot be read", missing, "", {"无法打开脚本文件" + home.Path(missing) + ",未载入"}},
  };
  home.Write("flows/part.xvc", xvc::Utf8ToGbk("function part()\r\n  dim i\r\n  for i = 1\r\n  next\r\nend function\r\n"));
  const std::string ticking = home.Write("flows/ticking.xvc", xvc::Utf8ToGbk(kTicking));
  const std::string second = home.Write("flows/second.xvc", xvc::Utf8ToGbk(kSecond));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteIni(2, ticking);
    auto host = StartHost({"1"});
    ASSERT_TRUE(host->WaitFor(kServing)) << host->Output();
    LineClient exchange(controlPort);
    ASSERT_EQ(exchange.Ask("call 0 1 2"), "ok");
    ASSERT_TRUE(host->WaitFor("还在运行")) << host->Output();

    const std::string path = row.text.empty() ? home.Path(row.file) : home.Write(row.file, xvc::Utf8ToGbk(row.text));
    host->Send("load " + path);
    for (const std::string& line : row.says) EXPECT_TRUE(host->WaitFor(line)) << line << "\n" << host->Output();
    // The call goes on with its flow, and a new call gets the same one.
    EXPECT_TRUE(WaitForMore(*host, "还在运行", host->Count("还在运行"), 3)) << host->Output();
    ASSERT_EQ(exchange.Ask("call 1 3 4"), "ok");
    EXPECT_TRUE(host->WaitFor("行1 流程状态=接通状态")) << host->Output();
    EXPECT_TRUE(WaitForMore(*host, "还在运行", host->Count("还在运行"), 3)) << host->Output();
    EXPECT_EQ(host->Count("第二个流程"), 0u);

    // A good load then serves the next call; the two in progress finish on their flow.
    const size_t clean = host->Count("编译完毕 Error:0个");  // the start-up script's
    host->Send("load " + second);
    EXPECT_TRUE(WaitForMore(*host, "编译完毕 Error:0个", clean, 1)) << host->Output();
    EXPECT_TRUE(host->WaitFor("程序版本 2 已启用, 2 个通话仍用版本 1")) << host->Output();
    const size_t idle = host->Count("行1 流程状态=空闲");
    ASSERT_EQ(exchange.Ask("hangup 1"), "ok");
    ASSERT_TRUE(WaitForMore(*host, "行1 流程状态=空闲", idle, 1)) << host->Output();
    ASSERT_EQ(exchange.Ask("call 1 5 6"), "ok");
    EXPECT_TRUE(host->WaitFor("第二个流程")) << host->Output();
  }
}

// The trunks are not stopped while a script compiles: here the compile waits for an included
// file that the test holds back, and meanwhile the call in progress runs its flow, its talk
// time goes on and a new call is answered. Once the file comes, the new program takes over.
TEST_F(HostTest, CallsAreServedWhileAScriptCompiles) {
  const std::string ticking = home.Write("flows/ticking.xvc", xvc::Utf8ToGbk(kTicking));
  WriteIni(2, ticking);
  auto host = StartHost({"1"});
  ASSERT_TRUE(host->WaitFor(kServing)) << host->Output();
  LineClient exchange(controlPort);
  ASSERT_EQ(exchange.Ask("call 0 1 2"), "ok");
  ASSERT_TRUE(host->WaitFor("还在运行")) << host->Output();

  const size_t compiles = host->Count("编译完毕");  // the start-up script's
  HeldScript held(home.Path("flows/held.xvc"));
  const std::string next = home.Write("flows/next.xvc", xvc::Utf8ToGbk(
      "#include \"flows/held.xvc\"\r\nfunction voicemain()\r\n  dim shown, ok\r\n  if shown = 0 then\r\n"
      "    shown = 1\r\n    ok = greet()\r\n  end if\r\nend function\r\n"));
  host->Send("load " + next);
  ASSERT_TRUE(held.WaitUntilOpened()) << host->Output();

  EXPECT_TRUE(WaitForMore(*host, "还在运行", host->Count("还在运行"), 3)) << host->Output();
  EXPECT_TRUE(WaitForMore(*host, "行0 时长=", host->Count("行0 时长="), 2)) << host->Output();
  ASSERT_EQ(exchange.Ask("call 1 3 4"), "ok");
  EXPECT_TRUE(host->WaitFor("行1 流程状态=接通状态")) << host->Output();
  EXPECT_TRUE(WaitForMore(*host, "还在运行", host->Count("还在运行"), 3)) << host->Output();
  EXPECT_EQ(host->Count("编译完毕"), compiles) << "the compile is still waiting";

  held.Release(xvc::Utf8ToGbk("function greet()\r\n  dim ok\r\n  ok = msgbox(\"新流程\")\r\nend function\r\n"));
  EXPECT_TRUE(WaitForMore(*host, "编译完毕 Error:0个", compiles, 1)) << host->Output();
  // Both calls go on with the flow they began on; the next call takes the new one.
  EXPECT_TRUE(WaitForMore(*host, "还在运行", host->Count("还在运行"), 3)) << "the calls in progress run on";
  EXPECT_EQ(host->Count("新流程"), 0u) << host->Output();
  const size_t idle = host->Count("行0 流程状态=空闲");
  ASSERT_EQ(exchange.Ask("hangup 0"), "ok");
  ASSERT_TRUE(WaitForMore(*host, "行0 流程状态=空闲", idle, 1)) << host->Output();
  ASSERT_EQ(exchange.Ask("call 0 5 6"), "ok");
  EXPECT_TRUE(WaitForMore(*host, "新流程", 0, 1)) << host->Output();
}

// "quit" while a load compiles ends the host at once and cleanly, whatever the load is doing:
// each round starts a host with calls running, asks for a load and quits straight after.
TEST_F(HostTest, QuitDuringALoadEndsTheHost) {
  // A script of about 260 000 lines in 40 included files, which takes a while to compile.
  std::string main;
  for (int k = 0; k < 40; ++k) {
    std::string part;
    for (int f = 0; f < 13; ++f) {
      part += "function f" + std::to_string(k) + "_" + std::to_string(f) + "()\r\n  dim a, b\r\n";
      for (int i = 0; i < 500; ++i) part += "  a = a + b * " + std::to_string(i) + " - 1\r\n";
      part += "end function\r\n";
    }
    const std::string name = "flows/big/part" + std::to_string(k) + ".xvc";
    home.Write(name, part);
    main += "#include \"" + name + "\"\r\n";
  }
  const std::string big = home.Write("flows/big/main.xvc", main + xvc::Utf8ToGbk(kSecond));
  const std::string waiting = home.Write("flows/waiting.xvc", "#include \"flows/held.xvc\"\r\n" + xvc::Utf8ToGbk(kSecond));
  const std::string ticking = home.Write("flows/ticking.xvc", xvc::Utf8ToGbk(kTicking));
  struct Row {
    const char* name;
    std::string script;
    bool held;  // the compile waits for a file the test never gives
  };
  const Row rows[] = {{"a big script", big, false}, {"a compile that waits for its include", waiting, true}};
  for (const Row& row : rows) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(row.name) + ", round " + std::to_string(round));
      std::unique_ptr<HeldScript> held;
      if (row.held) held = std::make_unique<HeldScript>(home.Path("flows/held.xvc"));
      WriteIni(2, ticking);
      auto host = StartHost({"1"});
      ASSERT_TRUE(host->WaitFor(kServing)) << host->Output();
      LineClient exchange(controlPort);
      ASSERT_EQ(exchange.Ask("call " + std::to_string(round % 2) + " 1 2"), "ok");
      ASSERT_TRUE(host->WaitFor("还在运行")) << host->Output();
      host->Send("load " + row.script);
      if (held) ASSERT_TRUE(held->WaitUntilOpened()) << host->Output();
      host->Send("quit");
      EXPECT_EQ(host->Wait(20), 0) << host->Output();
      EXPECT_EQ(host->Count("第二个流程"), 0u) << "the quit came before the load ended";
      unlink(home.Path("flows/held.xvc").c_str());
    }
  }
}

TEST_F(HostTest, NoTrunksMeansNoScriptSystem) {
  WriteIni(0, script);
  auto host = StartHost({"1"});
  ASSERT_TRUE(host->WaitFor("初始化完成"));
  EXPECT_TRUE(host->WaitFor("提示: 板卡没有外线,无法加载脚本")) << host->Output();
  EXPECT_EQ(host->Count("卡还未初始化完成"), 0u) << "waiting would not help: not promised";
  EXPECT_EQ(host->Count("行0"), 0u);
}

// A driver that cannot be loaded: the host says the card failed, once at start and again when
// a script is loaded, and never promises that waiting helps.
TEST_F(HostTest, FailedCardSaysSo) {
  WriteIni(1, script);
  home.Write("CTI.ini", "[板卡配置]\n驱动程序=NoSuchDriver\n[启动文件]\n文件=" + script + "\n");
  auto host = StartHost({"1"});
  ASSERT_TRUE(host->WaitFor("初始化完成"));
  EXPECT_TRUE(host->WaitFor("卡初始化失败")) << host->Output();
  EXPECT_TRUE(host->WaitFor("提示: 卡初始化失败,无法加载脚本")) << host->Output();
  EXPECT_EQ(host->Count("卡还未初始化完成"), 0u) << host->Output();
}

// The agent server that cannot start says so where the operator looks: its port taken by
// another program, or no port in CTI.ini at all (it would listen on a port nobody knows).
TEST_F(HostTest, AgentServerStartFailuresAreShown) {
  const int taken = xvc::test::FreeTcpPort();
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_ANY);
  at.sin_port = htons(uint16_t(taken));
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  WriteIni(1, "");
  std::string ini = home.Read("CTI.ini");
  const size_t key = ini.find("服务器端口=");
  ASSERT_NE(key, std::string::npos);
  const size_t end = ini.find('\n', key);
  home.Write("CTI.ini", ini.substr(0, key) + "服务器端口=" + std::to_string(taken) + ini.substr(end));
  {
    auto host = StartHost({});
    ASSERT_TRUE(host->WaitFor("初始化完成")) << host->Output();
    EXPECT_TRUE(host->WaitFor("座席服务器启动失败 (端口 " + std::to_string(taken) + ")")) << host->Output();
  }
  close(holder);
  home.Write("CTI.ini", ini.substr(0, key) + ini.substr(end + 1));
  auto host = StartHost({});
  ASSERT_TRUE(host->WaitFor("初始化完成")) << host->Output();
  EXPECT_TRUE(host->WaitFor("座席服务器未启动")) << host->Output();
}

// Idle trunks pass the operation reset on every pass; the queue hears of a trunk only when a
// call there has ended, once.
TEST_F(HostTest, TheQueueHearsOfEndedCallsOnly) {
  std::unique_ptr<ChildProcess> host;
  ASSERT_NO_FATAL_FAILURE(StartIdleHost(360, host));
  LineClient queue(agentPort);
  ASSERT_TRUE(queue.Connected());
  EXPECT_EQ(ReceiveFor(queue.Fd(), 1500).size(), 0u) << "frames about idle trunks";

  LineClient exchange(controlPort);
  ASSERT_EQ(exchange.Ask("call 5 13800000005 95500"), "ok");
  ASSERT_TRUE(host->WaitFor("通话开始")) << host->Output();
  ASSERT_EQ(exchange.Ask("hangup 5"), "ok");
  ASSERT_TRUE(host->WaitFor("通话结束")) << host->Output();
  EXPECT_EQ(ReceiveFor(queue.Fd(), 1500), DownUserFrame(5));
}

// A queue client that never reads, over a minute of passes of 360 idle trunks: the host's
// memory stays where it was.
TEST_F(HostTest, QueueClientThatNeverReadsCostsNoMemory) {
  std::unique_ptr<ChildProcess> host;
  ASSERT_NO_FATAL_FAILURE(StartIdleHost(360, host));
  LineClient queue(agentPort);
  ASSERT_TRUE(queue.Connected());
  const int small = 4096;
  setsockopt(queue.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long before = ResidentKb(host->Pid());
  ASSERT_GT(before, 0);
  std::this_thread::sleep_for(std::chrono::seconds(60));
  const long after = ResidentKb(host->Pid());
  EXPECT_LT(after - before, 3 * 1024) << "resident KB " << before << " -> " << after;
  EXPECT_EQ(host->Count("Disconneted"), 0u);
}

// A flow that ends for a fault says so on the host's output (the debug list window headless),
// once for the call.
TEST_F(HostTest, AFlowEndedByAFaultSaysSo) {
  const std::string broken = home.Write("flows/broken.xvc", xvc::Utf8ToGbk(
      "function voicemain()\r\n  dim ok\r\n  ok = msgbox(\"开始\")\r\n  nosuch = 1\r\nend function\r\n"));
  WriteIni(2, broken);
  auto host = StartHost({"1"});
  ASSERT_TRUE(host->WaitFor(kServing)) << host->Output();
  LineClient exchange(controlPort);
  ASSERT_EQ(exchange.Ask("call 1 13800000001 95500"), "ok");
  EXPECT_TRUE(host->WaitFor("行1 流程出错结束: 文件 ")) << host->Output();
  EXPECT_TRUE(host->WaitFor("函数 voicemain: 变量 nosuch 不存在")) << host->Output();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(host->Count("流程出错结束"), 1u) << host->Output();
}

// The headless command "drain" on the simulated exchange: the exchange refuses new calls at
// once, the calls in progress run on (their flow and the end-of-call flow too), and the host
// ends with 0 when the last one has ended. The simulated exchange refuses calls before the
// first load as well.
TEST_F(HostTest, DrainCommandLetsTheCallsInProgressEnd) {
  WriteIni(3, script);
  auto host = StartHost({"1"});
  ASSERT_TRUE(host->WaitFor(kServing)) << host->Output();
  LineClient exchange(controlPort);
  ASSERT_EQ(exchange.Ask("call 0 1 2"), "ok");
  ASSERT_EQ(exchange.Ask("call 1 3 4"), "ok");
  ASSERT_TRUE(host->WaitForCount("通话开始", 2)) << host->Output();

  host->Send("drain");
  ASSERT_TRUE(host->WaitFor("主机状态: 排空中, 不接新呼叫")) << host->Output();
  EXPECT_TRUE(host->WaitFor("开始排空: 不接新呼叫, 等待2个通话结束, 最多30秒")) << host->Output();
  EXPECT_EQ(exchange.Ask("call 2 5 6"), "error refused");
  // The end-of-call flow's own line, not the drain's lines that speak of calls ending.
  const auto flowEnds = [&] {
    std::istringstream lines(host->Output());
    size_t n = 0;
    for (std::string line; std::getline(lines, line);) n += line == "通话结束";
    return n;
  };
  ASSERT_EQ(exchange.Ask("hangup 0"), "ok");
  EXPECT_TRUE(WaitForMore(*host, "行0 流程状态=空闲", host->Count("行0 流程状态=空闲"), 1)) << host->Output();
  EXPECT_EQ(host->Wait(1), -1) << "one call is still in progress\n" << host->Output();
  ASSERT_EQ(exchange.Ask("hangup 1"), "ok");
  EXPECT_EQ(host->Wait(20), 0) << host->Output();
  EXPECT_EQ(flowEnds(), 2u) << "both end-of-call flows ran\n" << host->Output();
  EXPECT_TRUE(host->WaitFor("通话已全部结束, 主机退出", 0)) << host->Output();
  EXPECT_EQ(host->Count("接通状态"), 2u) << host->Output();
}

// A host that cannot have the one-host lock shows nothing and starts nothing, but says why on
// its standard error (a service's journal) and fails, so that a service manager sees it.
TEST_F(HostTest, HostWithoutTheLockSaysWhyAndFails) {
  WriteIni(1, "");
  auto first = StartHost({});
  ASSERT_TRUE(first->WaitFor("初始化完成"));
  // A runtime folder whose lock file is a folder: it can be neither opened nor locked.
  xvc::test::TempDir blocked;
  chmod(blocked.Dir().c_str(), 0700);
  std::filesystem::create_directory(blocked.Path("Brannock.lock"));
  struct Row {
    const char* name;
    std::string runtime;
    std::vector<std::string> says;
  };
  const Row rows[] = {
      {"another host holds the lock", runtime.Dir(),
       {"Brannock: 另一个主机已在运行 (锁文件 " + runtime.Path("Brannock.lock") + " 被占用), 本主机不启动"}},
      {"the lock file cannot be opened", blocked.Dir(),
       {"Brannock: 无法使用锁文件 " + blocked.Path("Brannock.lock") + ": ", "本主机不启动"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ChildProcess second(kHost, {"--headless"},
                        {"XVC_HOME=" + home.Dir(), "XDG_RUNTIME_DIR=" + row.runtime, "QT_QPA_PLATFORM=offscreen"});
    EXPECT_EQ(second.Wait(10), 1) << second.Output();
    for (const std::string& line : row.says) EXPECT_TRUE(second.WaitFor(line, 0)) << line << "\n" << second.Output();
    EXPECT_EQ(second.Count("初始化完成"), 0u) << second.Output();
  }
}

}  // namespace
