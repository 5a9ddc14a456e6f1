// The SIP driver's test peers against each other, without the driver: every scenario of
// drivers/sip/scenarios against a sipp counterpart, what sipp puts on the wire measured at a
// socket of the test, and baresip calling, called, holding and registering. When these pass,
// a driver test that fails with the same peers points at the driver.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "drivers/sip/tests/sip_peers.h"

namespace trellis::test {
namespace {

using Keys = std::map<std::string, std::string>;

// Gives the peers, which run on their own while a test waits, time to exchange audio or
// signalling. Nothing is checked here, so the tests back each pause with later checks on packets,
// events or exit codes.
void Sleep(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// ---------------------------------------------------------------------------------------------
// A sipp caller against a sipp called party, both with the exit code sipp gives.

struct PairCase {
  std::string name;
  std::string called;  // scenario of the called party (or registrar of the pair)
  Keys calledKeys;
  std::string caller;
  Keys callerKeys;
  // The called party's exit code is separate because one side can fail alone: in "Busy" both give
  // 0, while "OtherRefusalFailsTheCaller" expects 1 from the caller and 0 from the party that
  // refused it.
  int callerExit = 0;
  int calledExit = 0;
  std::vector<std::string> calledArgs = {};
  // Both peers get this count, while rate and limit go to the caller alone. Any value other than 1
  // also turns off message tracing at both ends.
  int calls = 1;
  double rate = 0;
  int limit = 0;
  // Searched for as plain text, not as a pattern, so the quotes and the words around the expected
  // value must match the log exactly.
  std::string callerError = {};  // in the caller's error log when it is meant to fail
};

class SippPairTest : public testing::TestWithParam<PairCase> {};

// Runs one row of the table below. The called party is built first because the caller needs its
// address as target, and the caller is waited for first because its scenario drives the call. Both
// results use EXPECT, so a failing caller does not hide how the called party ended.
TEST_P(SippPairTest, BothEndsExitAsExpected) {
  const PairCase& c = GetParam();
  SippOptions called;
  called.scenario = c.called;
  called.keys = c.calledKeys;
  called.calls = c.calls;
  called.extraArgs = c.calledArgs;
  called.traceMessages = c.calls == 1;
  SippPeer calledPeer(called);

  SippOptions caller;
  caller.scenario = c.caller;
  caller.target = calledPeer.Address();
  caller.keys = c.callerKeys;
  caller.calls = c.calls;
  caller.rate = c.rate;
  caller.limit = c.limit;
  caller.traceMessages = c.calls == 1;
  SippPeer callerPeer(caller);

  EXPECT_EQ(callerPeer.Wait(12), c.callerExit) << callerPeer.Report() << calledPeer.Report();
  EXPECT_EQ(calledPeer.Wait(3), c.calledExit) << calledPeer.Report() << callerPeer.Report();
  // A caller meant to fail must fail on the check it is meant to fail on.
  EXPECT_NE(callerPeer.ErrorLog().find(c.callerError), std::string::npos)
      << "'" << c.callerError << "' missing from " << callerPeer.Report();
}

// uas_answer, except that it answers a hold with a=sendrecv: a called party that ignores it.
std::string ScenarioIgnoringHold(const PeerFolder& folder) {
  std::string text = ReadFile(ScenarioPath("uas_answer.xml"));
  // The line breaks and the six blanks are part of the search, so it matches a whole line of the
  // scenario. Reindenting uas_answer.xml would make it miss; the copy would then honour the hold,
  // and the case that expects the caller to exit with 1 would fail.
  const size_t at = text.find("\n      a=recvonly\n");
  // The offset 7 skips the line break and six blanks, and 10 is the length of "a=recvonly". Just
  // the first such line is changed, and the text around it stays as it was.
  if (at != std::string::npos) text.replace(at + 7, 10, "a=sendrecv");
  WriteFile(folder.Path("uas_ignoring_hold.xml"), text);
  return folder.Path("uas_ignoring_hold.xml");
}

const PeerFolder& ScratchFolder() {
  // The altered scenario is written while the test parameters are being built, before any test
  // runs, and sipp reads it later. A static made on first use exists in time for the first and
  // lasts until the program ends, which a folder owned by a test would not.
  static PeerFolder folder("trellis-scenarios");
  return folder;
}

// The values after the caller's keys are positional: caller exit, called exit, called arguments,
// calls, rate, limit, error text. "LoadOfCallers" thus reads as both exits 0, no extra arguments,
// 30 calls, rate 60 and limit 30. Names become part of the gtest names, so they must be unique and
// hold just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, SippPairTest,
    testing::Values(
        PairCase{"CallerHangsUp", "uas_answer.xml", {{"ring_ms", "100"}},
                 "uac_call.xml", {{"audio", "1"}, {"bye_after_ms", "800"}}},
        PairCase{"CalledPartyHangsUp", "uas_answer.xml", {{"audio", "1"}, {"bye_after_ms", "800"}},
                 "uac_call.xml", {{"bye_after_ms", "0"}}},
        PairCase{"KeysAsInfo", "uas_answer.xml", {},
                 "uac_info_keys.xml", {{"info_keys", "12#*"}, {"bye_after_ms", "300"}},
                 0, 0, {"-aa"}},
        PairCase{"HoldAndResume", "uas_answer.xml", {},
                 "uac_hold.xml", {}},
        PairCase{"HoldIgnoredFailsTheCaller", ScenarioIgnoringHold(ScratchFolder()), {},
                 "uac_hold.xml", {}, 1, 0, {}, 1, 0, 0, "with regexp 'a=recvonly'"},
        PairCase{"Busy", "uas_busy.xml", {},
                 "uac_refused.xml", {{"expect", "486"}}},
        PairCase{"NoCommonCodec", "uas_not_acceptable.xml", {},
                 "uac_refused.xml", {{"codecs", "18"}, {"expect", "488"}}},
        PairCase{"OtherRefusalFailsTheCaller", "uas_busy.xml", {},
                 "uac_refused.xml", {{"expect", "488"}}, 1, 0, {}, 1, 0, 0, "looking in '486=488'"},
        PairCase{"CancelWhileRinging", "uas_no_answer.xml", {},
                 "uac_cancel.xml", {{"cancel_after_ms", "200"}}},
        PairCase{"LoadOfCallers", "uas_answer.xml", {{"bye_after_ms", "1000"}},
                 "uac_load.xml", {{"keys_after_ms", "200"}, {"dtmf_mode", "1"}, {"dtmf", "1#,100"}},
                 0, 0, {}, 30, 60, 30}),
    [](const testing::TestParamInfo<PairCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// What sipp sends: audio and keys, caught at a socket of the test that one side names as its
// media port in its SDP.

struct MediaCase {
  std::string name;
  // Also decides who hangs up: the sending side gets bye_after_ms, so the call lasts as long as
  // its stream needs.
  bool callerSends = true;  // else the called party streams and presses the keys
  Keys senderKeys;
  int audioPayloadType = -1;   // -1: no audio expected
  int keysPayloadType = -1;    // -1: no keys expected
  std::string keys = {};       // the keys expected, in order
  // When set, the test writes the pcap itself and passes its path as dtmf_pcap. It should name the
  // same digits as the keys field, which is what the arriving packets are compared with.
  std::string pcapDigits = {}; // dtmf_mode 2: keys written to a pcap on keysPayloadType
};

class SippMediaTest : public testing::TestWithParam<MediaCase> {};

// The receiving side puts the sink's port in its SDP as rtp_port, so the sender's RTP arrives at
// the test instead of at the other sipp. Packets are read after both peers have exited, when the
// stream is complete.
TEST_P(SippMediaTest, ArrivesAsTheScenarioSays) {
  const MediaCase& c = GetParam();
  RtpSink sink;
  // Declared before the peers, like the sink, so that both are destroyed after them: the sender
  // may read the pcap and send to the socket for as long as it runs.
  PeerFolder folder("trellis-media");

  Keys senderKeys = c.senderKeys;
  if (!c.pcapDigits.empty()) {
    KeysRtpOptions options;
    options.payloadType = c.keysPayloadType;
    senderKeys["dtmf_pcap"] = WriteKeysPcap(folder.Path("keys.pcap"), c.pcapDigits, options);
  }
  Keys receiverKeys = {{"rtp_port", std::to_string(sink.Port())}};

  SippOptions called;
  called.scenario = "uas_answer.xml";
  called.keys = c.callerSends ? receiverKeys : senderKeys;
  // The sender hangs up after 2.5 s, whichever end it is. At one packet every 20 ms that is about
  // 125 packets, from which the minimum further down is taken.
  if (!c.callerSends) called.keys["bye_after_ms"] = "2500";
  SippPeer calledPeer(called);

  SippOptions caller;
  caller.scenario = "uac_call.xml";
  caller.target = calledPeer.Address();
  caller.keys = c.callerSends ? senderKeys : receiverKeys;
  if (c.callerSends) caller.keys["bye_after_ms"] = "2500";
  SippPeer callerPeer(caller);

  ASSERT_EQ(callerPeer.Wait(12), 0) << callerPeer.Report() << calledPeer.Report();
  ASSERT_EQ(calledPeer.Wait(3), 0) << calledPeer.Report();
  // Asked of the sending peer, since the other side's own media port is not the one its SDP names.
  const int senderMediaPort = c.callerSends ? callerPeer.MediaPort() : calledPeer.MediaPort();
  const std::vector<RtpPacket> packets = sink.Packets();

  // Everything leaves from the sender's media port, the keys too (see X-Media-Source).
  for (const RtpPacket& p : packets)
    ASSERT_EQ(p.sourcePort, senderMediaPort) << "payload type " << p.payloadType;

  if (c.audioPayloadType >= 0) {
    // rtp_stream: the raw file, 160 bytes every 20 ms, from its start, looping.
    const std::vector<int16_t> tone = Tone(1000, 1000);
    const std::string file = c.audioPayloadType == 8 ? AlawBytes(tone) : UlawBytes(tone);
    const std::string sent = PayloadBytes(packets, c.audioPayloadType);
    // 75 packets of 160 bytes are 12000 bytes, or 1.5 s at 8000 bytes a second. The second of
    // slack covers call setup and a slow start.
    ASSERT_GE(sent.size(), 160u * 75) << "2.5 s of audio, well short of 125 packets";
    // Comparing from byte 0 of the file also catches loss and reordering, because one missing
    // packet shifts what follows. The remainder wraps the index where the file starts over.
    for (size_t i = 0; i < sent.size(); ++i)
      ASSERT_EQ(uint8_t(sent[i]), uint8_t(file[i % file.size()])) << "byte " << i;
    std::vector<RtpPacket> audio;
    for (const RtpPacket& p : packets)
      if (p.payloadType == c.audioPayloadType) audio.push_back(p);
    for (size_t i = 1; i < audio.size(); ++i) {
      EXPECT_EQ(audio[i].payload.size(), 160u);
      // The cast keeps the step right when the 16-bit sequence number wraps: from 65535 to 0 the
      // difference is -65535, which becomes 1.
      EXPECT_EQ(uint16_t(audio[i].sequence - audio[i - 1].sequence), 1) << i;
      EXPECT_EQ(audio[i].timestamp - audio[i - 1].timestamp, 160u) << i;
    }
    const double spanMs = std::chrono::duration<double, std::milli>(audio.back().arrival -
                                                                   audio.front().arrival).count();
    // n packets have n - 1 gaps, so 125 packets over 2480 ms give 20 ms. This is an average: a
    // single late packet in the middle does not show, but a wrong pace outside 17 to 23 ms does.
    EXPECT_NEAR(spanMs / double(audio.size() - 1), 20.0, 3.0) << "packet spacing";
  } else {
    // 8 is PCMA and 0 is PCMU, the two codecs whose audio these tests look for.
    EXPECT_EQ(sink.Count(8) + sink.Count(0), 0u);
  }
  if (c.keysPayloadType >= 0) {
    EXPECT_EQ(KeysIn(packets, c.keysPayloadType), c.keys);
  }
  // No key on a payload type other than the one expected (97 is play_dtmf's lead-in).
  for (int pt : {96, 101}) {
    if (pt != c.keysPayloadType) {
      EXPECT_EQ(KeysIn(packets, pt, false), "") << "payload type " << pt;
    }
  }
}

// The last case passes neither codecs nor event_pt, so its payload types 8 and 96 rest on the
// defaults of the scenarios and change with them.
INSTANTIATE_TEST_SUITE_P(
    Streams, SippMediaTest,
    testing::Values(
        MediaCase{"PcmaAndPlayDtmfOnPayload96", true,
                  {{"codecs", "8 96"}, {"event_pt", "96"}, {"audio", "1"}, {"dtmf_mode", "1"},
                   {"dtmf", "19#,100"}},
                  8, 96, "19#"},
        MediaCase{"PcmuAndPcapKeysOnPayload101", true,
                  {{"codecs", "0 101"}, {"audio", "2"}, {"dtmf_mode", "2"}},
                  0, 101, "*0D", "*0D"},
        MediaCase{"PcapKeysOnPayload96WithoutAudio", true,
                  {{"codecs", "8 96"}, {"event_pt", "96"}, {"dtmf_mode", "2"}},
                  -1, 96, "5", "5"},
        MediaCase{"CalledPartyStreamsAndPlaysDtmf", false,
                  {{"audio", "1"}, {"dtmf_mode", "1"}, {"dtmf", "7,100"}},
                  8, 96, "7"}),
    [](const testing::TestParamInfo<MediaCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// The helpers the peers rest on.

TEST(PeerHelpers, G711RoundTripsWithinItsStep) {
  for (int value : {0, 1, -1, 100, -100, 1000, -1000, 8000, -8000, 32000, -32000, 32767, -32768}) {
    const int16_t sample = int16_t(value);
    // G.711 steps grow with the level, so the tolerance does too: 8000 may be off by 500, while
    // 100 falls under the floor of 16.
    const int step = std::max(16, std::abs(value) / 16);  // the coarsest segment's step
    EXPECT_NEAR(LinearFromAlaw(AlawFromLinear(sample)), value, step) << value;
    EXPECT_NEAR(LinearFromUlaw(UlawFromLinear(sample)), value, step) << value;
  }
  EXPECT_EQ(AlawFromLinear(0), 0xD5);  // A-law silence
  EXPECT_EQ(UlawFromLinear(0), 0xFF);  // mu-law silence
}

TEST(PeerHelpers, ToneShareTellsTonesApart) {
  EXPECT_GT(ToneShare(Tone(1000, 200), 1000), 0.9);
  EXPECT_LT(ToneShare(Tone(440, 200), 1000), 0.05);
  // Silence has no energy to take a share of. The result must be exactly 0, which the NaN of a
  // zero divided by zero would not equal.
  EXPECT_EQ(ToneShare(std::vector<int16_t>(800, 0), 1000), 0);
}

// Each key makes 7 packets, so indexes 0 to 6 belong to "4" and 7 to 13 to "#". Within a key, 0 to
// 3 are updates and 4 to 6 repeat the end.
TEST(PeerHelpers, KeysRtpMarksStartsAndRepeatsEnds) {
  KeysRtpOptions options;
  options.payloadType = 101;
  options.toneMs = 100;
  std::vector<RtpPacket> packets;
  for (const TimedRtp& t : KeysRtp("4#x", options)) packets.push_back(*ParseRtpPacket(t.bytes));
  ASSERT_EQ(packets.size(), 14u) << "two keys of 4 updates and 3 ends; 'x' is no key";
  EXPECT_TRUE(packets[0].marker);
  EXPECT_FALSE(packets[1].marker);
  EXPECT_TRUE(packets[7].marker);
  // One key keeps the timestamp of its start through all its packets, and the next key gets a new
  // one; that is how a receiver tells a repeat from a second press.
  EXPECT_EQ(packets[0].timestamp, packets[6].timestamp);
  EXPECT_NE(packets[0].timestamp, packets[7].timestamp);
  // The top bit of the second payload byte marks the end of the key: set in the last repeat, clear
  // in the last update.
  EXPECT_EQ(uint8_t(packets[6].payload[1]) & 0x80, 0x80);
  EXPECT_EQ(uint8_t(packets[3].payload[1]) & 0x80, 0);
  // The three ends of a key must count as one press, so 14 packets read as two keys.
  EXPECT_EQ(KeysIn(packets, 101), "4#");
  EXPECT_EQ(KeysIn(packets, 96), "");
}

// The nested object holds a closing brace inside a string, so a parser that merely counts braces
// would lose the fields after it. Values come back as text, numbers and booleans included, with
// string escapes decoded.
TEST(PeerHelpers, FlatJsonReadsBaresipsEvents) {
  const auto fields = ParseFlatJson(
      R"({"event":true,"type":"CALL_CLOSED","nested":{"a":[1,"}"]},"param":"a \"b\"\n\/c","n":12})");
  EXPECT_EQ(fields.at("event"), "true");
  EXPECT_EQ(fields.at("type"), "CALL_CLOSED");
  EXPECT_EQ(fields.at("param"), "a \"b\"\n/c");
  EXPECT_EQ(fields.at("n"), "12");
  // The number counts the bytes of the text between the colon and the closing comma, here 2.
  EXPECT_EQ(Netstring("{}"), "2:{},");
}

// ---------------------------------------------------------------------------------------------
// baresip

TEST(BaresipPeerTest, DialsSippAndIsHeardBothWays) {
  RtpSink sink;
  SippOptions called;
  called.scenario = "uas_answer.xml";
  called.keys = {{"rtp_port", std::to_string(sink.Port())}, {"ring_ms", "200"}, {"audio", "1"}};
  SippPeer sipp(called);
  BaresipPeer baresip;
  ASSERT_TRUE(baresip.Started()) << baresip.Report();

  ASSERT_TRUE(baresip.Dial("sip:5000@" + sipp.Address()).ok) << baresip.Report();
  ASSERT_TRUE(baresip.WaitFor("CALL_RINGING", 5)) << baresip.Report();
  ASSERT_TRUE(baresip.WaitFor("CALL_ESTABLISHED", 5)) << baresip.Report() << sipp.Report();
  // Long enough for the second of audio that both directions must show below: 50 packets at the
  // sink and 8000 recorded samples.
  Sleep(1500);
  ASSERT_TRUE(baresip.SendDigits("42")) << baresip.Report();
  // Leaves time for both keys to go out before the call is ended.
  Sleep(300);
  EXPECT_TRUE(baresip.Hangup().ok);
  const auto closed = baresip.WaitEvent("CALL_CLOSED", 5);
  ASSERT_TRUE(closed) << baresip.Report();
  EXPECT_EQ(sipp.Wait(5), 0) << sipp.Report();

  // What baresip sent: its 440 Hz microphone as PCMA, and the keys on the payload type it
  // offered (101) and sipp answered.
  const std::vector<RtpPacket> packets = sink.Packets();
  const std::string alaw = PayloadBytes(packets, 8);
  ASSERT_GE(alaw.size(), 160u * 50) << baresip.Report();
  std::vector<int16_t> said;
  for (char code : alaw) said.push_back(LinearFromAlaw(uint8_t(code)));
  EXPECT_GT(ToneShare(said, 440), 0.8);
  EXPECT_EQ(KeysIn(packets, 101), "42");

  // What it heard: sipp's 1000 Hz stream, recorded.
  const std::vector<int16_t> heard = baresip.Heard();
  ASSERT_GE(heard.size(), 8000u) << "a second at least; " << baresip.Report();
  EXPECT_GT(ToneShare(heard, 1000), 0.8);
  // ToneShare is relative, so a very faint tone could pass it; this checks that the audio is loud
  // as well.
  EXPECT_GT(Rms(heard), 3000);
}

// Here baresip changes the call and sipp answers, the reverse of the "HoldAndResume" pair. The
// pauses give each change time to finish before the next command.
TEST(BaresipPeerTest, HoldsAndResumesASippCall) {
  SippOptions called;
  called.scenario = "uas_answer.xml";
  SippPeer sipp(called);
  BaresipPeer baresip;
  ASSERT_TRUE(baresip.Started()) << baresip.Report();
  ASSERT_TRUE(baresip.Dial("sip:5000@" + sipp.Address()).ok);
  ASSERT_TRUE(baresip.WaitFor("CALL_ESTABLISHED", 5)) << baresip.Report() << sipp.Report();
  ASSERT_TRUE(baresip.Hold().ok);
  Sleep(500);
  ASSERT_TRUE(baresip.Resume().ok);
  Sleep(500);
  EXPECT_TRUE(baresip.Hangup().ok);
  EXPECT_EQ(sipp.Wait(5), 0) << sipp.Report() << baresip.Report();
  const std::string messages = sipp.Messages();
  // The search covers the whole trace, so it shows that both attributes were exchanged but not in
  // which order.
  EXPECT_NE(messages.find("a=sendonly"), std::string::npos) << "baresip's hold";
  EXPECT_NE(messages.find("a=recvonly"), std::string::npos) << "the answer to it";
}

struct AnswerCase {
  std::string name;
  bool autoAnswer;
};

class SippCallsBaresipTest : public testing::TestWithParam<AnswerCase> {};

// Both modes share the call and its ending, which comes from sipp after 1500 ms. Manual mode adds
// a wait for the incoming call and a check that nothing answers it early.
TEST_P(SippCallsBaresipTest, CallIsTakenAndEndedByTheCaller) {
  BaresipOptions options;
  options.autoAnswer = GetParam().autoAnswer;
  BaresipPeer baresip(options);
  ASSERT_TRUE(baresip.Started()) << baresip.Report();

  SippOptions caller;
  caller.scenario = "uac_call.xml";
  caller.target = baresip.Address();
  caller.service = "agent";
  caller.keys = {{"audio", "1"}, {"bye_after_ms", "1500"}};
  SippPeer sipp(caller);

  if (!GetParam().autoAnswer) {
    const auto incoming = baresip.WaitEvent("CALL_INCOMING", 5);
    ASSERT_TRUE(incoming) << baresip.Report() << sipp.Report();
    EXPECT_EQ(incoming->direction, "incoming");
    Sleep(300);
    // A timeout of 0 looks at what has been reported so far; the 300 ms before it give an unwanted
    // answer the chance to show up.
    EXPECT_FALSE(baresip.WaitFor("CALL_ESTABLISHED", 0)) << "answered before being told to";
    ASSERT_TRUE(baresip.Answer().ok);
  }
  const auto established = baresip.WaitEvent("CALL_ESTABLISHED", 5);
  ASSERT_TRUE(established) << baresip.Report() << sipp.Report();
  // rfind with position 0 tests for a prefix, so whatever follows the host, such as a port, does
  // not matter.
  EXPECT_EQ(established->peerUri.rfind("sip:sipp@127.0.0.1", 0), 0u) << established->peerUri;
  EXPECT_EQ(sipp.Wait(10), 0) << sipp.Report() << baresip.Report();
  EXPECT_TRUE(baresip.WaitFor("CALL_CLOSED", 5)) << baresip.Report();
  const std::vector<int16_t> heard = baresip.Heard();
  EXPECT_GT(ToneShare(heard, 1000), 0.8) << heard.size() << " samples";
}

INSTANTIATE_TEST_SUITE_P(AnswerModes, SippCallsBaresipTest,
                         testing::Values(AnswerCase{"AutoAnswer", true},
                                         AnswerCase{"ManualAnswer", false}),
                         [](const testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

// No call is set up: three probes go out, and sipp exits with 0 only if each of them got the reply
// its scenario expects.
TEST(BaresipPeerTest, AnswersOptions) {
  BaresipPeer baresip;
  ASSERT_TRUE(baresip.Started()) << baresip.Report();
  SippOptions prober;
  prober.scenario = "uac_options.xml";
  prober.target = baresip.Address();
  prober.service = "agent";
  prober.calls = 3;
  prober.rate = 10;
  SippPeer sipp(prober);
  EXPECT_EQ(sipp.Wait(10), 0) << sipp.Report();
}

struct RegisterCase {
  std::string name;
  std::string password;   // the one baresip uses; the registrar wants "secret"
  std::string event;      // what baresip reports
  int registrarExit;
};

class BaresipRegisterTest : public testing::TestWithParam<RegisterCase> {};

// The registrar must run first, since its address is part of the account. No command asks baresip
// to register; the account's regint makes it do so once started.
TEST_P(BaresipRegisterTest, DigestDecidesTheOutcome) {
  SippOptions registrar;
  registrar.scenario = "uas_registrar.xml";
  registrar.keys = {{"auth_user", "1001"}, {"auth_pass", "secret"}, {"expires", "60"}};
  SippPeer sipp(registrar);

  BaresipOptions options;
  options.account = "<sip:1001@" + sipp.Address() + ">;auth_pass=" + GetParam().password +
                    ";regint=60";
  BaresipPeer baresip(options);
  ASSERT_TRUE(baresip.Started()) << baresip.Report();
  EXPECT_TRUE(baresip.WaitFor(GetParam().event, 5)) << baresip.Report() << sipp.Report();
  EXPECT_EQ(sipp.Wait(5), GetParam().registrarExit) << sipp.Report();
  if (GetParam().registrarExit == 0) {
    const std::string messages = sipp.Messages();
    EXPECT_NE(messages.find("Authorization: Digest username=\"1001\""), std::string::npos);
    // 60 is both the account's regint and the registrar's expires key, so the three have to change
    // together.
    EXPECT_NE(messages.find(";expires=60"), std::string::npos);
  }
}

// A wrong password fails at both ends: baresip reports REGISTER_FAIL but still counts as started,
// and the registrar's scenario exits with 1.
INSTANTIATE_TEST_SUITE_P(Passwords, BaresipRegisterTest,
                         testing::Values(RegisterCase{"RightPassword", "secret", "REGISTER_OK", 0},
                                         RegisterCase{"WrongPassword", "guess", "REGISTER_FAIL", 1}),
                         [](const testing::TestParamInfo<RegisterCase>& info) { return info.param.name; });

}  // namespace
}  // namespace trellis::test
