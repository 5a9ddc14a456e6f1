// The control socket as a peer in another process meets it: InitCard opens it on the
// configured loopback port, a plain TCP client sends command lines and reads one reply line
// each, and what it does shows through the driver's entry points; CloseCard closes it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim_driver.h"
#include "test_support.h"

namespace {

using simtest::Driver;
using xvc::test::ScopedEnv;
using xvc::test::TempDir;

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A port nobody listens on at this moment: the system's choice for a socket closed at once.
uint16_t FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = Loopback(0);
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  close(s);
  return ntohs(address.sin_port);
}

class Client {
public:
  explicit Client(uint16_t port) : m_socket(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address = Loopback(port);
    m_connected = connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { close(m_socket); }
  bool Connected() const { return m_connected; }

  // Sends the line and returns the reply line without its end; "<closed>" when the server
  // closed the connection instead.
  std::string Send(const std::string& line) {
    const std::string out = line + "\n";
    if (::send(m_socket, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size())) return "<send failed>";
    return ReadLine();
  }
  std::string ReadLine() {
    std::string line;
    char c;
    while (true) {
      const ssize_t n = recv(m_socket, &c, 1, 0);
      if (n <= 0) return "<closed>";
      if (c == '\n') return line;
      line += c;
    }
  }

private:
  int m_socket;
  bool m_connected = false;
};

TEST(SimExchangeControlSocketTest, PeerDrivesTheLinesOverLoopbackTcp) {
  ASSERT_TRUE(Driver().Complete());
  const simtest::SimDriver& d = Driver();
  TempDir home;
  ScopedEnv homeEnv("XVC_HOME", home.Dir().c_str());
  d.CloseCard();
  const uint16_t port = FreePort();
  ASSERT_EQ(d.SimConfigure(2, 1, 0, port), 1);
  simtest::CardGroups groups;
  ASSERT_TRUE(simtest::InitCard(&groups));
  EXPECT_EQ(d.SimControlPort(), port);

  Client peer(port);
  ASSERT_TRUE(peer.Connected());
  struct Step {
    std::string line;
    std::string reply;
  };
  const std::vector<Step> before = {
      {"call 1 13800138000 95555", "ok"},
      {"call 1 13800138000 95555", "error refused"},
      {"call", "error bad arguments"},
      {"keys 1 12#", "error refused"},  // not answered yet
      {"offhook 0", "ok"},
      {"dial 0 0012\r", "ok"},
      {"ring 0", "error unknown command"},
  };
  for (const Step& step : before) EXPECT_EQ(peer.Send(step.line), step.reply) << step.line;

  // What the peer did is what the core sees.
  std::string text;
  EXPECT_EQ(d.Info(1, card::kInfoNewCall), 1);
  d.Info(1, card::kInfoCaller, &text);
  EXPECT_EQ(text, "13800138000");
  EXPECT_EQ(d.Info(2, card::kInfoDigitCount), 4);
  ASSERT_TRUE(d.Act(1, card::kCmdPlay, "/x/a.vox"));
  ASSERT_TRUE(d.Act(2, card::kCmdRing));

  const std::vector<Step> after = {
      {"keys 1 12#", "ok"},
      {"trunkstate 1", "ok talking caller=13800138000 called=95555 keys=12# dialled=0 outcome=0 play=- "
                       "record=- user=- bridge=-"},
      {"userstate 0", "ok off-hook ringing=0 hungup=0 digits=0012 trunk=-"},
      {"log", "ok 1003 ch=1 data=/x/a.vox\t1008 ch=2"},
      {"log 2", "ok 1008 ch=2"},
      {"log 0", "ok"},
      {"hangup 1", "ok"},
      {"onhook 0", "ok"},
      {"reset", "ok"},
      {"log", "ok"},
  };
  for (const Step& step : after) EXPECT_EQ(peer.Send(step.line), step.reply) << step.line;
  EXPECT_EQ(d.Info(1, card::kInfoInCall), 0);

  // A second peer at the same time.
  Client other(port);
  ASSERT_TRUE(other.Connected());
  EXPECT_EQ(other.Send("call 0 1 2"), "ok");
  EXPECT_EQ(peer.Send("hangup 0"), "ok");

  ASSERT_EQ(d.CloseCard(), 1);
  EXPECT_EQ(peer.ReadLine(), "<closed>");
  EXPECT_EQ(d.SimControlPort(), 0);
  Client late(port);
  EXPECT_FALSE(late.Connected());
  d.SimConfigure(-1, 0, 0, 0);
}

TEST(SimExchangeControlSocketTest, InitCardFailsWhenTheControlPortIsTaken) {
  ASSERT_TRUE(Driver().Complete());
  const simtest::SimDriver& d = Driver();
  TempDir home;
  ScopedEnv homeEnv("XVC_HOME", home.Dir().c_str());
  d.CloseCard();
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = Loopback(0);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t length = sizeof address;
  getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);

  ASSERT_EQ(d.SimConfigure(1, 0, 0, ntohs(address.sin_port)), 1);
  simtest::CardGroups groups;
  EXPECT_FALSE(simtest::InitCard(&groups));
  EXPECT_EQ(d.InitLink(), 0);
  close(holder);
  d.SimConfigure(-1, 0, 0, 0);
}

}  // namespace
