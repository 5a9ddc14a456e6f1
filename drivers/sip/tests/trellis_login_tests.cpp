// The SIP driver's logins, dial rule and source list, loaded by name as the core loads it, with
// SIP requests typed by hand on loopback: captured answers played again, answers moved to other
// requests, stale and foreign nonces. Each row of the table is what an attacker who saw one
// good exchange would try next; a fresh correct answer is accepted throughout.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "card_driver_module.h"
#include "drivers/sip/digest_guard.h"
#include "drivers/sip/tests/driver_fixture.h"
#include "drivers/sip/tests/rtp_peer.h"
#include "drivers/sip/tests/sip_endpoint.h"
#include "drivers/sip/tests/sip_peers.h"
#include "free_ports.h"
#include "platform/module_loader.h"
#include "platform/profile.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace {


using trellis::test::Eventually;

using trellis::test::Endpoint;
using trellis::test::Reply;

std::string Token() {
  static int serial = 0;
  return std::to_string(getpid()) + "x" + std::to_string(++serial);
}

struct Request {
  std::string method = "REGISTER";
  std::string uri;      // the Request-URI
  std::string user = "8001";
  std::string contact;  // host:port the Contact names
  std::string authorization;
  std::string callId = Token();
  int cseq = 1;
  std::string body;
  std::string Text(const Endpoint& from, const std::string& domain) const {
    std::string t = method + " " + uri + " SIP/2.0\r\n";
    t += "Via: SIP/2.0/UDP " + from.HostPort() + ";rport;branch=z9hG4bK" + Token() + "\r\n";
    t += "Max-Forwards: 70\r\n";
    t += "From: <sip:" + user + "@" + domain + ">;tag=" + Token() + "\r\n";
    t += "To: <sip:" + (method == "REGISTER" ? user + "@" + domain : uri.substr(4)) + ">\r\n";
    t += "Call-ID: " + callId + "\r\n";
    t += "CSeq: " + std::to_string(cseq) + " " + method + "\r\n";
    t += "Contact: <sip:" + user + "@" + contact + ">\r\n";
    if (method == "REGISTER") t += "Expires: 60\r\n";
    if (!authorization.empty()) t += "Authorization: " + authorization + "\r\n";
    if (!body.empty()) t += "Content-Type: application/sdp\r\n";
    t += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return t;
  }
};

std::string Authorization(const std::string& user, const std::string& password, const std::string& realm,
                          const std::string& nonce, const std::string& method, const std::string& uri,
                          const std::string& nc = "00000001") {
  const std::string cnonce = "ab12" + Token();
  const std::string response = trellis::DigestResponse(user, realm, password, method, uri, nonce, nc, cnonce, "auth");
  return "Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce + "\", uri=\"" + uri +
         "\", response=\"" + response + "\", algorithm=MD5, qop=auth, nc=" + nc + ", cnonce=\"" + cnonce + "\"";
}

class TrellisLoginTest : public trellis::test::DriverFixture {
public:  // the rows of the tables below act through these
  void SetUp() override {
    DriverFixture::SetUp();
    OneExtension();
  }
  std::string Domain() const { return Target(); }
  std::string RegisterUri() const { return "sip:" + Domain(); }

  // One request and its final response.
  Reply Exchange(Endpoint& from, const Request& r) {
    from.Send(m_sipPort, r.Text(from, Domain()));
    return from.Final();
  }
  // The nonce of a fresh challenge to `r` sent without credentials.
  std::string Nonce(Endpoint& from, Request r) {
    r.authorization.clear();
    const Reply challenge = Exchange(from, r);
    EXPECT_EQ(challenge.code, 401) << challenge.text;
    return challenge.Param("WWW-Authenticate", "nonce");
  }
  // A registration of 8001 that succeeds, from `phone`, naming `contact`.
  Request GoodRegister(Endpoint& phone, const std::string& contact) {
    Request r;
    r.uri = RegisterUri();
    r.contact = contact;
    const std::string nonce = Nonce(phone, r);
    r.cseq = 2;
    r.authorization = Authorization("8001", "s3cret", "xvc", nonce, "REGISTER", r.uri);
    const Reply ok = Exchange(phone, r);
    EXPECT_EQ(ok.code, 200) << ok.text;
    return r;
  }
};

