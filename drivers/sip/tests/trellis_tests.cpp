// The SIP driver loaded by name, as the core loads it, with real SIP peers on loopback: sipp
// places and takes the calls, and the test plays the host (polling information codes every
// 10 ms and sending commands) and, where it must measure or shape the RTP, the far end's media.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "card_driver_module.h"
#include "child_process.h"
#include "drivers/sip/rtp_packet.h"
#include "drivers/sip/tests/driver_fixture.h"
#include "drivers/sip/tests/rtp_peer.h"
#include "drivers/sip/tests/sip_peers.h"
#include "platform/module_loader.h"
#include "platform/profile.h"
#include "scoped_env.h"
#include "scoped_umask.h"
#include "temp_dir.h"

namespace {

using Driver = xvc::test::CardDriver;
using trellis::test::RtpPeer;
using xvc::test::ScopedEnv;
using xvc::test::TempDir;

using trellis::test::TheDriver;

using trellis::test::Eventually;

// A sipp peer of the test: keys over the scenarios' defaults, the number called 95500.
class Sipp {
public:
  Sipp(const std::string& scenario, const std::string& target, const std::map<std::string, std::string>& keys,
       std::vector<std::string> extra = {}) {
    trellis::test::SippOptions o;
    o.scenario = scenario;
    o.target = target;
    o.keys = keys;
    o.service = "95500";
    o.recvTimeoutMs = 20000;
    o.extraArgs = std::move(extra);
    m_peer = std::make_unique<trellis::test::SippPeer>(o);
  }
  int port() const { return m_peer->SipPort(); }
  // sipp's exit code: 0 when every call succeeded.
  int Wait(int seconds = 30) { return m_peer->Wait(seconds); }
  std::string Errors() { return m_peer->Report(); }
  std::string Messages() { return m_peer->Messages(); }

private:
  std::unique_ptr<trellis::test::SippPeer> m_peer;
};

class TrellisTest : public trellis::test::DriverFixture {
protected:
  // TLS on a free port of its own, with a certificate for 127.0.0.1 made for the test
  // (host.crt, which peers are given to trust, and host.key).
  void UseTls(int* port) {
    ASSERT_TRUE(trellis::test::MakeCertificate(m_home.File("host.crt"), m_home.File("host.key")));
    *port = xvc::test::FreeTcpPort();
    Setting("TLS端口", std::to_string(*port));
    Setting("TLS证书", m_home.File("host.crt"));
    Setting("TLS私钥", m_home.File("host.key"));
  }
  // 1012 on `line`: an outgoing call from 95500 to `number`; whether the driver took it.
  bool Dial(int line, const char* number) {
    card::DialBlock dial{};
    std::strcpy(dial.caller, "95500");
    std::strncpy(dial.number, number, sizeof dial.number - 1);
    return Act(line, card::kCmdDial, &dial);
  }
  // Keys as the voice functions read them: the first buffered one, then the buffer flushed.
  std::string CollectKeys(int channel, size_t count, int seconds = 10) {
    std::string keys;
    Eventually([&] {
      std::string k;
      if (Info(channel, card::kInfoKey, &k) != 0) {
        keys += k.substr(0, 1);
        Act(channel, card::kCmdFlushKeys);
      }
      return keys.size() >= count;
    }, seconds);
    return keys;
  }