// An offer the driver accepts, for the phones' INVITEs.
std::string Offer(int rtpPort) {
  return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
         std::to_string(rtpPort) + " RTP/AVP 8 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\n";
}

struct LoginCase {
  const char* name;
  // What an attacker does after watching `phone` register; the code it gets back.
  std::function<int(TrellisLoginTest&, Endpoint& phone, Endpoint& attacker)> attempt;
  int expected;
};

class LoginReplay : public TrellisLoginTest, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(LoginReplay, IsRefusedAndTheFreshAnswerStillWorks) {
  Setting("认证失败上限", "100");  // the rows fail on purpose, from the test's own address
  Setting("认证随机数有效秒", "1");
  ASSERT_NO_FATAL_FAILURE(Start());
  Endpoint phone, attacker;
  EXPECT_EQ(GetParam().attempt(*this, phone, attacker), GetParam().expected);

  // The extension is still rung at the phone that registered, never at the attacker.
  ASSERT_TRUE(d.ActChn(2, card::kChannelClass, card::kCmdRing, nullptr));
  std::string invite;
  Eventually([&] { return !(invite = phone.Receive(100)).empty() && invite.rfind("INVITE ", 0) == 0; }, 5);
  EXPECT_EQ(invite.rfind("INVITE sip:8001@" + phone.HostPort(), 0), 0u) << invite;
  EXPECT_EQ(attacker.Receive(300).find("INVITE"), std::string::npos);
  d.ActChn(2, card::kChannelClass, card::kCmdRelease, nullptr);

  // A fresh, correct answer from another socket of the phone is accepted.
  Endpoint again;
  GoodRegister(again, again.HostPort());
}

INSTANTIATE_TEST_SUITE_P(
    Trellis, LoginReplay,
    ::testing::Values(
        // The captured REGISTER sent again, now naming the attacker as the phone's contact.
        LoginCase{"ReplayWithAnotherContact",
                  [](TrellisLoginTest& t, Endpoint& phone, Endpoint& attacker) {
                    Request r = t.GoodRegister(phone, phone.HostPort());
                    r.contact = attacker.HostPort();
                    r.cseq = 3;
                    return t.Exchange(attacker, r).code;
                  },
                  403},
        // The same answer again, from the phone itself: the nonce count does not grow.
        LoginCase{"ReusedNonceCount",
                  [](TrellisLoginTest& t, Endpoint& phone, Endpoint&) {
                    Request r = t.GoodRegister(phone, phone.HostPort());
                    r.cseq = 3;
                    return t.Exchange(phone, r).code;
                  },
                  403},
        // An answer made for one call, moved to a call to another number before it was used
        // (sent as if from the phone: a source address is easily forged over UDP).
        LoginCase{"AnotherRequestUri",
                  [](TrellisLoginTest& t, Endpoint& phone, Endpoint&) {
                    t.GoodRegister(phone, phone.HostPort());
                    Request call;
                    call.method = "INVITE";
                    call.uri = "sip:0099@" + t.Domain();
                    call.contact = phone.HostPort();
                    call.body = Offer(40000);
                    const std::string nonce = t.Nonce(phone, call);
                    call.cseq = 2;
                    call.authorization =
                        Authorization("8001", "s3cret", "xvc", nonce, "INVITE", "sip:0012@" + t.Domain());
                    const int code = t.Exchange(phone, call).code;
                    EXPECT_EQ(t.Info(2, card::kInfoOffHook), 0) << "no line was taken";
                    return code;
                  },
                  403},
        // A correct answer to a nonce past its lifetime: challenged again with stale=true.
        LoginCase{"ExpiredNonce",
                  [](TrellisLoginTest& t, Endpoint& phone, Endpoint&) {
                    t.GoodRegister(phone, phone.HostPort());
                    Request r;
                    r.uri = t.RegisterUri();
                    r.contact = phone.HostPort();
                    const std::string nonce = t.Nonce(phone, r);
                    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
                    r.cseq = 2;
                    r.authorization = Authorization("8001", "s3cret", "xvc", nonce, "REGISTER", r.uri);
                    const Reply reply = t.Exchange(phone, r);
                    EXPECT_NE(reply.Header("WWW-Authenticate").find("stale=true"), std::string::npos) << reply.text;
                    return reply.code;
                  },
                  401},
        LoginCase{"WrongRealm",
                  [](TrellisLoginTest& t, Endpoint& phone, Endpoint& attacker) {
                    t.GoodRegister(phone, phone.HostPort());
                    Request r;
                    r.uri = t.RegisterUri();
                    r.contact = attacker.HostPort();
                    const std::string nonce = t.Nonce(attacker, r);
                    r.cseq = 2;
                    r.authorization = Authorization("8001", "s3cret", "elsewhere", nonce, "REGISTER", r.uri);
                    return t.Exchange(attacker, r).code;
                  },
                  403},
        // A nonce that this start of the driver did not issue.
        LoginCase{"ForeignNonce",
                  [](TrellisLoginTest& t, Endpoint& phone, Endpoint& attacker) {
                    t.GoodRegister(phone, phone.HostPort());
                    Request r;
                    r.uri = t.RegisterUri();
                    r.contact = attacker.HostPort();
                    trellis::DigestGuard other("xvc");
                    r.authorization =
                        Authorization("8001", "s3cret", "xvc", other.IssueNonce(0), "REGISTER", r.uri);
                    return t.Exchange(attacker, r).code;
                  },
                  403},
        // A phone that names another host in its Contact is still rung where it sent from.
        LoginCase{"ContactNamingAnotherAddress",
                  [](TrellisLoginTest& t, Endpoint& phone, Endpoint& attacker) {
                    Request r;
                    r.uri = t.RegisterUri();
                    r.contact = attacker.HostPort();
                    const std::string nonce = t.Nonce(phone, r);
                    r.cseq = 2;
                    r.authorization = Authorization("8001", "s3cret", "xvc", nonce, "REGISTER", r.uri);
                    return t.Exchange(phone, r).code;
                  },
                  200}),
    [](const auto& info) { return std::string(info.param.name); });

// An account that does not exist is answered as one that does, challenge for challenge, so a
// scan cannot tell them apart.
TEST_F(TrellisLoginTest, UnknownUsersAreChallengedAsKnownOnes) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto shape = [&](const std::string& user) {
    Endpoint e;
    Request r;
    r.uri = RegisterUri();
    r.user = user;
    r.contact = e.HostPort();
    Reply reply = Exchange(e, r);
    std::string text = reply.text;
    const std::string nonce = reply.Param("WWW-Authenticate", "nonce");
    if (!nonce.empty()) text.replace(text.find(nonce), nonce.size(), "NONCE");
    // The parts that echo the request differ by design.
    for (const char* header : {"Via:", "From:", "To:", "Call-ID:"}) {
      const size_t at = text.find(header);
      if (at != std::string::npos) text.erase(at, text.find("\r\n", at) - at);
    }
    return std::make_pair(reply.code, text);
  };
  const auto known = shape("8001"), unknown = shape("8009");
  EXPECT_EQ(known.first, 401);
  EXPECT_EQ(unknown, known);
  EXPECT_EQ(Stats()["sip_auth_failures"], 0u) << "a first challenge is not a failure";
}