  // A sipp caller whose media is `media`, answered on `line` and seen by the host: the driver's
  // first packet has reached the media socket. Null (with the failure recorded) otherwise.
  std::unique_ptr<Sipp> CallIn(RtpPeer& media, int line = 0, const std::string& codecs = "8 101",
                               const std::string& eventPt = "101", const std::string& called = "1") {
    auto caller = std::make_unique<Sipp>(
        "uac_media_peer.xml", Target(),
        std::map<std::string, std::string>{
            {"rtp_port", std::to_string(media.port())}, {"codecs", codecs}, {"event_pt", eventPt}, {"called", called}});
    if (!Eventually([&] { return Info(line, card::kInfoNewCall) != 0; })) {
      ADD_FAILURE() << "no call on line " << line << "\n" << caller->Errors();
      return nullptr;
    }
    if (!media.WaitForDriver()) {
      ADD_FAILURE() << "no RTP from the driver";
      return nullptr;
    }
    return caller;
  }

};

std::vector<uint8_t> Prompt(size_t bytes) {
  std::vector<uint8_t> v(bytes);
  for (size_t i = 0; i < bytes; ++i) v[i] = uint8_t((i * 7 + i / 160) & 0xFF);
  return v;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// The driver's stream as the far end measures it: one SSRC, sequence numbers without a gap,
// timestamps 160 apart, the marker on the first packet, and 20 ms between packets on average
// (absolute deadlines: a late packet is followed by an early one, not by a drift).
void ExpectPaced(const std::vector<trellis::test::ReceivedPacket>& packets) {
  ASSERT_GT(packets.size(), 50u);
  EXPECT_TRUE(packets.front().marker);
  std::vector<double> gaps;
  for (size_t i = 1; i < packets.size(); ++i) {
    const auto& a = packets[i - 1];
    const auto& b = packets[i];
    EXPECT_EQ(b.ssrc, a.ssrc);
    EXPECT_EQ(uint16_t(b.sequence - a.sequence), 1) << "packet " << i;
    EXPECT_EQ(b.timestamp - a.timestamp, 160u) << "packet " << i;
    EXPECT_EQ(b.payload.size(), 160u);
    gaps.push_back(std::chrono::duration<double, std::milli>(b.at - a.at).count());
  }
  const double mean = std::chrono::duration<double, std::milli>(packets.back().at - packets.front().at).count() /
                      double(packets.size() - 1);
  std::sort(gaps.begin(), gaps.end());
  EXPECT_NEAR(mean, 20.0, 1.0);
  EXPECT_NEAR(gaps[gaps.size() / 2], 20.0, 5.0);
}

std::vector<int16_t> Linear(const std::vector<uint8_t>& alaw) {
  std::vector<int16_t> v;
  for (uint8_t b : alaw) v.push_back(trellis::AlawToLinear(b));
  return v;
}

struct KeyCase {
  const char* name;
  const char* codecs;
  int eventPt;
  uint8_t codecPt;
};

class InboundKeys : public TrellisTest, public ::testing::WithParamInterface<KeyCase> {};

// A caller rings, the host sees the call with its numbers, a prompt plays in 20 ms packets of
// the offered law, and keys on the negotiated event type arrive one per press, while small
// packets on another payload type produce none. The host hangs up and the caller gets BYE.
TEST_P(InboundKeys, PromptAndKeysThenHostHangsUp) {
  const KeyCase& c = GetParam();
  Start();
  RtpPeer media;
  const std::vector<uint8_t> prompt = Prompt(8000);  // one second
  WriteFile(m_home.File("prompt.vox"), prompt);
  Sipp caller("uac_media_peer.xml", Target(),
              {{"rtp_port", std::to_string(media.port())}, {"codecs", c.codecs}, {"event_pt", std::to_string(c.eventPt)},
               {"called", "95500"}});
  ASSERT_TRUE(Eventually([&] { return Info(0, card::kInfoNewCall) != 0; })) << caller.Errors();
  std::string called, callerNumber;
  Info(0, card::kInfoCalled, &called);
  Info(0, card::kInfoCaller, &callerNumber);
  EXPECT_EQ(called, "95500");
  EXPECT_EQ(callerNumber, "13800138000");
  EXPECT_EQ(Info(0, card::kInfoInCall), 1);
  ASSERT_TRUE(Act(0, card::kCmdPlay, m_home.File("prompt.vox").c_str()));
  EXPECT_EQ(Info(0, card::kInfoPlayIdle), 0);
  ASSERT_TRUE(media.WaitForDriver());
  // Small packets on a type that is not the event type must not become keys.
  const uint8_t noise[4] = {1, 0x8A, 0, 160};
  media.Send(false, 100, 1, 1, noise, sizeof noise);
  std::string keys;
  for (uint8_t event : {1, 11, 1}) {  // '1', '#', and the same key again as a new press
    media.SendKey(uint8_t(c.eventPt), event);
    keys += CollectKeys(0, 1);
  }
  EXPECT_EQ(keys, "1#1");
  EXPECT_TRUE(Eventually([&] { return Info(0, card::kInfoPlayIdle) != 0; }, 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Info(0, card::kInfoKey), 0) << "no key beyond the three presses";
  ASSERT_TRUE(Act(0, card::kCmdHangUp));
  EXPECT_EQ(Info(0, card::kInfoInCall), 0);
  EXPECT_EQ(caller.Wait(), 0) << caller.Errors();

  // The prompt went out in order, in the offered law, between silence.
  std::vector<uint8_t> heard, expected = prompt;
  for (const auto& p : media.Packets()) {
    EXPECT_EQ(p.payloadType, c.codecPt);
    heard.insert(heard.end(), p.payload.begin(), p.payload.end());
  }
  if (c.codecPt == trellis::kPayloadPcmu)
    for (uint8_t& b : expected) b = trellis::AlawToUlaw(b);
  const auto at = std::search(heard.begin(), heard.end(), expected.begin(), expected.end());
  EXPECT_NE(at, heard.end()) << "the whole prompt, byte for byte, in the driver's packets";
  ExpectPaced(media.Packets());
}

INSTANTIATE_TEST_SUITE_P(Trellis, InboundKeys,
                         ::testing::Values(KeyCase{"PcmaEvents101", "8 101", 101, 8},
                                           KeyCase{"PcmuEvents96", "0 96", 96, 0},
                                           KeyCase{"PcmaPreferredOverPcmu", "8 0 101", 101, 8},
                                           KeyCase{"PcmuFirst", "0 8 101", 101, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A tone pair of the key pad, as an old telephone sends it inside the audio: 100 ms of tone,
// 100 ms of silence, in 20 ms A-law frames.
void SendToneKey(RtpPeer& media, char key) {
  static const char* pad = "123A456B789C*0#D";
  static const double low[] = {697, 770, 852, 941}, high[] = {1209, 1336, 1477, 1633};
  const size_t at = std::string(pad).find(key);
  for (int f = 0; f < 10; ++f) {
    uint8_t frame[160];
    for (int i = 0; i < 160; ++i) {
      const double t = double(f * 160 + i) / 8000.0;
      const double v = f < 5 ? 6000 * (std::sin(2 * M_PI * low[at / 4] * t) + std::sin(2 * M_PI * high[at % 4] * t)) : 0;
      frame[i] = trellis::LinearToAlaw(int16_t(v));
    }
    media.SendAudio(8, frame);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// With keys taken from the audio, the caller's tones are the keys, one per press.
TEST_F(TrellisTest, InbandTonesAreKeys) {
  Setting("按键方式", "inband");
  Start();
  RtpPeer media;
  auto caller = CallIn(media, 0, "8", "101", "1");
  ASSERT_TRUE(caller);
  std::string keys;
  for (char k : std::string("5#9")) {
    SendToneKey(media, k);
    keys += CollectKeys(0, 1, 3);
  }
  EXPECT_EQ(keys, "5#9");
  Act(0, card::kCmdHangUp);
  EXPECT_EQ(caller->Wait(), 0) << caller->Errors();
}

// Two callers joined by the host (1020): what each says reaches the other, in the other's
// law, and parting them (1021) stops it.
TEST_F(TrellisTest, BridgeRelaysAudioBothWaysAcrossLaws) {
  Start();
  RtpPeer a, b;
  auto callerA = CallIn(a, 0, "8 101", "101", "1");
  ASSERT_TRUE(callerA);
  auto callerB = CallIn(b, 1, "0 101", "101", "2");
  ASSERT_TRUE(callerB);
  ASSERT_TRUE(a.WaitForDriver());
  ASSERT_TRUE(b.WaitForDriver());
  const card::ChannelPair pair{0, 1};
  ASSERT_TRUE(Act(0, card::kCmdBridge, &pair));
  auto say = [](RtpPeer& peer, uint8_t pt, uint8_t level) {
    std::vector<uint8_t> frame(160, level);
    for (int i = 0; i < 25; ++i) {
      peer.SendAudio(pt, frame.data());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  auto heard = [](RtpPeer& peer, uint8_t code) {
    size_t n = 0;
    for (const auto& p : peer.Packets()) n += size_t(std::count(p.payload.begin(), p.payload.end(), code));
    return n;
  };
  const uint8_t alawWord = 0x9A, ulawWord = trellis::AlawToUlaw(0x9A);
  say(a, 8, alawWord);
  EXPECT_TRUE(Eventually([&] { return heard(b, ulawWord) >= 160 * 20; }, 3)) << "A's words reach B in mu-law";
  const uint8_t ulawReply = 0x23, alawReply = trellis::UlawToAlaw(0x23);
  say(b, 0, ulawReply);
  EXPECT_TRUE(Eventually([&] { return heard(a, alawReply) >= 160 * 20; }, 3)) << "B's reply reaches A in A-law";
  ASSERT_TRUE(Act(0, card::kCmdUnbridge));
  const size_t before = heard(b, ulawWord);
  say(a, 8, alawWord);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(heard(b, ulawWord), before) << "nothing crosses after the bridge is taken down";
  Act(0, card::kCmdHangUp);
  Act(1, card::kCmdHangUp);
  EXPECT_EQ(callerA->Wait(), 0) << callerA->Errors();
  EXPECT_EQ(callerB->Wait(), 0) << callerB->Errors();
}

// Calls the driver turns away, and the line they leave behind: an offer without G.711 (488),
// a caller beyond the trunks (486), a caller who gives up while it rings (CANCEL, 487).
TEST_F(TrellisTest, RefusalsLeaveTheLinesAsTheyWere) {
  Setting("通道数", "1");
  Setting("应答延时毫秒", "1500");
  Start(1);
  Sipp noCodec("uac_refused.xml", Target(), {{"codecs", "18"}, {"event_pt", "101"}, {"rtp_port", "4000"}, {"expect", "488"}});
  EXPECT_EQ(noCodec.Wait(), 0) << noCodec.Errors();
  Sipp cancelled("uac_cancel.xml", Target(),
                 {{"codecs", "8 0 101"}, {"event_pt", "101"}, {"rtp_port", "4000"}, {"cancel_after_ms", "200"}});
  EXPECT_EQ(cancelled.Wait(), 0) << cancelled.Errors();
  EXPECT_EQ(Info(0, card::kInfoNewCall), 0) << "the host never sees a call that was not answered";

  RtpPeer media;
  auto first = CallIn(media, 0, "8 101", "101", "1");
  ASSERT_TRUE(first);
  Sipp busy("uac_refused.xml", Target(), {{"codecs", "8 101"}, {"event_pt", "101"}, {"rtp_port", "4000"}, {"expect", "486"}});
  EXPECT_EQ(busy.Wait(), 0) << busy.Errors();
  Act(0, card::kCmdHangUp);
  EXPECT_EQ(first->Wait(), 0) << first->Errors();
}

// The host's state, told on the card as a whole. A caller still ringing when the host stops
// serving is turned away (503, Retry-After) and never reported; while not serving, new callers
// and probes get 503 with Retry-After and are counted; the call in progress goes on; serving
// again, probes get 200 and callers are answered.
TEST_F(TrellisTest, HostThatIsNotServingTurnsCallersAndProbesAway) {
  // The first caller rings a while: long beyond the moment the test tells the host's state.
  Setting("应答延时毫秒", "4000");
  Start();
  const auto tell = [&](int32_t state) { return Act(card::kWholeCard, card::kCmdHostState, &state); };
  EXPECT_FALSE(Act(card::kWholeCard, card::kCmdHostState)) << "no state given";
  EXPECT_FALSE(tell(9)) << "a state the contract does not know";
  const std::map<std::string, std::string> offer = {{"codecs", "8 101"}, {"event_pt", "101"}, {"rtp_port", "4000"}};
  auto refused = [&](const std::string& why) {
    std::map<std::string, std::string> keys = offer;
    keys["expect"] = "503";
    Sipp caller("uac_refused.xml", Target(), keys);
    EXPECT_EQ(caller.Wait(), 0) << why << "\n" << caller.Errors();
    EXPECT_NE(caller.Messages().find("Retry-After: "), std::string::npos) << why << "\n" << caller.Messages();
  };
  auto probed = [&](const std::string& expect) {
    Sipp probe("uac_probe.xml", Target(), {{"expect", expect}});
    EXPECT_EQ(probe.Wait(), 0) << expect << "\n" << probe.Errors();
    if (expect == "503") {
      EXPECT_NE(probe.Messages().find("Retry-After: "), std::string::npos) << probe.Messages();
    }
  };
  {
    std::map<std::string, std::string> keys = offer;
    keys["expect"] = "503";
    Sipp ringing("uac_refused.xml", Target(), keys);
    ASSERT_TRUE(Eventually([&] { return Stats()["sip_invites"] == 1; })) << ringing.Errors();
    ASSERT_TRUE(tell(card::kHostDraining));
    EXPECT_EQ(ringing.Wait(), 0) << ringing.Errors();
    EXPECT_NE(ringing.Messages().find("Retry-After: "), std::string::npos) << ringing.Messages();
  }
  EXPECT_EQ(Info(0, card::kInfoNewCall), 0) << "the host never sees the caller that was turned away";
  probed("503");
  refused("a new caller while draining");
  ASSERT_TRUE(tell(card::kHostNoFlow));
  refused("a new caller while there is no flow");
  EXPECT_EQ(Stats()["sip_refused_not_serving"], 3u);
  EXPECT_EQ(Stats()["sip_refused_busy"], 0u) << "both lines were free";

  ASSERT_TRUE(tell(card::kHostServing));
  probed("200");
  RtpPeer media;
  auto caller = CallIn(media, 0, "8 101", "101", "1");
  ASSERT_TRUE(caller);
  // A call in progress when the host stops serving goes on, and ends as any call does.
  ASSERT_TRUE(tell(card::kHostDraining));
  EXPECT_EQ(Info(0, card::kInfoInCall), 1);
  Act(0, card::kCmdHangUp);
  EXPECT_EQ(caller->Wait(), 0) << caller->Errors();
}

// A card opened for a host without a flow turns the very first caller and probe away, before
// any state was told, and serves once told so.
TEST_F(TrellisTest, CardOpenedWithoutAFlowTurnsAwayFromItsStart) {
  Start(2, card::kInitStandard | card::kInitWithoutFlow);
  Sipp probe("uac_probe.xml", Target(), {{"expect", "503"}});
  EXPECT_EQ(probe.Wait(), 0) << probe.Errors();
  Sipp caller("uac_refused.xml", Target(),
              {{"codecs", "8 101"}, {"event_pt", "101"}, {"rtp_port", "4000"}, {"expect", "503"}});
  EXPECT_EQ(caller.Wait(), 0) << caller.Errors();
  EXPECT_EQ(Info(0, card::kInfoNewCall), 0);
  const int32_t serving = card::kHostServing;
  ASSERT_TRUE(Act(card::kWholeCard, card::kCmdHostState, &serving));
  Sipp again("uac_probe.xml", Target(), {{"expect", "200"}});
  EXPECT_EQ(again.Wait(), 0) << again.Errors();
}

// The far end hangs up: the trunk reports the end, and takes no new caller until the host has
// read 503 once after it, so a new caller never lands in the old call's flow.
TEST_F(TrellisTest, EndedLineWaitsForTheHostBeforeTheNextCaller) {
  Setting("通道数", "1");
  Start(1);
  Sipp first("uac_call.xml", Target(),
             {{"codecs", "8 101"}, {"event_pt", "101"}, {"rtp_port", "4000"}, {"bye_after_ms", "300"}});
  ASSERT_TRUE(Eventually([&] { return Info(0, card::kInfoNewCall) != 0; })) << first.Errors();
  EXPECT_TRUE(Eventually([&] { return Info(0, card::kInfoInCall) == 0; })) << "the caller's BYE ends the call";
  EXPECT_EQ(first.Wait(), 0) << first.Errors();
  Sipp tooEarly("uac_refused.xml", Target(), {{"codecs", "8 101"}, {"event_pt", "101"}, {"rtp_port", "4000"}, {"expect", "486"}});
  EXPECT_EQ(tooEarly.Wait(), 0) << tooEarly.Errors();
  EXPECT_EQ(Info(0, card::kInfoNewCall), 0);  // the host sees the end: the line is free again
  RtpPeer media;
  auto next = CallIn(media, 0, "8 101", "101", "2");
  ASSERT_TRUE(next);
  std::string called;
  Info(0, card::kInfoCalled, &called);
  EXPECT_EQ(called, "2");
  Act(0, card::kCmdHangUp);
  EXPECT_EQ(next->Wait(), 0) << next->Errors();
}

// Keys as SIP INFO, a hold and a resume by re-INVITE that keep the call, and OPTIONS probes.
TEST_F(TrellisTest, InfoKeysHoldAndOptions) {
  Start();
  Sipp probe("uac_options.xml", Target(), {}, {"-m", "3"});
  EXPECT_EQ(probe.Wait(), 0) << probe.Errors();

  Sipp keys("uac_info_keys.xml", Target(),
            {{"codecs", "8 0 101"}, {"event_pt", "101"}, {"rtp_port", "4000"}, {"keys_after_ms", "300"},
             {"info_keys", "12#"}, {"info_gap_ms", "0"}, {"bye_after_ms", "0"}});
  ASSERT_TRUE(Eventually([&] { return Info(0, card::kInfoNewCall) != 0; })) << keys.Errors();
  // The three keys come in a burst; taken one at a time (1025), none is lost.
  ASSERT_TRUE(Eventually([&] { return Info(0, card::kInfoKey) != 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::string taken;
  for (int i = 0; i < 3; ++i) {
    std::string k;
    if (Info(0, card::kInfoKey, &k) != 0) taken += k.substr(0, 1);
    EXPECT_TRUE(Act(0, card::kCmdTakeKey));
  }
  EXPECT_EQ(taken, "12#");
  EXPECT_EQ(Info(0, card::kInfoKey), 0);
  // sipp takes no request while it is between two steps of its scenario: give it the moment
  // to reach its wait for the BYE.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Act(0, card::kCmdHangUp);
  EXPECT_EQ(keys.Wait(), 0) << keys.Errors();
  EXPECT_EQ(Info(0, card::kInfoNewCall), 0);

  Sipp hold("uac_hold.xml", Target(),
            {{"codecs", "8 0 101"}, {"event_pt", "101"}, {"rtp_port", "4000"}, {"hold_after_ms", "300"},
             {"resume_after_ms", "300"}, {"bye_after_ms", "300"}});
  ASSERT_TRUE(Eventually([&] { return Info(0, card::kInfoNewCall) != 0; })) << hold.Errors();
  // Held and resumed, the call lasts until the caller's BYE.
  EXPECT_EQ(hold.Wait(), 0) << hold.Errors();
  EXPECT_EQ(Info(0, card::kInfoInCall), 0);
}

struct SippKeyCase {
  const char* name;
  const char* codecs;
  const char* eventPt;
  const char* mode;  // 1: sipp's play_dtmf (type 96, after packets of type 97); 2: a capture on 101
  const char* dtmf;
  const char* expected;
};

class SippKeys : public TrellisTest, public ::testing::WithParamInterface<SippKeyCase> {};

// Keys as sipp itself sends them while it streams A-law audio.
TEST_P(SippKeys, ArriveOncePerPress) {
  const SippKeyCase& c = GetParam();
  Start();
  Sipp caller("uac_call.xml", Target(),
              {{"codecs", c.codecs}, {"event_pt", c.eventPt}, {"audio", "1"}, {"keys_after_ms", "300"},
               {"dtmf_mode", c.mode}, {"dtmf", c.dtmf}});
  ASSERT_TRUE(Eventually([&] { return Info(0, card::kInfoNewCall) != 0; })) << caller.Errors();
  const std::string expected = c.expected;
  EXPECT_EQ(CollectKeys(0, expected.size()), expected) << caller.Errors();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(Info(0, card::kInfoKey), 0) << "one key per press";
  Act(0, card::kCmdHangUp);
  EXPECT_EQ(caller.Wait(), 0) << caller.Errors();
}

INSTANTIATE_TEST_SUITE_P(Trellis, SippKeys,
                         ::testing::Values(SippKeyCase{"PlayDtmfOn96", "8 96", "96", "1", "1#", "1#"},
                                           SippKeyCase{"CaptureOn101", "8 101", "101", "2", "1", "1"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct OutCase {
  const char* name;
  const char* scenario;
  int32_t outcome;
};

class Outbound : public TrellisTest, public ::testing::WithParamInterface<OutCase> {};

// An outgoing call (1012): the INVITE goes to the URI of the template, 512 reports it sent and
// 513 how it ended: answered (and the far end hears the prompt), refused, or not answered in
// time (the driver cancels it).
TEST_P(Outbound, DialsTheTemplateAndReportsTheOutcome) {
  const OutCase& c = GetParam();
  RtpPeer media;
  Sipp called(c.scenario, "",
              std::string(c.scenario) == "uas_answer.xml"
                  ? std::map<std::string, std::string>{{"rtp_port", std::to_string(media.port())}, {"ring_ms", "200"}}
                  : std::map<std::string, std::string>{});
  Setting("外呼地址模板", "sip:{号码}@127.0.0.1:" + std::to_string(called.port()));
  Setting("外呼超时毫秒", "1500");
  Start();
  ASSERT_TRUE(Dial(1, "13700137000"));
  EXPECT_FALSE(Dial(1, "13700137000")) << "a trunk that is dialling takes no second call";
  EXPECT_TRUE(Eventually([&] { return Info(1, card::kInfoDialled) != 0; }));
  EXPECT_TRUE(Eventually([&] {
    const int32_t o = Info(1, card::kInfoCallOutcome);
    return o == 1 || o == 2;
  }));
  EXPECT_EQ(Info(1, card::kInfoCallOutcome), c.outcome);
  EXPECT_EQ(Info(1, card::kInfoNewCall), 0) << "an outgoing call is never offered to the host as a new call";
  if (c.outcome == 1) {
    EXPECT_EQ(Info(1, card::kInfoInCall), 1);
    const std::vector<uint8_t> prompt = Prompt(1600);
    WriteFile(m_home.File("hello.vox"), prompt);
    Act(1, card::kCmdPlay, m_home.File("hello.vox").c_str());
    EXPECT_TRUE(Eventually([&] { return Info(1, card::kInfoPlayIdle) != 0; }, 5));
    std::vector<uint8_t> heard;
    for (const auto& p : media.Packets()) heard.insert(heard.end(), p.payload.begin(), p.payload.end());
    EXPECT_NE(std::search(heard.begin(), heard.end(), prompt.begin(), prompt.end()), heard.end());
  }
  Act(1, card::kCmdHangUp);
  EXPECT_EQ(called.Wait(), 0) << called.Errors();
}

// With TCP=1 the driver also takes calls over TCP on its SIP port: sipp calls over TCP, hears
// the prompt and is hung up.
TEST_F(TrellisTest, TakesCallsOverTcp) {
  Setting("TCP", "1");
  Start();
  RtpPeer media;
  WriteFile(m_home.File("prompt.vox"), Prompt(1600));
  Sipp caller("uac_media_peer.xml", Target(),
              {{"rtp_port", std::to_string(media.port())}, {"codecs", "8 101"}, {"event_pt", "101"}, {"called", "95500"}},
              {"-t", "t1"});
  ASSERT_TRUE(Eventually([&] { return Info(0, card::kInfoNewCall) != 0; })) << caller.Errors();
  ASSERT_TRUE(Act(0, card::kCmdPlay, m_home.File("prompt.vox").c_str()));
  EXPECT_TRUE(media.WaitForDriver()) << "the prompt is heard";
  ASSERT_TRUE(Act(0, card::kCmdHangUp));
  EXPECT_EQ(caller.Wait(), 0) << caller.Errors();
}

// An outgoing call over TCP when the template says so: sipp answers on TCP only.
TEST_F(TrellisTest, DialsOverTcpWhenTheTemplateSaysSo) {
  RtpPeer media;
  Sipp called("uas_answer.xml", "", {{"rtp_port", std::to_string(media.port())}, {"ring_ms", "100"}}, {"-t", "t1"});
  Setting("TCP", "1");
  Setting("外呼地址模板", "sip:{号码}@127.0.0.1:" + std::to_string(called.port()) + ";transport=tcp");
  Start();
  ASSERT_TRUE(Dial(0, "13700137000"));
  EXPECT_TRUE(Eventually([&] { return Info(0, card::kInfoCallOutcome) == 1; })) << called.Errors();
  Act(0, card::kCmdHangUp);
  EXPECT_EQ(called.Wait(), 0) << called.Errors();
}

// A phone that registers over TCP is rung back over its own connection (it listens nowhere
// else), answers, and is joined to a caller.
TEST_F(TrellisTest, PhoneRegisteredOverTcpIsRungOverItsConnection) {
  Setting("TCP", "1");
  OneExtension();
  Start();
  const int agentLine = 2;
  trellis::test::BaresipOptions options;
  options.account = "<sip:8001@127.0.0.1:" + std::to_string(m_sipPort) + ";transport=tcp>;auth_pass=s3cret;regint=60";
  trellis::test::BaresipPeer agent(options);
  ASSERT_TRUE(agent.WaitFor("REGISTER_OK")) << agent.Report();
  ASSERT_TRUE(Act(agentLine, card::kCmdRing));
  EXPECT_TRUE(Eventually([&] { return Info(agentLine, card::kInfoOffHook) != 0; })) << agent.Report();
  EXPECT_EQ(Info(agentLine, card::kInfoAgentHungUp), 0);
  EXPECT_TRUE(agent.Hangup().ok);
  EXPECT_TRUE(Eventually([&] { return Info(agentLine, card::kInfoAgentHungUp) != 0; }));
}

// TLS on TLS端口 with the certificate of CTI.ini: a TLS client's OPTIONS is answered over the
// encrypted connection. A certificate that cannot be read stops the start instead of leaving
// the host without the TLS it was told to speak.
TEST_F(TrellisTest, SpeaksTlsWithItsCertificate) {
  const std::string cert = m_home.File("host.crt"), key = m_home.File("host.key");
  ASSERT_TRUE(trellis::test::MakeCertificate(cert, key));
  const int tlsPort = xvc::test::FreeTcpPort();
  Setting("TLS端口", std::to_string(tlsPort));
  Setting("TLS证书", m_home.File("missing.crt"));
  Setting("TLS私钥", key);
  int32_t g[6] = {-1, -1, -1, -1, -1, -1};
  EXPECT_EQ(d.InitCard(1, &g[0], &g[1], &g[2], &g[3], &g[4], &g[5]), 0) << "no certificate, no start";
  Setting("TLS证书", cert);
  Start();
  const std::string options = "OPTIONS sip:127.0.0.1:" + std::to_string(tlsPort) +
                              ";transport=tls SIP/2.0\r\nVia: SIP/2.0/TLS 127.0.0.1:5999;branch=z9hG4bKtls1\r\n"
                              "Max-Forwards: 70\r\nFrom: <sip:probe@127.0.0.1>;tag=t1\r\nTo: <sip:127.0.0.1>\r\n"
                              "Call-ID: tls-probe-1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
  m_home.Write("options.txt", options);
  const std::string command = "timeout 5 openssl s_client -quiet -verify_return_error -CAfile " + cert +
                              " -verify_ip 127.0.0.1 -connect 127.0.0.1:" + std::to_string(tlsPort) + " < " +
                              m_home.File("options.txt") + " 2>/dev/null";
  std::string answer;
  if (std::FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[1024];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) answer.append(buffer, n);
    pclose(pipe);
  }
  EXPECT_EQ(answer.rfind("SIP/2.0 200 OK", 0), 0u) << answer;
}

// A softphone over TLS: baresip, trusting the driver's certificate, registers on the TLS port,
// is rung back over its TLS connection and answers.
TEST_F(TrellisTest, PhoneRegistersAndIsRungOverTls) {
  const std::string cert = m_home.File("host.crt");
  int tlsPort = 0;
  ASSERT_NO_FATAL_FAILURE(UseTls(&tlsPort));
  OneExtension();
  Start();
  const int agentLine = 2;
  trellis::test::BaresipOptions options;
  options.account = "<sip:8001@127.0.0.1:" + std::to_string(tlsPort) + ";transport=tls>;auth_pass=s3cret;regint=60";
  options.caFile = cert;
  trellis::test::BaresipPeer agent(options);
  ASSERT_TRUE(agent.WaitFor("REGISTER_OK")) << agent.Report();
  ASSERT_TRUE(Act(agentLine, card::kCmdRing));
  EXPECT_TRUE(Eventually([&] { return Info(agentLine, card::kInfoOffHook) != 0; })) << agent.Report();
  EXPECT_TRUE(agent.Hangup().ok);
  EXPECT_TRUE(agent.WaitFor("CALL_CLOSED", 5));
  EXPECT_TRUE(Eventually([&] { return Info(agentLine, card::kInfoAgentHungUp) != 0; }));
  // Rung again, and this time hung up by the host: the BYE goes over the phone's connection
  // too, not to a new one at its Contact (which takes no TLS connections).
  ASSERT_TRUE(Act(agentLine, card::kCmdRing));
  EXPECT_TRUE(Eventually([&] { return Info(agentLine, card::kInfoOffHook) != 0; })) << agent.Report();
  const card::ChannelPair pair{0, agentLine};
  ASSERT_TRUE(Act(0, card::kCmdDisconnectUser, &pair));
  const auto closed = agent.WaitEvent("CALL_CLOSED", 5);
  ASSERT_TRUE(closed) << agent.Report();
  EXPECT_EQ(closed->param, "Connection reset by peer") << "baresip's word for the host's BYE";
}

// Everything under 媒体加密=必须: a softphone calls a trunk over TLS, and the ring of a phone
// registered over TLS offers RTP/SAVP with our key; baresip, which takes nothing else, answers
// both with its own keys. Joined, each hears the other: the caller's 600 Hz reaches the agent
// and the agent's 440 Hz the caller, both decrypted by baresip and checked by the driver.
TEST_F(TrellisTest, SoftphonesOverTlsTalkThroughTheDriverWithSrtp) {
  const std::string cert = m_home.File("host.crt");
  int tlsPort = 0;
  ASSERT_NO_FATAL_FAILURE(UseTls(&tlsPort));
  Setting("媒体加密", "必须");
  OneExtension();
  Start();
  const int agentLine = 2;
  trellis::test::BaresipOptions agentOptions;
  agentOptions.account = "<sip:8001@127.0.0.1:" + std::to_string(tlsPort) + ";transport=tls>;auth_pass=s3cret;regint=60";
  agentOptions.caFile = cert;
  agentOptions.mediaEncryption = "srtp-mand";
  trellis::test::BaresipPeer agent(agentOptions);
  ASSERT_TRUE(agent.WaitFor("REGISTER_OK")) << agent.Report();

  m_home.Write("caller.wav", trellis::test::WavBytes(trellis::test::Tone(600, 20000)));
  trellis::test::BaresipOptions callerOptions;
  callerOptions.account = "<sip:13800138000@127.0.0.1>;regint=0";
  callerOptions.caFile = cert;
  callerOptions.mediaEncryption = "srtp-mand";
  callerOptions.sourceWav = m_home.File("caller.wav");
  trellis::test::BaresipPeer caller(callerOptions);
  ASSERT_TRUE(caller.Started()) << caller.StartError();
  ASSERT_TRUE(caller.Dial("sip:95500@127.0.0.1:" + std::to_string(tlsPort) + ";transport=tls").ok);
  ASSERT_TRUE(Eventually([&] { return Info(0, card::kInfoNewCall) != 0; })) << caller.Report();
  ASSERT_TRUE(caller.WaitFor("CALL_ESTABLISHED", 5)) << caller.Report();

  ASSERT_TRUE(Act(agentLine, card::kCmdRing));
  ASSERT_TRUE(Eventually([&] { return Info(agentLine, card::kInfoOffHook) != 0; })) << agent.Report();
  for (auto* phone : {&caller, &agent}) {
    const auto menc = phone->WaitEvent("CALL_MENC", 5);
    ASSERT_TRUE(menc) << phone->Report();
    EXPECT_EQ(menc->param, "0,audio,AES_CM_128_HMAC_SHA1_80");
  }
  const card::ChannelPair pair{0, agentLine};
  ASSERT_TRUE(Act(0, card::kCmdConnectUser, &pair));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // they talk
  ASSERT_TRUE(Act(0, card::kCmdDisconnectUser, &pair));
  EXPECT_TRUE(agent.WaitFor("CALL_CLOSED", 5)) << agent.Report();
  Act(0, card::kCmdHangUp);
  EXPECT_TRUE(caller.WaitFor("CALL_CLOSED", 5)) << caller.Report();
  const std::map<std::string, uint64_t> stats = Stats();
  EXPECT_GT(stats.at("srtp_packets_in"), 200u);
  EXPECT_GT(stats.at("srtp_packets_out"), 200u);
  EXPECT_EQ(stats.at("srtp_dropped_unauthenticated"), 0u);
  EXPECT_GT(trellis::test::ToneShare(agent.Heard(), 600), 0.2) << "the caller, heard by the agent\n" << agent.Report();
  EXPECT_GT(trellis::test::ToneShare(caller.Heard(), 440), 0.2) << "the agent, heard by the caller\n" << caller.Report();
}

// A carrier called over TLS must prove it is the host the template names: openssl's server with
// a certificate nobody vouches for, or with one a trusted authority made for another name,
// never sees the INVITE (its SDP may carry the call's keys) and the call fails; one whose
// certificate is trusted (TLS信任证书) and names the template's address gets it.
TEST_F(TrellisTest, CalledTlsPeerMustShowACertificateForItsAddress) {
  const std::string hostCert = m_home.File("host.crt"), hostKey = m_home.File("host.key");
  const std::string loopCert = m_home.File("loop.crt"), loopKey = m_home.File("loop.key");
  const std::string otherCert = m_home.File("other.crt"), otherKey = m_home.File("other.key");
  ASSERT_TRUE(trellis::test::MakeCertificate(hostCert, hostKey));
  ASSERT_TRUE(trellis::test::MakeCertificate(loopCert, loopKey));
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=other.example -addext "
                         "subjectAltName=DNS:other.example -keyout " + otherKey + " -out " + otherCert + " >/dev/null 2>&1")
                            .c_str()),
            0);
  struct Row {
    const char* name;
    std::string cert, key, trusted;  // the server's; what the driver trusts (empty: the system's)
    bool reached;
  };
  const Row rows[] = {
      {"nobody vouches for it", loopCert, loopKey, "", false},
      {"trusted, for another name", otherCert, otherKey, otherCert, false},
      {"trusted, for the template's address", loopCert, loopKey, loopCert, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int port = xvc::test::FreeTcpPort();
    xvc::test::ChildProcess server("/usr/bin/openssl", {"s_server", "-accept", std::to_string(port), "-cert", row.cert,
                                                        "-key", row.key, "-quiet"}, {});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // listening
    Setting("外呼地址模板", "sip:{号码}@127.0.0.1:" + std::to_string(port) + ";transport=tls");
    Setting("TLS端口", std::to_string(xvc::test::FreeTcpPort()));
    Setting("TLS证书", hostCert);
    Setting("TLS私钥", hostKey);
    Setting("TLS信任证书", row.trusted);
    Start();
    ASSERT_TRUE(Dial(0, "02161234567"));
    if (row.reached) {
      EXPECT_TRUE(server.WaitFor("INVITE sip:02161234567@", 5)) << server.Output();
    } else {
      EXPECT_TRUE(Eventually([&] { return Info(0, card::kInfoCallOutcome) != 0; }, 5));
      EXPECT_EQ(Info(0, card::kInfoCallOutcome), 2) << "failed";
      EXPECT_EQ(server.Output().find("INVITE"), std::string::npos) << server.Output();
    }
    Act(0, card::kCmdHangUp);
    d.CloseCard();
    server.Kill();
  }
}

// Credentials of CTI.ini answer the challenges of a registrar and of a gateway that wants to
// know who calls, and the password is never written where a person could read it.
TEST_F(TrellisTest, RegistersAndAuthenticatesWithItsAccount) {
  trellis::test::SippOptions registrarOptions;
  registrarOptions.scenario = "uas_registrar.xml";
  registrarOptions.keys = {{"auth_user", "trunk77"}, {"auth_pass", "Pa55-word"}, {"expires", "600"}};
  trellis::test::SippPeer registrar(registrarOptions);
  trellis::test::SippOptions gatewayOptions;
  gatewayOptions.scenario = "uas_auth_answer.xml";
  gatewayOptions.keys = {{"auth_user", "trunk77"}, {"auth_pass", "Pa55-word"}};
  trellis::test::SippPeer gateway(gatewayOptions);
  Setting("注册服务器", registrar.Address());
  Setting("用户名", "trunk77");
  Setting("密码", "Pa55-word");
  Setting("外呼地址模板", "sip:{号码}@" + gateway.Address());

  // Everything the driver says goes to standard error: kept aside to be read.
  const std::string logPath = m_home.File("driver.log");
  fflush(stderr);
  const int savedStderr = dup(2);
  const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(log, 2);
  Start();
  EXPECT_EQ(registrar.Wait(10), 0) << registrar.Report();
  ASSERT_TRUE(Dial(0, "02161234567"));
  EXPECT_TRUE(Eventually([&] { return Info(0, card::kInfoCallOutcome) != 0; }));
  EXPECT_EQ(Info(0, card::kInfoCallOutcome), 1) << gateway.Report();
  Act(0, card::kCmdHangUp);
  EXPECT_EQ(gateway.Wait(10), 0) << gateway.Report();
  d.CloseCard();
  fflush(stderr);
  dup2(savedStderr, 2);
  close(savedStderr);
  close(log);
  const std::string said = m_home.Read("driver.log");
  EXPECT_NE(said.find("SIP 127.0.0.1"), std::string::npos) << "the driver's own lines were captured";
  EXPECT_EQ(said.find("Pa55-word"), std::string::npos) << said;
}

// Prompts in the forms a user has at hand: a 16-bit PCM WAV file (turned into A-law by the
// converters), and a file that does not exist (the play ends at once).
TEST_F(TrellisTest, PlaysWavPromptsAndEndsAMissingOne) {
  Start();
  RtpPeer media;
  auto caller = CallIn(media, 0, "8 101", "101", "1");
  ASSERT_TRUE(caller);
  ASSERT_TRUE(Act(0, card::kCmdPlay, m_home.File("nowhere.vox").c_str()));
  EXPECT_TRUE(Eventually([&] { return Info(0, card::kInfoPlayIdle) != 0; }, 2));

  const std::vector<int16_t> tone = trellis::test::Tone(1000, 500);
  m_home.Write("pcm.wav", trellis::test::WavBytes(tone));
  ASSERT_TRUE(Act(0, card::kCmdPlay, m_home.File("pcm.wav").c_str()));
  EXPECT_EQ(Info(0, card::kInfoPlayIdle), 0);
  EXPECT_TRUE(Eventually([&] { return Info(0, card::kInfoPlayIdle) != 0; }, 5));
  std::vector<uint8_t> heard;
  for (const auto& p : media.Packets()) heard.insert(heard.end(), p.payload.begin(), p.payload.end());
  EXPECT_GT(trellis::test::ToneShare(Linear(heard), 1000), 0.3) << "the PCM prompt was heard";
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(m_home.File("TempWav"))) left.push_back(e.path().string());
  EXPECT_TRUE(left.empty()) << "converted copies are removed once played: " << left.front();

  // 8-bit stereo at 16 kB/s, which was read as 16-bit mono noise, is a form the converters do
  // not handle: the play ends at once, and the operator reads why.
  std::string stereo = trellis::test::WavBytes(tone, 8000, 1);
  stereo[22] = 2;                                        // channels
  stereo[34] = 8;                                        // bits: 16000 bytes a second, 2 a frame
  m_home.Write("stereo.wav", stereo);
  const size_t linesBefore = trellis::test::OperatorLinesSeen().size();
  ASSERT_TRUE(Act(0, card::kCmdPlay, m_home.File("stereo.wav").c_str()));
  EXPECT_TRUE(Eventually([&] { return Info(0, card::kInfoPlayIdle) != 0; }, 2));
  EXPECT_TRUE(Eventually([&] {
    d.InitLink();
    return trellis::test::OperatorLinesSeen().size() > linesBefore;
  }, 2));
  const std::vector<std::string> shown = trellis::test::OperatorLinesSeen();
  ASSERT_GT(shown.size(), linesBefore);
  EXPECT_EQ(shown.back(), "SIP: 拒绝放音 " + m_home.File("stereo.wav") +
                              ": WAV 格式不能转换 (只放 8000 Hz 单声道的 A 律、8 位或 16 位 PCM)");

  // However a prompt ends, its copy goes: stopped while most of it is still on the disk (ten
  // seconds, beyond the read-ahead), replaced by another prompt, or cut by the hang-up.
  m_home.Write("long.wav", trellis::test::WavBytes(trellis::test::Tone(440, 10000)));
  auto copies = [&] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(m_home.File("TempWav"))) n += e.is_regular_file();
    return n;
  };
  for (const char* ending : {"stopped", "replaced", "hung up"}) {
    SCOPED_TRACE(ending);
    ASSERT_TRUE(Act(0, card::kCmdPlay, m_home.File("long.wav").c_str()));
    ASSERT_TRUE(Eventually([&] { return copies() == 1; }, 5)) << "the copy is made";
    if (std::string(ending) == "stopped") Act(0, card::kCmdStopPlay);
    if (std::string(ending) == "replaced") Act(0, card::kCmdPlay, m_home.File("nowhere.vox").c_str());
    if (std::string(ending) == "hung up") Act(0, card::kCmdHangUp);
    EXPECT_TRUE(Eventually([&] { return copies() == 0; }, 5)) << "the copy is removed";
  }
  EXPECT_EQ(caller->Wait(), 0) << caller->Errors();
}

// Streamed audio for a bridge (1026-1029, 519): what the caller says is kept for the bridge to
// read, what the bridge writes goes to the caller in order and ahead of the prompt, a flush
// drops what waits, the queue is bounded, and nothing is kept or sent once the stream stops.
TEST_F(TrellisTest, StreamsAudioBothWaysForABridge) {
  Start();
  RtpPeer media;
  auto caller = CallIn(media, 0, "8 101", "101", "1");
  ASSERT_TRUE(caller);
  card::AudioBlock refused{nullptr, 0, 0};
  std::vector<uint8_t> some(160, 0x11);
  refused.data = some.data();
  refused.length = 160;
  EXPECT_FALSE(Act(0, card::kCmdAudioWrite, &refused)) << "not streaming";
  int32_t on = 1;
  ASSERT_TRUE(Act(0, card::kCmdAudioStream, &on));
  m_home.Write("prompt.vox", std::string(8000 * 5, '\x2A'));
  ASSERT_TRUE(Act(0, card::kCmdPlay, m_home.File("prompt.vox").c_str()));

  // The caller speaks 10 frames, each of its own byte.
  for (uint8_t f = 0; f < 10; ++f) {
    std::vector<uint8_t> frame(160, uint8_t(0x40 + f));
    media.SendAudio(8, frame.data());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<uint8_t> got;
  ASSERT_TRUE(Eventually([&] {
    uint8_t buffer[4000];
    card::AudioBlock block{buffer, int32_t(sizeof buffer), 0};
    Act(0, card::kCmdAudioRead, &block);
    got.insert(got.end(), buffer, buffer + block.length);
    return got.size() >= 1600;
  })) << got.size();
  for (size_t i = 0; i < 1600; ++i) ASSERT_EQ(got[i], uint8_t(0x40 + i / 160)) << i;

  // The bridge speaks 2.5 frames: all of it reaches the caller, in order, instead of the prompt.
  std::vector<uint8_t> said(400);
  for (size_t i = 0; i < said.size(); ++i) said[i] = uint8_t(0x60 + i / 100);
  card::AudioBlock write{said.data(), 0, int32_t(said.size())};
  const size_t before = media.Packets().size();
  ASSERT_TRUE(Act(0, card::kCmdAudioWrite, &write));
  EXPECT_GT(Info(0, card::kInfoAudioQueued), 0);
  std::vector<uint8_t> heard;
  ASSERT_TRUE(Eventually([&] {
    heard.clear();
    const auto packets = media.Packets();
    for (size_t p = before; p < packets.size(); ++p)
      for (uint8_t b : packets[p].payload)
        if (b >= 0x60 && b < 0x64) heard.push_back(b);
    return heard.size() >= said.size();
  })) << heard.size();
  EXPECT_EQ(heard, said);
  EXPECT_TRUE(Eventually([&] { return Info(0, card::kInfoAudioQueued) == 0; }));

  // More than two seconds at once is refused; a flush drops what waits.
  std::vector<uint8_t> long3s(8000 * 3, 0x70);
  card::AudioBlock tooLong{long3s.data(), 0, int32_t(long3s.size())};
  EXPECT_FALSE(Act(0, card::kCmdAudioWrite, &tooLong));
  std::vector<uint8_t> second(8000, 0x71);
  card::AudioBlock one{second.data(), 0, int32_t(second.size())};
  ASSERT_TRUE(Act(0, card::kCmdAudioWrite, &one));
  ASSERT_TRUE(Act(0, card::kCmdAudioFlush));
  EXPECT_EQ(Info(0, card::kInfoAudioQueued), 0);

  int32_t off = 0;
  ASSERT_TRUE(Act(0, card::kCmdAudioStream, &off));
  std::vector<uint8_t> frame(160, 0x55);
  media.SendAudio(8, frame.data());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  uint8_t buffer[400];
  card::AudioBlock block{buffer, int32_t(sizeof buffer), 0};
  ASSERT_TRUE(Act(0, card::kCmdAudioRead, &block));
  EXPECT_EQ(block.length, 0) << "nothing is kept once the stream stops";
  Act(0, card::kCmdHangUp);
  EXPECT_EQ(caller->Wait(), 0) << caller->Errors();
}

// Garbage at the driver's doors: malformed SIP, an RTP flood of junk and of oversized packets
// on a call's port. The call carries on and the next caller is served.
TEST_F(TrellisTest, SurvivesGarbageAndFloods) {
  Start();
  RtpPeer media;
  auto caller = CallIn(media, 0, "8 101", "101", "1");
  ASSERT_TRUE(caller);
  uint16_t junkPort = 0;
  const int junk = trellis::test::BoundUdpSocket(&junkPort);
  sockaddr_in sip{};
  sip.sin_family = AF_INET;
  sip.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sip.sin_port = htons(uint16_t(m_sipPort));
  const std::vector<std::string> bad = {
      "INVITE sip:1@127.0.0.1 SIP/2.0\r\n\r\n",
      "INVITE\r\nVia: x\r\n\r\n",
      "SIP/2.0 200 OK\r\nCSeq: banana\r\n\r\n",
      std::string(3000, 'A'),
      "INVITE sip:1@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:1;branch=z9hG4bKx\r\nFrom: <sip:a@b>;tag=1\r\n"
      "To: <sip:1@127.0.0.1>\r\nCall-ID: junk\r\nCSeq: 1 INVITE\r\nContent-Type: application/sdp\r\n"
      "Content-Length: 9\r\n\r\nv=0\r\nm=\r\n"};
  for (const std::string& b : bad) sendto(junk, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&sip), sizeof sip);
  std::vector<uint8_t> big(4000, 0x80);
  for (int i = 0; i < 5000; ++i) {
    const uint8_t small[3] = {0x80, 8, 0};
    media.SendRaw(small, sizeof small);
    media.SendRaw(big.data(), big.size());
    if (i % 500 == 0) media.SendKey(101, 5);
    // Short breaths keep the flood within what the kernel buffers while the machine is busy
    // with other tests; the driver still meets thousands of bad packets in a row.
    if (i % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  media.SendKey(101, 5);  // one that no flood can have pushed out of the kernel's buffer
  close(junk);
  EXPECT_EQ(Info(0, card::kInfoInCall), 1);
  // Every packet dropped is counted (those that reached the socket: a flood this fast also
  // overflows the kernel's buffer).
  using StatsFn = int32_t (*)(char*, int32_t);
  auto stats = reinterpret_cast<StatsFn>(xvc::FindExport(xvc::LoadModule("Trellis"), "TrellisStats"));
  ASSERT_NE(stats, nullptr);
  char text[2048];
  Eventually([&] {
    stats(text, sizeof text);
    const char* at = std::strstr(text, "rtp_dropped_malformed ");
    return at && std::atol(at + 22) >= 1000;
  }, 3);
  const char* at = std::strstr(text, "rtp_dropped_malformed ");
  ASSERT_NE(at, nullptr) << text;
  EXPECT_GE(std::atol(at + 22), 1000) << text;
  EXPECT_EQ(CollectKeys(0, 1), "5") << "keys still arrive";
  Act(0, card::kCmdHangUp);
  EXPECT_EQ(caller->Wait(), 0) << caller->Errors();
  EXPECT_EQ(Info(0, card::kInfoNewCall), 0);
  RtpPeer media2;
  Sipp next("uac_media_peer.xml", Target(),
            {{"rtp_port", std::to_string(media2.port())}, {"codecs", "8 101"}, {"event_pt", "101"}, {"called", "2"}});
  ASSERT_TRUE(Eventually([&] { return Info(0, card::kInfoNewCall) != 0 || Info(1, card::kInfoNewCall) != 0; }))
      << next.Errors();
  Act(0, card::kCmdHangUp);
  Act(1, card::kCmdHangUp);
  EXPECT_EQ(next.Wait(), 0) << next.Errors();
}

// A caller joined to an outgoing call that still rings (as an extension's outside call is, or
// a call-out's bridge) hears a ring-back tone until the far end answers or ends.
TEST_F(TrellisTest, JoinedCallerHearsRingBackWhileTheFarEndRings) {
  trellis::test::SippOptions ringing;
  ringing.scenario = "uas_no_answer.xml";
  ringing.recvTimeoutMs = 20000;
  trellis::test::SippPeer far(ringing);
  Setting("外呼地址模板", "sip:{号码}@" + far.Address());
  Setting("外呼超时毫秒", "2500");
  Start();
  RtpPeer media;
  auto caller = CallIn(media);
  ASSERT_TRUE(caller);
  ASSERT_TRUE(Dial(1, "800"));
  const card::ChannelPair pair{0, 1};
  ASSERT_TRUE(Act(0, card::kCmdBridge, &pair));
  const size_t before = media.Packets().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  std::vector<uint8_t> heard;
  const auto packets = media.Packets();
  for (size_t i = before; i < packets.size(); ++i) heard.insert(heard.end(), packets[i].payload.begin(), packets[i].payload.end());
  EXPECT_GT(trellis::test::ToneShare(Linear(heard), 450), 0.5) << "ring-back while the far end rings";
  EXPECT_EQ(Info(1, card::kInfoInCall), 1) << "a ringing outgoing call is a call in progress";
  EXPECT_TRUE(Eventually([&] { return Info(1, card::kInfoCallOutcome) == 2; }));
  EXPECT_EQ(far.Wait(10), 0) << far.Report();
  Act(0, card::kCmdUnbridge);
  Act(1, card::kCmdHangUp);
  Act(0, card::kCmdHangUp);
  EXPECT_EQ(caller->Wait(), 0) << caller->Errors();
}

// A far end that sends its own audio before it answers (183 with SDP): the joined caller hears
// that instead of the driver's ring-back.
TEST_F(TrellisTest, JoinedCallerHearsTheFarEndsEarlyMedia) {
  RtpPeer farMedia;
  trellis::test::SippOptions early;
  early.scenario = "uas_early_media.xml";
  early.keys = {{"rtp_port", std::to_string(farMedia.port())}, {"ring_ms", "2000"}};
  trellis::test::SippPeer far(early);
  Setting("外呼地址模板", "sip:{号码}@" + far.Address());
  Start();
  RtpPeer media;
  auto caller = CallIn(media);
  ASSERT_TRUE(caller);
  ASSERT_TRUE(Dial(1, "800"));
  const card::ChannelPair pair{0, 1};
  ASSERT_TRUE(Act(0, card::kCmdBridge, &pair));
  ASSERT_TRUE(farMedia.WaitForDriver(3)) << far.Report();
  EXPECT_NE(Info(1, card::kInfoCallOutcome), 1) << "still ringing";
  const std::vector<int16_t> tone = trellis::test::Tone(700, 20);
  std::vector<uint8_t> frame;
  for (int16_t v : tone) frame.push_back(trellis::LinearToAlaw(v));
  const size_t before = media.Packets().size();
  for (int i = 0; i < 30; ++i) {
    farMedia.SendAudio(8, frame.data());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<uint8_t> heard;
  const auto packets = media.Packets();
  for (size_t i = before; i < packets.size(); ++i) heard.insert(heard.end(), packets[i].payload.begin(), packets[i].payload.end());
  EXPECT_GT(trellis::test::ToneShare(Linear(heard), 700), 0.4) << "the far end's announcement";
  EXPECT_LT(trellis::test::ToneShare(Linear(heard), 450), 0.05) << "no ring-back over it";
  EXPECT_TRUE(Eventually([&] { return Info(1, card::kInfoCallOutcome) == 1; }));
  Act(0, card::kCmdUnbridge);
  Act(1, card::kCmdHangUp);
  EXPECT_EQ(far.Wait(10), 0) << far.Report();
  Act(0, card::kCmdHangUp);
  EXPECT_EQ(caller->Wait(), 0) << caller->Errors();
}

// A dialled trunk whose far end hangs up stays its call-out's until the core hangs it up: a
// caller arriving in between is not put on it (the core's hang-up would cut them off).
TEST_F(TrellisTest, DialledTrunkIsFreedOnlyByTheHangUp) {
  trellis::test::SippOptions o;
  o.scenario = "uas_answer.xml";
  o.keys = {{"bye_after_ms", "200"}};
  trellis::test::SippPeer far(o);
  Setting("外呼地址模板", "sip:{号码}@" + far.Address());
  Setting("通道数", "1");
  Start(1);
  ASSERT_TRUE(Dial(0, "800"));
  ASSERT_TRUE(Eventually([&] { return Info(0, card::kInfoCallOutcome) == 1; })) << far.Report();
  EXPECT_EQ(far.Wait(10), 0) << far.Report();
  EXPECT_TRUE(Eventually([&] { return Info(0, card::kInfoInCall) == 0; })) << "the far end's BYE ends it";
  EXPECT_EQ(Info(0, card::kInfoNewCall), 0);
  Sipp early("uac_refused.xml", Target(), {{"codecs", "8 101"}, {"expect", "486"}});
  EXPECT_EQ(early.Wait(), 0) << early.Errors();
  ASSERT_TRUE(Act(0, card::kCmdHangUp));
  RtpPeer media;
  auto caller = CallIn(media);
  ASSERT_TRUE(caller);
  Act(0, card::kCmdHangUp);
  EXPECT_EQ(caller->Wait(), 0) << caller->Errors();
}

INSTANTIATE_TEST_SUITE_P(Trellis, Outbound,
                         ::testing::Values(OutCase{"Answered", "uas_answer.xml", 1},
                                           OutCase{"Busy", "uas_busy.xml", 2},
                                           OutCase{"NotAnswered", "uas_no_answer.xml", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

struct OurHangUpCase {
  const char* name;
  const char* scenario;  // the far end; empty: a socket that never answers
  bool waitForAnswer;
};

class OurHangUp : public TrellisTest, public ::testing::WithParamInterface<OurHangUpCase> {};

// The core ends an outgoing call itself (the caller of a bridged callout hung up, a callout ran
// out of time, an extension's phone hung up first) in each stage of the call: the trunk is idle
// at once, takes the next dial as soon as its session is gone, and then a caller.
TEST_P(OurHangUp, LeavesTheTrunkUsable) {
  const OurHangUpCase& c = GetParam();
  RtpPeer media;
  std::unique_ptr<Sipp> far;
  uint16_t silentPort = 0;  // a far end that never answers
  const int mute = trellis::test::BoundUdpSocket(&silentPort);
  int farPort = silentPort;
  if (c.scenario[0] != 0) {
    far = std::make_unique<Sipp>(c.scenario, "",
                                 std::map<std::string, std::string>{{"rtp_port", std::to_string(media.port())},
                                                                    {"ring_ms", c.waitForAnswer ? "100" : "20000"}});
    farPort = far->port();
  }
  Setting("外呼地址模板", "sip:{号码}@127.0.0.1:" + std::to_string(farPort));
  Setting("通道数", "1");
  Start(1);
  ASSERT_TRUE(Dial(0, "13700137000"));
  if (c.waitForAnswer) {
    ASSERT_TRUE(Eventually([&] { return Info(0, card::kInfoCallOutcome) == 1; })) << far->Errors();
  } else {
    EXPECT_TRUE(Eventually([&] { return Info(0, card::kInfoDialled) != 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the far end has rung, or sent its early media
    EXPECT_EQ(Info(0, card::kInfoCallOutcome), 0) << "still waiting for the answer";
  }
  ASSERT_TRUE(Act(0, card::kCmdHangUp));
  EXPECT_EQ(Info(0, card::kInfoInCall), 0);
  EXPECT_TRUE(Eventually([&] { return Dial(0, "13700137001"); }, 5)) << "the trunk takes the next dial";
  ASSERT_TRUE(Act(0, card::kCmdHangUp));
  RtpPeer callerMedia;
  auto caller = CallIn(callerMedia);
  ASSERT_TRUE(caller) << "the trunk takes a caller";
  Act(0, card::kCmdHangUp);
  EXPECT_EQ(caller->Wait(), 0) << caller->Errors();
  close(mute);
}

INSTANTIATE_TEST_SUITE_P(Trellis, OurHangUp,
                         ::testing::Values(OurHangUpCase{"Dialling", "", false},
                                           OurHangUpCase{"Ringing", "uas_no_answer.xml", false},
                                           OurHangUpCase{"EarlyMedia", "uas_early_media.xml", false},
                                           OurHangUpCase{"Answered", "uas_answer.xml", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Agents' phones: an extension registers with its password (a wrong one is refused, one
// without a password in CTI.ini can never register and is never rung); rung, it answers and
// is joined to a caller, both hear each other, the conversation is recorded with both voices,
// and when the agent hangs up the line says so.
TEST_F(TrellisTest, ExtensionRegistersIsRungAndJoinsTheCaller) {
  Setting("内线数", "2");
  Setting("内线1用户名", "8001");
  Setting("内线1密码", "s3cret");
  Setting("内线2用户名", "8002");
  int32_t g[6] = {-1, -1, -1, -1, -1, -1};
  ASSERT_EQ(d.InitCard(1, &g[0], &g[1], &g[2], &g[3], &g[4], &g[5]), 1);
  ASSERT_EQ(g[1], 2);
  ASSERT_EQ(g[2], 2) << "extensions follow the trunks";
  ASSERT_EQ(g[3], 2);
  const int agentLine = 2, unregisteredLine = 3;
  const std::string registrar = "127.0.0.1:" + std::to_string(m_sipPort);

  trellis::test::BaresipOptions wrong;
  wrong.account = "<sip:8001@" + registrar + ">;auth_pass=guess;regint=60";
  trellis::test::BaresipPeer intruder(wrong);
  ASSERT_TRUE(intruder.Started()) << intruder.StartError();
  EXPECT_TRUE(intruder.WaitFor("REGISTER_FAIL")) << intruder.Report();
  trellis::test::BaresipOptions noPassword;
  noPassword.account = "<sip:8002@" + registrar + ">;auth_pass=;regint=60";
  trellis::test::BaresipPeer stranger(noPassword);
  EXPECT_TRUE(stranger.WaitFor("REGISTER_FAIL")) << stranger.Report();
  EXPECT_FALSE(Act(unregisteredLine, card::kCmdRing)) << "an extension that never registered is not rung";

  trellis::test::BaresipOptions agentOptions;
  agentOptions.account = "<sip:8001@" + registrar + ">;auth_pass=s3cret;regint=60";
  trellis::test::BaresipPeer agent(agentOptions);
  ASSERT_TRUE(agent.WaitFor("REGISTER_OK")) << agent.Report();

  RtpPeer media;
  auto caller = CallIn(media, 0, "8 101", "101", "1");
  ASSERT_TRUE(caller);
  ASSERT_TRUE(Act(agentLine, card::kCmdRing));
  ASSERT_TRUE(Eventually([&] { return Info(agentLine, card::kInfoOffHook) != 0; })) << agent.Report();
  EXPECT_EQ(Info(agentLine, card::kInfoAgentHungUp), 0);
  // As the agent transfer does it: stop the ringing, join, record.
  Act(agentLine, card::kCmdRelease);
  const card::ChannelPair pair{0, agentLine};
  ASSERT_TRUE(Act(0, card::kCmdConnectUser, &pair));
  card::RecordBlock block{};
  std::strncpy(block.path, m_home.File("talk.vox").c_str(), sizeof block.path - 1);
  block.maxMs = 60000;
  ASSERT_TRUE(Act(0, card::kCmdRecord, &block));

  const std::vector<int16_t> tone = trellis::test::Tone(1000, 20);
  std::vector<uint8_t> frame;
  for (int16_t v : tone) frame.push_back(trellis::LinearToAlaw(v));
  const size_t before = media.Packets().size();
  for (int i = 0; i < 100; ++i) {
    media.SendAudio(8, frame.data());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Act(0, card::kCmdStopRecord);
  std::vector<uint8_t> callerHeard;
  const auto packets = media.Packets();
  for (size_t i = before; i < packets.size(); ++i)
    callerHeard.insert(callerHeard.end(), packets[i].payload.begin(), packets[i].payload.end());
  EXPECT_GT(trellis::test::ToneShare(Linear(callerHeard), 440), 0.5) << "the caller hears the agent";

  EXPECT_TRUE(agent.Hangup().ok);
  EXPECT_TRUE(Eventually([&] { return Info(agentLine, card::kInfoAgentHungUp) != 0; }));
  EXPECT_EQ(Info(agentLine, card::kInfoOffHook), 0);
  EXPECT_GT(trellis::test::ToneShare(agent.Heard(), 1000), 0.3) << "the agent hears the caller\n" << agent.Report();

  std::string talk;
  Eventually([&] { return (talk = m_home.Read("talk.vox")).size() >= 8000; }, 5);
  const std::vector<uint8_t> recorded(talk.begin(), talk.end());
  EXPECT_GT(trellis::test::ToneShare(Linear(recorded), 1000), 0.1) << "the caller's voice is recorded";
  EXPECT_GT(trellis::test::ToneShare(Linear(recorded), 440), 0.1) << "the agent's voice is recorded";
  Act(0, card::kCmdDisconnectUser, &pair);
  Act(0, card::kCmdHangUp);
  EXPECT_EQ(caller->Wait(), 0) << caller->Errors();
}

// An agent's phone that calls out through the platform: it must prove who it is, its call is
// taken at once, and the number it dialled waits for the extension-dialling scan (516, 517).
TEST_F(TrellisTest, PhoneDialsOutThroughThePlatform) {
  OneExtension();
  Start();
  const int phoneLine = 2;
  trellis::test::BaresipOptions options;
  options.account = "<sip:8001@127.0.0.1:" + std::to_string(m_sipPort) + ">;auth_pass=s3cret;regint=60";
  trellis::test::BaresipPeer phone(options);
  ASSERT_TRUE(phone.WaitFor("REGISTER_OK")) << phone.Report();
  EXPECT_EQ(Info(phoneLine, card::kInfoOffHook), 0);
  ASSERT_TRUE(phone.Dial("sip:0012@127.0.0.1:" + std::to_string(m_sipPort)).ok);
  ASSERT_TRUE(phone.WaitFor("CALL_ESTABLISHED")) << phone.Report();
  EXPECT_EQ(Info(phoneLine, card::kInfoOffHook), 1);
  EXPECT_EQ(Info(phoneLine, card::kInfoDigitCount), 4);
  std::string digits;
  Info(phoneLine, card::kInfoDigits, &digits);
  EXPECT_EQ(digits, "0012");
  EXPECT_EQ(Info(0, card::kInfoNewCall), 0) << "a phone's own call is not a trunk's caller";
  EXPECT_TRUE(phone.Hangup().ok);
  EXPECT_TRUE(Eventually([&] { return Info(phoneLine, card::kInfoOffHook) == 0; }));
  EXPECT_EQ(Info(phoneLine, card::kInfoDigitCount), 0) << "hung up, the number is taken back";
}

// sipp's own stream (rtp_stream of a raw A-law file, looped) recorded into a ".vox": the bytes
// are a stretch of what sipp sent, the first and last packet aside.
TEST_F(TrellisTest, RecordsWhatSippStreamed) {
  std::string said(8000, '\0');
  for (size_t i = 0; i < said.size(); ++i) said[i] = char((i * 13 + i / 160) & 0xFF);
  const std::string source = m_home.Write("said.alaw", said);
  Start();
  trellis::test::SippOptions o;
  o.scenario = "uac_call.xml";
  o.target = Target();
  o.service = "95500";
  o.audioAlaw = source;
  o.keys = {{"codecs", "8 101"}, {"audio", "1"}, {"bye_after_ms", "0"}};
  trellis::test::SippPeer caller(o);
  ASSERT_TRUE(Eventually([&] { return Info(0, card::kInfoNewCall) != 0; })) << caller.Report();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the stream is running
  card::RecordBlock block{};
  std::strncpy(block.path, m_home.File("sipp.vox").c_str(), sizeof block.path - 1);
  block.maxMs = 10000;
  ASSERT_TRUE(Act(0, card::kCmdRecord, &block));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(Act(0, card::kCmdStopRecord));
  Act(0, card::kCmdHangUp);
  EXPECT_EQ(caller.Wait(20), 0) << caller.Report();
  std::string recorded;
  Eventually([&] { return (recorded = m_home.Read("sipp.vox")).size() >= 8000; }, 5);
  EXPECT_NEAR(double(recorded.size()), 12000.0, 1600.0) << "a second and a half";
  ASSERT_GT(recorded.size(), 320u);
  const std::string inner = recorded.substr(160, recorded.size() - 320);
  EXPECT_NE((said + said + said).find(inner), std::string::npos) << "the recording is a stretch of sipp's stream";
}

struct RecordCase {
  const char* name;
  const char* file;
};

class Recording : public TrellisTest, public ::testing::WithParamInterface<RecordCase> {};

// What the caller says is what the recording holds: a ".vox" file is the caller's A-law bytes
// as they came (the first and last packet may fall outside the recording), a WAV file the same
// audio as 8-bit PCM behind a 44-byte header, as the sound-card driver records. Packets from
// an address that is not the call's never reach it.
TEST_P(Recording, HoldsTheCallersAudio) {
  // What a caller said is not for other users, whatever umask the process runs with.
  xvc::test::ScopedUmask permissive(0);
  Start();
  RtpPeer media;
  auto caller = CallIn(media, 0, "8 101", "101", "1");
  ASSERT_TRUE(caller);
  card::RecordBlock block{};
  const std::string path = m_home.File(GetParam().file);
  std::strncpy(block.path, path.c_str(), sizeof block.path - 1);
  block.maxMs = 10000;
  ASSERT_TRUE(Act(0, card::kCmdRecord, &block));
  EXPECT_EQ(Info(0, card::kInfoRecording), 1);
  uint16_t strayPort = 0;
  const int stray = trellis::test::BoundUdpSocket(&strayPort);
  std::vector<uint8_t> said;
  for (int i = 0; i < 100; ++i) {
    std::vector<uint8_t> frame(160);
    for (size_t k = 0; k < frame.size(); ++k) frame[k] = uint8_t(i * 3 + k);
    media.SendAudio(8, frame.data());
    said.insert(said.end(), frame.begin(), frame.end());
    const std::vector<uint8_t> noise(160, 0x55);
    media.Send(false, 8, uint16_t(i), 0, noise.data(), noise.size(), stray);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  close(stray);
  ASSERT_TRUE(Act(0, card::kCmdStopRecord));
  EXPECT_EQ(Info(0, card::kInfoRecording), 0);
  Act(0, card::kCmdHangUp);
  EXPECT_EQ(caller->Wait(), 0) << caller->Errors();

  const bool vox = std::string(GetParam().file).ends_with(".vox");
  std::string bytes;
  Eventually([&] {
    bytes = m_home.Read(GetParam().file);
    return bytes.size() >= said.size() - 160 + (vox ? 0 : 44);
  }, 5);
  std::vector<uint8_t> recorded(bytes.begin(), bytes.end());
  EXPECT_EQ(xvc::test::AccessForOthers(path), 0);
  EXPECT_EQ(xvc::test::AccessForOthers(m_home.File("TempWav")), 0);
  if (!vox) {
    ASSERT_GE(recorded.size(), 44u);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(recorded[20], 1) << "PCM";
    EXPECT_EQ(recorded[34], 8) << "8 bits";
    uint32_t dataBytes;
    std::memcpy(&dataBytes, recorded.data() + 40, 4);
    EXPECT_EQ(dataBytes, recorded.size() - 44);
    recorded.erase(recorded.begin(), recorded.begin() + 44);
    for (uint8_t& b : said) b = uint8_t((trellis::AlawToLinear(b) >> 8) + 128);
  }
  EXPECT_NEAR(double(recorded.size()), double(said.size()), 320.0);
  const std::vector<uint8_t> inner(said.begin() + 160, said.end() - 160);
  EXPECT_NE(std::search(recorded.begin(), recorded.end(), inner.begin(), inner.end()), recorded.end());
  const std::vector<uint8_t> strayRun(160, vox ? 0x55 : uint8_t((trellis::AlawToLinear(0x55) >> 8) + 128));
  EXPECT_EQ(std::search(recorded.begin(), recorded.end(), strayRun.begin(), strayRun.end()), recorded.end())
      << "audio from a stray address was recorded";
}

INSTANTIATE_TEST_SUITE_P(Trellis, Recording,
                         ::testing::Values(RecordCase{"Vox", "said.vox"}, RecordCase{"Wav", "said.wav"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A caller whose every packet's timestamp jumps a second ahead cannot make the recording
// longer than the time it lasted: 40 bytes a packet must not become 8 kB on disk.
TEST_F(TrellisTest, RecordingIsBoundedByItsTimeHoweverTimestampsJump) {
  Start();
  RtpPeer media;
  auto caller = CallIn(media, 0, "8 101", "101", "1");
  ASSERT_TRUE(caller);
  card::RecordBlock block{};
  const std::string path = m_home.File("jumps.vox");
  std::strncpy(block.path, path.c_str(), sizeof block.path - 1);
  block.maxMs = 60000;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(Act(0, card::kCmdRecord, &block));
  const std::vector<uint8_t> tiny(40, 0x55);
  for (int i = 0; i < 50; ++i) {
    media.Send(false, 8, uint16_t(i), uint32_t(i) * 8000, tiny.data(), tiny.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(Act(0, card::kCmdStopRecord));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  Act(0, card::kCmdHangUp);
  EXPECT_EQ(caller->Wait(), 0) << caller->Errors();
  EXPECT_EQ(Info(0, card::kInfoRecordFailed), 0);
  d.CloseCard();  // the worker has written everything
  const size_t bytes = m_home.Read("jumps.vox").size();
  EXPECT_GT(bytes, 50u * 40) << "every packet's audio is there";
  EXPECT_LE(double(bytes), (seconds + 0.05) * 8000) << "no more than " << seconds << " s of audio";
}

// A recording whose file cannot be made says so (518), so that recordvox can fail.
TEST_F(TrellisTest, RecordingThatCannotBeWrittenIsReported) {
  Start();
  RtpPeer media;
  auto caller = CallIn(media, 0, "8 101", "101", "1");
  ASSERT_TRUE(caller);
  m_home.Write("plain", "");
  for (const char* target : {"plain/x.vox", "plain/x.wav"}) {
    SCOPED_TRACE(target);
    card::RecordBlock block{};
    std::strncpy(block.path, m_home.File(target).c_str(), sizeof block.path - 1);
    block.maxMs = 60000;
    ASSERT_TRUE(Act(0, card::kCmdRecord, &block));
    EXPECT_TRUE(Eventually([&] { return Info(0, card::kInfoRecordFailed) != 0; }, 5));
    Act(0, card::kCmdStopRecord);
  }
  card::RecordBlock good{};
  std::strncpy(good.path, m_home.File("good.vox").c_str(), sizeof good.path - 1);
  good.maxMs = 60000;
  ASSERT_TRUE(Act(0, card::kCmdRecord, &good));
  EXPECT_EQ(Info(0, card::kInfoRecordFailed), 0) << "a new recording starts with no failure";
  Act(0, card::kCmdStopRecord);
  Act(0, card::kCmdHangUp);
  EXPECT_EQ(caller->Wait(), 0) << caller->Errors();
}

}  // namespace