// Wrong answers lock their address out after the limit; the lock-out covers every request from
// there, while another address still logs in.
TEST_F(TrellisLoginTest, FailedAnswersLockTheirAddressOnly) {
  Setting("认证失败上限", "3");
  ASSERT_NO_FATAL_FAILURE(Start());
  Endpoint guesser;
  Request r;
  r.uri = RegisterUri();
  r.contact = guesser.HostPort();
  for (int i = 0; i < 3; ++i) {
    const std::string nonce = Nonce(guesser, r);
    r.authorization = Authorization("8001", "guess" + std::to_string(i), "xvc", nonce, "REGISTER", r.uri);
    EXPECT_EQ(Exchange(guesser, r).code, 403);
    r.authorization.clear();
  }
  EXPECT_EQ(Exchange(guesser, r).code, 403) << "even a request without credentials";
  Request options = r;
  options.method = "OPTIONS";
  EXPECT_EQ(Exchange(guesser, options).code, 403);
  Endpoint phone("127.0.0.2");
  GoodRegister(phone, phone.HostPort());
  std::map<std::string, uint64_t> stats = Stats();
  EXPECT_EQ(stats["sip_auth_failures"], 3u);
  EXPECT_EQ(stats["sip_lockouts"], 1u);
}

// 内线可拨号码: a registered phone dials only numbers matching the rule; others get 403 and take
// no line.
TEST_F(TrellisLoginTest, ExtensionsDialOnlyWhatTheRuleAllows) {
  Setting("内线可拨号码", "0[0-9]{3}|95500");
  ASSERT_NO_FATAL_FAILURE(Start());
  trellis::test::BaresipOptions options;
  options.account = "<sip:8001@" + Domain() + ">;auth_pass=s3cret;regint=60";
  trellis::test::BaresipPeer phone(options);
  ASSERT_TRUE(phone.WaitFor("REGISTER_OK")) << phone.Report();
  ASSERT_TRUE(phone.Dial("sip:00123@" + Domain()).ok);
  EXPECT_TRUE(phone.WaitFor("CALL_CLOSED")) << phone.Report();
  EXPECT_EQ(Info(2, card::kInfoOffHook), 0) << "a number outside the rule takes no line";
  EXPECT_EQ(Stats()["sip_refused_dial_rule"], 1u);
  ASSERT_TRUE(phone.Dial("sip:0012@" + Domain()).ok);
  ASSERT_TRUE(phone.WaitFor("CALL_ESTABLISHED")) << phone.Report();
  std::string digits;
  Info(2, card::kInfoDigits, &digits);
  EXPECT_EQ(digits, "0012");
  EXPECT_TRUE(phone.Hangup().ok);
}

// 允许来源: an outside call from a source outside the list gets 403 before a trunk is taken;
// one from inside is taken.
TEST_F(TrellisLoginTest, OutsideCallsOnlyFromAllowedSources) {
  Setting("允许来源", "127.0.0.1, 10.0.0.0/8");
  Setting("应答延时毫秒", "100");
  ASSERT_NO_FATAL_FAILURE(Start());
  trellis::test::SippOptions o;
  o.target = Domain();
  o.service = "95500";
  o.scenario = "uac_refused.xml";
  o.keys = {{"expect", "403"}, {"codecs", "8 101"}};
  o.extraArgs = {"-i", "127.0.0.2"};
  {
    trellis::test::SippPeer stranger(o);
    EXPECT_EQ(stranger.Wait(15), 0) << stranger.Report();
  }
  EXPECT_EQ(Info(0, card::kInfoNewCall), 0);
  EXPECT_EQ(Stats()["sip_refused_source"], 1u);
  Endpoint caller;
  Request call;
  call.method = "INVITE";
  call.user = "13800138000";
  call.uri = "sip:95500@" + Domain();
  call.contact = caller.HostPort();
  call.body = Offer(40002);
  caller.Send(m_sipPort, call.Text(caller, Domain()));
  EXPECT_TRUE(Eventually([&] { return Info(0, card::kInfoNewCall) != 0; })) << "a call from an allowed source";
  d.ActChn(0, card::kChannelClass, card::kCmdHangUp, nullptr);
}

// A registered phone that is gone (its address answers nothing): ringing it reports the
// extension on hook within a few seconds, not after the INVITE's whole 32 s transaction, so
// that a transfer tries the next agent.
TEST_F(TrellisLoginTest, RingThatCannotBeDeliveredReportsTheExtensionOnHook) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const int phoneLine = 2;
  {
    Endpoint phone;
    GoodRegister(phone, phone.HostPort());
    ASSERT_TRUE(Act(phoneLine, card::kCmdRing));
    EXPECT_NE(phone.Receive(2000).find("INVITE"), std::string::npos) << "the ring was sent";
  }  // the phone says nothing, and then is gone
  EXPECT_TRUE(Eventually([&] { return Info(phoneLine, card::kInfoAgentHungUp) != 0; }, 10))
      << "the extension is reported on hook";
  EXPECT_EQ(Info(phoneLine, card::kInfoOffHook), 0);
}

// ---- media only for confirmed calls, and where the caller really is ----

// The ACK of a call whose 200 is `ok`: its dialog's From, To (with the driver's tag), Call-ID.
std::string AckFor(const Reply& ok, const std::string& uri, const Endpoint& from) {
  return "ACK " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP " + from.HostPort() + ";rport;branch=z9hG4bK" + Token() +
         "\r\nMax-Forwards: 70\r\nFrom: " + ok.Header("From") + "\r\nTo: " + ok.Header("To") +
         "\r\nCall-ID: " + ok.Header("Call-ID") + "\r\nCSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n";
}

class MediaTest : public TrellisLoginTest {
public:
  // An outside caller's INVITE from `caller` whose SDP names `sdpPort`; its 200.
  Reply Invite(Endpoint& caller, int sdpPort) {
    m_call.method = "INVITE";
    m_call.user = "13800138000";
    m_call.uri = "sip:95500@" + Domain();
    m_call.contact = caller.HostPort();
    m_call.body = Offer(sdpPort);
    caller.Send(m_sipPort, m_call.Text(caller, Domain()));
    return caller.Final(5000);
  }
  void PlayPrompt() {
    m_home.Write("prompt.vox", std::string(16000, '\x2A'));
    ASSERT_TRUE(Eventually([&] { return Info(0, card::kInfoNewCall) != 0; }));
    ASSERT_TRUE(Act(0, card::kCmdPlay, m_home.File("prompt.vox").c_str()));
  }
  Request m_call;
};

// A forged INVITE naming a third party's port is answered, but no RTP goes there until the
// caller acknowledges the answer.
TEST_F(MediaTest, NoMediaBeforeTheAck) {
  ASSERT_NO_FATAL_FAILURE(Start());
  trellis::test::RtpPeer victim;
  Endpoint caller;
  const Reply ok = Invite(caller, victim.port());
  ASSERT_EQ(ok.code, 200) << ok.text;
  ASSERT_NO_FATAL_FAILURE(PlayPrompt());
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // the 200 is retransmitted meanwhile
  EXPECT_TRUE(victim.Packets().empty()) << victim.Packets().size() << " packets before any ACK";
  caller.Send(m_sipPort, AckFor(ok, m_call.uri, caller));
  EXPECT_TRUE(victim.WaitForDriver(5)) << "once acknowledged, the call's media flows";
  Act(0, card::kCmdHangUp);
}

// SRTP keys travel only over TLS: on UDP a keyed offer is refused whatever 媒体加密 allows, and
// under 必须 so is a plain one (the caller is told 488); under 可选 a plain call is taken and its
// answer carries no key.
TEST_F(MediaTest, KeysNeverTravelInTheClear) {
  const std::string keyed = "m=audio 40002 RTP/SAVP 8 101\r\na=rtpmap:8 PCMA/8000\r\n"
                            "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:MDEyMzQ1Njc4OWFiY2RlZmdoaWprbG1ub3BxcnN0\r\n";
  struct Row {
    const char* mode;
    bool keyedOffer;
    int code;
  };
  const Row rows[] = {{"可选", false, 200}, {"可选", true, 488}, {"必须", false, 488}, {"必须", true, 488}};
  std::string started;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.mode) + (row.keyedOffer ? " keyed" : " plain"));
    if (started != row.mode) {
      if (!started.empty()) d.CloseCard();
      Setting("媒体加密", row.mode);
      ASSERT_NO_FATAL_FAILURE(Start());
      started = row.mode;
    }
    Endpoint caller;
    m_call.method = "INVITE";
    m_call.user = "13800138000";
    m_call.uri = "sip:95500@" + Domain();
    m_call.contact = caller.HostPort();
    m_call.body = Offer(40002);
    if (row.keyedOffer) m_call.body = m_call.body.substr(0, m_call.body.find("m=audio")) + keyed;
    caller.Send(m_sipPort, m_call.Text(caller, Domain()));
    const Reply reply = caller.Final(5000);
    EXPECT_EQ(reply.code, row.code) << reply.text;
    EXPECT_EQ(reply.text.find("a=crypto"), std::string::npos) << reply.text;
    if (reply.code == 200) {
      caller.Send(m_sipPort, AckFor(reply, m_call.uri, caller));
      ASSERT_TRUE(Eventually([&] { return Info(0, card::kInfoNewCall) != 0; }));
      Act(0, card::kCmdHangUp);
    }
  }
}

// A phone behind NAT: its SDP names a port where nobody listens, and it sends from another. The
// prompt reaches it where it sends from; a packet from an address the call never named does not
// take the stream.
TEST_F(MediaTest, PromptReachesTheCallerWhereItSendsFrom) {
  ASSERT_NO_FATAL_FAILURE(Start());
  uint16_t deadPort = 0;
  close(trellis::test::BoundUdpSocket(&deadPort));
  trellis::test::RtpPeer phone;  // the port the phone really uses
  Endpoint caller;
  const Reply ok = Invite(caller, deadPort);
  ASSERT_EQ(ok.code, 200) << ok.text;
  caller.Send(m_sipPort, AckFor(ok, m_call.uri, caller));
  ASSERT_NO_FATAL_FAILURE(PlayPrompt());
  // A stranger's packet first, from an address the call never named.
  const std::string sdp = ok.text.substr(ok.text.find("\r\n\r\n") + 4);
  const size_t m = sdp.find("m=audio ");
  ASSERT_NE(m, std::string::npos) << ok.text;
  const int driverRtpPort = std::atoi(sdp.c_str() + m + 8);
  Endpoint stranger("127.0.0.2");
  std::string packet = {char(0x80), char(8), 0, 1, 0, 0, 0, 0, 1, 2, 3, 4};
  packet += std::string(160, char(0xD5));
  stranger.Send(driverRtpPort, packet);
  const uint8_t frame[160] = {};
  phone.SendTo(uint16_t(driverRtpPort));
  for (int i = 0; i < 5; ++i) {
    phone.SendAudio(8, frame);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(phone.WaitForDriver(5)) << "the prompt reaches the port the phone sends from";
  EXPECT_EQ(stranger.Receive(300), "") << "nothing goes to the stranger";
  EXPECT_EQ(Stats()["rtp_latched"], 1u);
  Act(0, card::kCmdHangUp);
}

// A phone behind NAT names in its Via a port the answer cannot reach; with rport (RFC 3581)
// the answer goes back to the port the request came from.
TEST_F(TrellisLoginTest, AnswersGoBackToTheSourcePortWithRport) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Endpoint phone;
  const std::string options = "OPTIONS " + RegisterUri() + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:9;rport;branch=z9hG4bK" +
                              Token() + "\r\nMax-Forwards: 70\r\nFrom: <sip:8001@" + Domain() + ">;tag=" + Token() +
                              "\r\nTo: <sip:" + Domain() + ">\r\nCall-ID: " + Token() +
                              "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
  phone.Send(m_sipPort, options);
  const Reply reply = phone.Final();
  EXPECT_EQ(reply.code, 200) << "the answer reached the port the request came from";
  EXPECT_NE(reply.Header("Via").find("rport=" + std::to_string(phone.port())), std::string::npos) << reply.text;
}

// ---- attackers we did not write: sipvicious ----

// Lines the driver hands to the debug list window: this test program stands in for the host's
// window (its symbols are exported, so the driver finds this function as it finds the host's).
std::mutex g_operatorLock;
std::vector<std::string> g_operatorLines;

}  // namespace

extern "C" __attribute__((visibility("default"))) void AddCTIData(const char* utf8Text) {
  std::lock_guard lock(g_operatorLock);
  g_operatorLines.push_back(utf8Text ? utf8Text : "");
}

namespace trellis::test {

std::vector<std::string> OperatorLinesSeen() {
  std::lock_guard lock(g_operatorLock);
  return g_operatorLines;
}

}  // namespace trellis::test

namespace {

using trellis::test::OperatorLinesSeen;

// One run of a sipvicious tool in a folder of its own, its output in out.txt.
class Sipvicious {
public:
  Sipvicious(const std::string& tool, const std::vector<std::string>& args) : m_folder("trellis-" + tool) {
    const std::string program = trellis::test::FindProgram(tool);
    m_started = !program.empty() && m_process.Start(program, args, m_folder.Dir(), m_folder.Path("out.txt"));
  }
  bool Started() const { return m_started; }
  const trellis::test::PeerFolder& Folder() const { return m_folder; }
  int Wait(double seconds) { return m_process.Wait(seconds); }
  void Stop() { m_process.Kill(); }
  std::string Output() const { return trellis::test::ReadFile(m_folder.Path("out.txt")); }

private:
  trellis::test::PeerFolder m_folder;
  trellis::test::PeerProcess m_process;
  bool m_started = false;
};

// The extensions svwar's result table lists, with what it found for each.
std::map<std::string, std::string> Found(const std::string& output) {
  std::map<std::string, std::string> found;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() < 3 || line[0] != '|') continue;
    std::istringstream cells(line.substr(1));
    std::string extension, sep, result;
    cells >> extension >> sep >> result;
    if (!extension.empty() && std::isdigit(static_cast<unsigned char>(extension[0]))) found[extension] = result;
  }
  return found;
}

struct ScanCase {
  const char* name;
  std::vector<std::string> args;  // beyond the range, the port and the target
};

class ExtensionScan : public TrellisLoginTest, public ::testing::WithParamInterface<ScanCase> {};

// svwar over 8000-8010, two of which are configured (one has registered): whatever it reports,
// it reports the same of every number.
TEST_P(ExtensionScan, CannotTellConfiguredExtensionsApart) {
  if (trellis::test::FindProgram("svwar").empty()) GTEST_SKIP() << "svwar (Debian sipvicious) is not installed";
  Setting("内线数", "2");
  Setting("内线2用户名", "8005");
  Setting("内线2密码", "other");
  Setting("通道数", "16");  // every INVITE of the scan finds a trunk, so busy never tells numbers apart
  Setting("应答延时毫秒", "30000");
  ASSERT_NO_FATAL_FAILURE(Start(16));
  Endpoint phone;
  GoodRegister(phone, phone.HostPort());
  std::vector<std::string> args = {"-e8000-8010", "-p", std::to_string(m_sipPort), "-b", "127.0.0.1"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  args.push_back("127.0.0.1");
  Sipvicious svwar("svwar", args);
  ASSERT_TRUE(svwar.Started());
  ASSERT_NE(svwar.Wait(60), -1) << "svwar did not end\n" << svwar.Output();
  const std::string output = svwar.Output();
  const std::map<std::string, std::string> found = Found(output);
  EXPECT_TRUE(found.count("8001") == found.count("8000") && found.count("8005") == found.count("8000")) << output;
  std::set<std::string> results;
  for (const auto& [extension, result] : found)
    if (extension >= "8000" && extension <= "8010") results.insert(result);
  EXPECT_LE(results.size(), 1u) << "every number found alike\n" << output;
  EXPECT_EQ(Stats()["sip_auth_failures"], 0u) << "a scan gives no answers, so it fails none";
}

INSTANTIATE_TEST_SUITE_P(Trellis, ExtensionScan,
                         ::testing::Values(ScanCase{"Register", {"--force"}},
                                           ScanCase{"Invite", {"-m", "INVITE", "--force"}},
                                           ScanCase{"Options", {"-m", "OPTIONS", "--force"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A dictionary of `size` guesses with the password at `place` (1-based).
std::string Dictionary(const trellis::test::PeerFolder& folder, int size, int place) {
  std::string text;
  for (int i = 1; i <= size; ++i) text += (i == place ? std::string("s3cret") : "guess" + std::to_string(i)) + "\n";
  const std::string path = folder.Path("dictionary.txt");
  trellis::test::WriteFile(path, text);
  return path;
}

class PasswordGuessing : public TrellisLoginTest {
protected:
  // svcrack against 8001 with the password at `place` of its list; the tool's output once it
  // found the password, or after `seconds`.
  std::string Crack(int place, int seconds, const std::function<void()>& meanwhile = {}) {
    trellis::test::PeerFolder words("trellis-words");
    const std::string dictionary = Dictionary(words, 40, place);
    Sipvicious svcrack("svcrack", {"-u", "8001", "-d", dictionary, "-p", std::to_string(m_sipPort), "-b",
                                   "127.0.0.1", "127.0.0.1"});
    EXPECT_TRUE(svcrack.Started());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    bool done = false;
    while (std::chrono::steady_clock::now() < until && !done) {
      d.InitLink();  // a pass of the host: hands the driver's lines to the window
      done = svcrack.Wait(0.05) != -1;
    }
    if (meanwhile) meanwhile();
    d.InitLink();
    svcrack.Stop();
    return svcrack.Output();
  }
};

// The tool does find a password that stands before the limit: our digest is what it speaks.
TEST_F(PasswordGuessing, SvcrackFindsAPasswordBeforeTheLimit) {
  if (trellis::test::FindProgram("svcrack").empty()) GTEST_SKIP() << "svcrack (Debian sipvicious) is not installed";
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string output = Crack(3, 30);
  EXPECT_NE(output.find("s3cret"), std::string::npos) << output;
  EXPECT_EQ(Stats()["sip_lockouts"], 0u);
}

// The 30th password is never reached: after five failed answers the tool's address gets 403 to
// everything, while a phone at another address registers during the lock-out. One line for the
// operator says so.
TEST_F(PasswordGuessing, SvcrackIsLockedOutLongBeforeThe30thPassword) {
  if (trellis::test::FindProgram("svcrack").empty()) GTEST_SKIP() << "svcrack (Debian sipvicious) is not installed";
  ASSERT_NO_FATAL_FAILURE(Start());
  const size_t linesBefore = OperatorLinesSeen().size();
  const std::string output = Crack(30, 15, [&] {
    ASSERT_EQ(Stats()["sip_lockouts"], 1u);
    Endpoint phone("127.0.0.2");
    GoodRegister(phone, phone.HostPort());
    Endpoint locked;
    Request options;
    options.method = "OPTIONS";
    options.uri = RegisterUri();
    options.contact = locked.HostPort();
    EXPECT_EQ(Exchange(locked, options).code, 403) << "the locked address gets 403 to everything";
  });
  EXPECT_EQ(output.find("s3cret"), std::string::npos) << output;
  const std::map<std::string, uint64_t> stats = Stats();
  EXPECT_EQ(stats.at("sip_auth_failures"), 5u);
  EXPECT_EQ(stats.at("sip_lockouts"), 1u);
  std::vector<std::string> lines = OperatorLinesSeen();
  lines.erase(lines.begin(), lines.begin() + long(linesBefore));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "SIP: 地址 127.0.0.1 认证失败 5 次, 封锁 15 分钟");
}

}  // namespace
