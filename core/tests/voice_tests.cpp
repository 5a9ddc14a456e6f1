// The voice functions as call flows use them: compiled scripts run on trunks whose module is
// this build's Halyard, against the simulated exchange, on a manual clock. What the core told
// the card is read back from the exchange's command log.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <chrono>
#include <thread>
#include <memory>
#include <sstream>

#include "core/core_state.h"
#include "core/halyard.h"
#include "drivers/simulated/sim_exchange.h"
#include "line_client.h"
#include "platform/clock.h"
#include "platform/module_loader.h"
#include "runtime_fixture.h"
#include "test_support.h"
#include "core_reset.h"

namespace {

using halyard::TheCore;
using xvc::test::Describe;
using xvc::test::ScriptRun;

constexpr int kTrunks = 3;
const std::string kCaller = "13800000000";
const std::string kCalled = "95500";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class VoiceTest : public ::testing::Test {
protected:
  void SetUp() override {
    xvc::SetSystemClock(&clock);
    sim = xvc::test::StartCoreOnSimExchange(home, kTrunks, 1, xvc::test::FreeTcpPort());
    ASSERT_NE(sim, nullptr);
    xvc::test::ResetCoreLines(sim);
  }
  void TearDown() override {
    run.reset();
    xvc::SetSystemClock(nullptr);
  }

  template <typename Fn>
  Fn Sim(const char* name) {
    return reinterpret_cast<Fn>(xvc::FindExport(sim, name));
  }

  // voicemain with the given body on every trunk, trunk 0 standing at its first line. A last
  // line of its own follows the body, so a flow that finished its body stands somewhere else
  // than at its top.
  void Load(const std::vector<std::string>& body) {
    std::string text = "function voicemain()\r\n  dim r, d, c, e, n, done\r\n";
    for (const std::string& line : body) text += "  " + line + "\r\n";
    run = std::make_unique<ScriptRun>(text + "  done = 1\r\nend function\r\n", kTrunks);
    ASSERT_TRUE(run->log.Errors().empty()) << run->log.Errors()[0];
    ASSERT_FALSE(run->system.ivrFuncs.empty()) << "the core's functions are bound";
    lineKey = run->Key(0);
  }
  // One pass of the scheduling loop for trunk t's voice flow.
  void Step(int t = 0) { run->system.RunTrunk(t); }
  // Trunk 0 has left the line it stood on when the script was loaded (or last looked).
  bool Moved() { return run->Key(0) != lineKey; }
  void NextLine() { lineKey = run->Key(0); }
  std::string Var(const std::string& name, int t = 0) { return Describe(run->Var(t, name)); }

  // A call arrives on trunk t and the host takes it, as its polling loop does.
  void Answer(int t) {
    ASSERT_TRUE(Sim<SimIncomingCallFn>("SimIncomingCall")(t, kCaller.c_str(), kCalled.c_str()));
    ASSERT_NE(TheCore().Info(TheCore().TrunkAbs(t), card::kInfoNewCall), 0);
    TrunkBeginRun(t);
  }
  void Press(const std::string& keys, int t = 0) {
    ASSERT_TRUE(Sim<SimPressKeysFn>("SimPressKeys")(t, keys.c_str())) << keys;
  }

  // The commands trunk t's channel received, or only those with one code.
  std::vector<std::string> Commands(int t, int code = 0) {
    char buffer[65536];
    Sim<SimCommandLogFn>("SimCommandLog")(TheCore().TrunkAbs(t), buffer, sizeof buffer);
    std::vector<std::string> out;
    for (const std::string& line : Lines(buffer))
      if (code == 0 || line.rfind(std::to_string(code) + " ", 0) == 0) out.push_back(line);
    return out;
  }
  std::string TrunkState(int t) {
    char buffer[1024];
    Sim<SimTrunkStateFn>("SimTrunkState")(t, buffer, sizeof buffer);
    return buffer;
  }
  std::string Command(int code, int t, const std::string& details = "") {
    return std::to_string(code) + " ch=" + std::to_string(TheCore().TrunkAbs(t)) + details;
  }

  // A voice file of `ms` milliseconds (8 bytes of A-law a millisecond).
  std::string VoiceFile(const std::string& name, int ms) {
    return home.Write(name, std::string(size_t(ms) * 8, '\xD5'));
  }
  // The shipped syllable prompts, where the core looks for them.
  void InstallSysVox() {
    std::filesystem::copy(std::filesystem::path(XVC_SOURCE_DIR) / "examples" / "SysVox", home.Path("SysVox"));
  }

  xvc::ManualClock clock;
  xvc::test::TempDir home;
  xvc::test::ScopedEnv env{"XVC_HOME", home.Dir().c_str()};
  void* sim = nullptr;
  std::unique_ptr<ScriptRun> run;
  std::string lineKey;
};

// ---- playvox ----------------------------------------------------------------------------

TEST_F(VoiceTest, PlayVoxRepeatsAfterThePause) {
  const std::string file = VoiceFile("hello.vox", 1000);
  Load({"r = playvox(\"hello.vox\", 2, 3)"});
  Step();
  EXPECT_EQ(Commands(0, 1003), std::vector<std::string>{Command(1003, 0, " data=" + file)});
  clock.Advance(1000);
  Step();  // the first play has ended
  clock.Advance(3000);
  Step();
  EXPECT_EQ(Commands(0, 1003).size(), 1u) << "three seconds are not yet more than the pause";
  clock.Advance(1);
  Step();
  EXPECT_EQ(Commands(0, 1003).size(), 2u) << "the second play";
  EXPECT_FALSE(Moved());
  clock.Advance(1000);
  Step();
  clock.Advance(3000);
  Step();
  EXPECT_FALSE(Moved()) << "the pause follows the last play too";
  clock.Advance(1);
  Step();
  EXPECT_TRUE(Moved());
  EXPECT_EQ(Var("r"), "i0") << "ended after the last repetition";
  EXPECT_EQ(Commands(0, 1003).size(), 2u);
  EXPECT_FALSE(TheCore().trunks[0].op.active);
}

TEST_F(VoiceTest, PlayVoxWithDefaultsPlaysOnce) {
  VoiceFile("hello.vox", 500);
  Load({"playvox(\"hello.vox\")"});
  Step();
  clock.Advance(500);
  Step();
  EXPECT_FALSE(Moved()) << "no pause, but the clock must move past the end";
  clock.Advance(1);
  Step();
  EXPECT_TRUE(Moved());
  EXPECT_TRUE(Commands(0, 1002).empty()) << "keys are not collected";
}

struct KeyRow {
  const char* name;
  std::vector<std::string> keys;  // one press per pass; a press of several keys is a burst
  int maxDigits;
  const char* terminator;
  const char* digits;
  friend void PrintTo(const KeyRow& row, std::ostream* os) { *os << row.name; }
};

class PlayVoxKeysTest : public VoiceTest, public ::testing::WithParamInterface<KeyRow> {};

TEST_P(PlayVoxKeysTest, CollectsDigits) {
  const KeyRow& row = GetParam();
  VoiceFile("menu.vox", 10000);
  Answer(0);
  Load({"r = playvox(\"menu.vox\", 1, 5, 1, out d, " + std::to_string(row.maxDigits) + ", \"" +
        row.terminator + "\")"});
  Step();
  EXPECT_EQ(Commands(0, 1002).size(), 1u) << "keys pressed before the prompt are discarded";
  size_t pressed = 0;
  for (size_t i = 0; i < row.keys.size(); ++i) {
    EXPECT_FALSE(Moved()) << "before key " << i;
    Press(row.keys[i]);
    pressed += row.keys[i].size();
    Step();
  }
  // Keys that came together are taken one per step.
  for (int i = 0; i < 25 && !Moved(); ++i) Step();
  EXPECT_TRUE(Moved());
  EXPECT_EQ(Var("r"), "i1") << "ended by keys";
  EXPECT_EQ(Var("d"), "t'" + std::string(row.digits) + "'");
  EXPECT_EQ(Commands(0, 1004).size(), 1u) << "the first key stopped the prompt";
  EXPECT_EQ(Commands(0, 1002).size(), 1u) << "only the keys pressed before the prompt are flushed";
  EXPECT_EQ(Commands(0, 1025).size(), pressed) << "every key is taken from the buffer, one at a time";
}

const KeyRow kKeyRows[] = {
    {"terminator_after_two_digits", {"1", "2", "#"}, 4, "#", "12"},
    {"maximum_of_four", {"1", "2", "3", "4"}, 4, "#", "1234"},
    {"terminator_alone_without_maximum", {"#"}, 0, "#", ""},
    {"star_as_terminator", {"9", "*"}, 0, "*", "9"},
    {"digits_and_terminator_in_one_pass", {"12#"}, 4, "#", "12"},
    {"a_burst_then_a_key", {"123", "4"}, 4, "#", "1234"},
    {"maximum_above_nineteen_collects_nineteen",
     {"1", "2", "3", "4", "5", "6", "7", "8", "9", "0", "1", "2", "3", "4", "5", "6", "7", "8", "9"},
     25, "#", "1234567890123456789"},
};

INSTANTIATE_TEST_SUITE_P(Keys, PlayVoxKeysTest, ::testing::ValuesIn(kKeyRows),
                         [](const auto& info) { return std::string(info.param.name); });

// A driver that does not know the one-key command still works as drivers always did: the
// buffer is flushed after each key read, so a burst yields its first key only.
TEST_F(VoiceTest, PlayVoxWithADriverWithoutTheOneKeyCommand) {
  ASSERT_TRUE(Sim<SimRefuseCommandFn>("SimRefuseCommand")(card::kCmdTakeKey, 1));
  VoiceFile("menu.vox", 10000);
  Answer(0);
  Load({"r = playvox(\"menu.vox\", 1, 5, 1, out d, 2, \"#\")"});
  Step();
  Press("12");
  Step();
  Step();
  EXPECT_FALSE(Moved()) << "the 2 went with the flushed buffer";
  Press("3");
  Step();
  EXPECT_TRUE(Moved());
  EXPECT_EQ(Var("d"), "t'13'");
  EXPECT_EQ(Commands(0, 1002).size(), 3u) << "before the prompt, then after each key";
  Sim<SimRefuseCommandFn>("SimRefuseCommand")(card::kCmdTakeKey, 0);
}

// A repeat count of 0 or less plays the file once, then completes.
TEST_F(VoiceTest, PlayVoxRepeatOfZeroOrLessPlaysOnce) {
  for (const char* repeat : {"0", "-3"}) {
    VoiceFile("menu.vox", 1000);
    Answer(0);
    Load({std::string("r = playvox(\"menu.vox\", ") + repeat + ")"});
    Step();
    clock.Advance(1000);
    Step();  // the play has ended
    clock.Advance(1);
    Step();  // and no repetition is left
    EXPECT_TRUE(Moved()) << repeat;
    EXPECT_EQ(Var("r"), "i0") << repeat;
    EXPECT_EQ(Commands(0, 1003).size(), 1u) << repeat;
    xvc::test::ResetCoreLines(sim);
  }
}

// callout run from the idle flow stands on a trunk that looks free; it must not dial on it.
TEST_F(VoiceTest, CallOutFromTheIdleFlowNeverTakesItsOwnTrunk) {
  run = std::make_unique<ScriptRun>(
      "function freemain()\r\n  dim r\r\n  r = callout(\"95500\", \"13900000000\", 30, 0)\r\nend function\r\n"
      "function voicemain()\r\n  dim r\r\nend function\r\n",
      kTrunks);
  ASSERT_TRUE(run->log.Errors().empty());
  run->system.RunFreeTrunk(0);
  EXPECT_TRUE(Commands(0, 1012).empty()) << "the trunk did not take itself";
  EXPECT_EQ(Commands(1, 1012).size(), 1u);
}

TEST_F(VoiceTest, PlayVoxKeyWithoutMaximumEndsWithTheRepetitions) {
  // A key that completes nothing stops the prompt; with no repetition left the operation
  // then ends after the pause, as if the prompt had played out, and the digits stay unstored.
  VoiceFile("menu.vox", 10000);
  Answer(0);
  Load({"r = playvox(\"menu.vox\", 1, 2, 1, out d, 4, \"#\")"});
  Step();
  Press("7");
  Step();
  clock.Advance(2000);
  Step();
  EXPECT_FALSE(Moved());
  clock.Advance(1);
  Step();
  EXPECT_TRUE(Moved());
  EXPECT_EQ(Var("r"), "i0");
  EXPECT_EQ(Var("d"), "unset");
}

// ---- recordvox --------------------------------------------------------------------------

struct BeepRow {
  const char* name;
  int beep;
  int waitForBeepMs;  // 0: no beep to wait for
  friend void PrintTo(const BeepRow& row, std::ostream* os) { *os << row.name; }
};

class RecordVoxStartTest : public VoiceTest, public ::testing::WithParamInterface<BeepRow> {};

TEST_P(RecordVoxStartTest, RecordsAfterTheBeep) {
  const BeepRow& row = GetParam();
  InstallSysVox();
  Answer(0);
  Load({"r = recordvox(\"msg\\in.vox\", " + std::to_string(row.beep) + ", \"#\", 60)"});
  Step();
  EXPECT_TRUE(Commands(0, 1005).empty()) << "never in the first step";
  EXPECT_EQ(Commands(0, 1003),
            row.beep ? std::vector<std::string>{Command(1003, 0, " data=" + home.Path("SysVox/duo.vox"))}
                     : std::vector<std::string>{});
  if (row.waitForBeepMs > 0) {
    Step();
    clock.Advance(uint32_t(row.waitForBeepMs - 1));
    Step();
    EXPECT_TRUE(Commands(0, 1005).empty()) << "the beep is still sounding";
    clock.Advance(1);
  }
  Step();
  EXPECT_EQ(Commands(0, 1005),
            std::vector<std::string>{Command(1005, 0, " data=" + home.Path("msg/in.vox") + " max=60000")});
  EXPECT_TRUE(std::filesystem::is_directory(home.Path("msg"))) << "the folder is made for the recording";
  EXPECT_NE(TrunkState(0).find("record=" + home.Path("msg/in.vox")), std::string::npos) << TrunkState(0);
  EXPECT_FALSE(Moved());
}

const BeepRow kBeepRows[] = {
    {"without_beep_on_the_second_step", 0, 0},
    {"with_beep_once_it_has_sounded", 1, 300},  // the shipped beep lasts 0.3 s
};

INSTANTIATE_TEST_SUITE_P(Beep, RecordVoxStartTest, ::testing::ValuesIn(kBeepRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VoiceTest, RecordVoxEndsOnTheStopKey) {
  Answer(0);
  Load({"r = recordvox(\"" + home.Path("abs.vox") + "\", 0, \"#\", 60)"});
  Step();
  Step();
  EXPECT_EQ(Commands(0, 1005), std::vector<std::string>{Command(1005, 0, " data=" + home.Path("abs.vox") + " max=60000")});
  Press("5");
  Step();
  EXPECT_FALSE(Moved()) << "another key is discarded";
  clock.Advance(1500);
  Press("#");
  Step();
  EXPECT_TRUE(Moved());
  EXPECT_EQ(Var("r"), "i1");
  EXPECT_EQ(Commands(0, 1006).size(), 1u);
  EXPECT_EQ(std::filesystem::file_size(home.Path("abs.vox")), 1500u * 8) << "1.5 s recorded";
}

// A stop key right behind another key, in the same pass, still ends the recording.
TEST_F(VoiceTest, RecordVoxFindsTheStopKeyBehindAnotherKey) {
  Answer(0);
  Load({"r = recordvox(\"" + home.Path("burst.vox") + "\", 0, \"#\", 60)"});
  Step();
  Step();
  Press("5#");
  Step();
  EXPECT_FALSE(Moved()) << "the 5 is discarded";
  Step();
  EXPECT_TRUE(Moved());
  EXPECT_EQ(Var("r"), "i1");
}

TEST_F(VoiceTest, RecordVoxEndsAtItsLimit) {
  Answer(0);
  Load({"r = recordvox(\"limit.vox\", 0, \"\", 5)"});
  Step();
  Step();
  clock.Advance(4999);
  Press("#");
  Step();
  EXPECT_FALSE(Moved()) << "no stop key: every key is discarded";
  clock.Advance(1);
  Step();
  EXPECT_TRUE(Moved());
  EXPECT_EQ(Var("r"), "i0");
  EXPECT_EQ(Commands(0, 1006).size(), 1u);
}

// A recording whose file cannot be made ends at once with -1 and a line for the operator,
// instead of reporting a recording that holds nothing.
TEST_F(VoiceTest, RecordVoxThatCannotBeWrittenFails) {
  Answer(0);
  home.Write("plain", "");
  Load({"r = recordvox(\"" + home.Path("plain/x.vox") + "\", 0, \"#\", 60)"});
  Step();
  testing::internal::CaptureStdout();
  Step();
  const std::string said = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Moved());
  EXPECT_EQ(Var("r"), "i-1");
  EXPECT_NE(said.find("通道 0 录音失败: " + home.Path("plain/x.vox")), std::string::npos) << said;
}

// ---- playtext ---------------------------------------------------------------------------

class PlayTextTest : public VoiceTest {
protected:
  // Steps trunk 0 until the spoken file plays (the engine works on its own thread, in real
  // time), or until the flow moves on; the path played, empty when none was.
  std::string StepUntilPlayed() {
    for (int i = 0; i < 1000; ++i) {
      Step();
      if (!Commands(0, 1003).empty() || Moved()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::vector<std::string> plays = Commands(0, 1003);
    return plays.empty() ? "" : plays.back().substr(plays.back().find(" data=") + 6);
  }
  std::vector<std::filesystem::path> Cached() {
    std::vector<std::filesystem::path> files;
    std::error_code ignored;
    for (const auto& e : std::filesystem::directory_iterator(home.Path("TtsCache"), ignored))
      if (e.path().extension() == ".wav") files.push_back(e.path());
    return files;
  }
};

// A text spoken by the shipped engine plays as a file of the cache, to its end (result 0); the
// same text again plays the very same file, not a new synthesis.
TEST_F(PlayTextTest, SpeaksTheTextAndKeepsItForNextTime) {
  Answer(0);
  Load({"r = playtext(\"您好，欢迎致电\")", "c = playtext(\"您好，欢迎致电\")"});
  const std::string first = StepUntilPlayed();
  ASSERT_FALSE(first.empty()) << "the spoken text was played";
  ASSERT_EQ(Cached().size(), 1u);
  EXPECT_EQ(first, Cached()[0].string());
  struct stat before {};
  ASSERT_EQ(stat(first.c_str(), &before), 0);
  EXPECT_EQ(before.st_mode & 0777, 0640u) << "a spoken text is as private as a recording";
  clock.Advance(60000);  // longer than any sentence
  Step();
  clock.Advance(1);
  Step();
  EXPECT_TRUE(Moved());
  EXPECT_EQ(Var("r"), "i0") << "spoken to its end";
  NextLine();
  for (int i = 0; i < 1000 && Commands(0, 1003).size() < 2 && !Moved(); ++i) {
    Step();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(Commands(0, 1003).size(), 2u);
  struct stat after {};
  ASSERT_EQ(stat(first.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "served from the cache, not spoken again";
  EXPECT_EQ(Cached().size(), 1u);
}

// Keys while the text plays end it as playvox's do, into the digit variable (argument 3).
TEST_F(PlayTextTest, KeysEndItWithTheDigits) {
  Answer(0);
  Load({"r = playtext(\"请输入您的账号，以井号结束\", 1, out d, 3, \"#\")"});
  ASSERT_FALSE(StepUntilPlayed().empty());
  Press("42#");
  for (int i = 0; i < 6 && !Moved(); ++i) Step();
  EXPECT_TRUE(Moved());
  EXPECT_EQ(Var("r"), "i1");
  EXPECT_EQ(Var("d"), "t'42'");
  EXPECT_FALSE(Commands(0, 1004).empty()) << "the play was stopped";
}

// A text that cannot be spoken ends the function with -1 and a line in the debug list; the
// flow goes on.
TEST_F(PlayTextTest, FailuresEndWithMinusOneAndSayWhy) {
  struct Row {
    const char* name;
    std::string settings;
    std::string text;
    std::string said;
  };
  const std::vector<Row> rows = {
      {"an engine that is not there", "[语音合成]\n语音合成引擎=Nobody\n", "您好", "语音合成引擎 Nobody 无法载入"},
      {"a voice the engine lacks", "[语音合成]\n语音=no-such-voice\n", "您好", "没有语音 no-such-voice"},
      {"nothing to say", "", "", "没有要合成的文本"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    home.Write("CTI.ini", row.settings);
    Answer(0);
    Load({"r = playtext(\"" + row.text + "\")"});
    testing::internal::CaptureStdout();
    StepUntilPlayed();
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(Moved());
    EXPECT_EQ(Var("r"), "i-1");
    EXPECT_TRUE(Commands(0, 1003).empty());
    EXPECT_NE(said.find("通道 0 语音合成失败: " + row.said), std::string::npos) << said;
    ASSERT_TRUE(Sim<SimHangUpFn>("SimHangUp")(0));
  }
}

// ---- playtts ----------------------------------------------------------------------------

struct TtsRow {
  const char* name;
  const char* value;  // as written in the script
  int type;
  const char* syllables;
  friend void PrintTo(const TtsRow& row, std::ostream* os) { *os << row.name; }
};

class PlayTtsTest : public VoiceTest, public ::testing::WithParamInterface<TtsRow> {};

// Plays the read-out to its end; each syllable must start only once the one before ended.
TEST_P(PlayTtsTest, PlaysTheSyllablesInTurn) {
  const TtsRow& row = GetParam();
  InstallSysVox();
  Answer(0);
  Load({"r = playtts(" + std::string(row.value) + ", " + std::to_string(row.type) + ")"});
  Step();
  EXPECT_TRUE(Commands(0, 1003).empty()) << "the first step only prepares the list";
  size_t plays = 0;
  for (int pass = 0; pass < 1000 && !Moved(); ++pass) {
    const bool wasPlaying = TrunkState(0).find(" play=-") == std::string::npos;
    Step();
    const size_t now = Commands(0, 1003).size();
    if (now > plays && plays > 0) {
      EXPECT_FALSE(wasPlaying) << "syllable " << now << " started over the one before";
    }
    plays = now;
    clock.Advance(20);
  }
  ASSERT_TRUE(Moved());
  EXPECT_EQ(Var("r"), "i1");
  EXPECT_NE(TrunkState(0).find(" play=-"), std::string::npos) << "the last syllable has ended";
  std::string spoken;
  const std::string prefix = Command(1003, 0, " data=" + home.Path("SysVox/"));
  for (const std::string& line : Commands(0, 1003)) {
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    ASSERT_EQ(line.substr(line.size() - 4), ".vox") << line;
    spoken += (spoken.empty() ? "" : " ") + line.substr(prefix.size(), line.size() - prefix.size() - 4);
  }
  EXPECT_EQ(spoken, row.syllables);
}

const TtsRow kTtsRows[] = {
    {"integer_10500", "10500", 1, "1 万 0 5 百"},
    {"text_3_14", "\"3.14\"", 1, "3 点 1 4"},
    {"integer_zero", "0", 1, "0"},
    {"money_float_12_05", "12.05", 2, "1 十 2 元 0 5 分"},
    {"money_float_8_50", "8.50", 2, "8 元 5 角"},
    {"date", "\"2008-03-25\"", 4, "2 0 0 8 年 3 月 2 十 5 日"},
    {"time", "\"2008-03-25 10:05:00\"", 5, "十 点 5 分 秒"},
    {"number_yuan", "15", 3, "1 十 5 元"},
    {"wan_inside_zeros", "1005000", 1, "1 百 万 0 5 千"},
    {"negative_integer", "-5", 1, "负 5"},
    {"negative_money_float", "-12.50", 2, "负 1 十 2 元 5 角"},
};

INSTANTIATE_TEST_SUITE_P(Values, PlayTtsTest, ::testing::ValuesIn(kTtsRows),
                         [](const auto& info) { return std::string(info.param.name); });

struct UnreadableRow {
  const char* name;
  const char* value;
  int type;
  int result;
  size_t plays;
  friend void PrintTo(const UnreadableRow& row, std::ostream* os) { *os << row.name; }
};

class PlayTtsLimitsTest : public VoiceTest, public ::testing::WithParamInterface<UnreadableRow> {};

// What cannot be read out completes in the first step with 0, so the script goes on; a list
// that just fits is played.
TEST_P(PlayTtsLimitsTest, CompletesAtOnceOrPlays) {
  const UnreadableRow& row = GetParam();
  Answer(0);
  Load({"r = playtts(" + std::string(row.value) + ", " + std::to_string(row.type) + ")"});
  Step();
  if (row.result == 0) {
    EXPECT_TRUE(Moved());
    EXPECT_EQ(Var("r"), "i0");
  } else {
    // No syllable files here: each plays for no time, one per pass.
    for (int pass = 0; pass < 100 && !Moved(); ++pass) Step();
    EXPECT_EQ(Var("r"), "i1");
  }
  EXPECT_EQ(Commands(0, 1003).size(), row.plays);
  EXPECT_FALSE(TheCore().trunks[0].op.readOutPrepared);
}

const UnreadableRow kUnreadableRows[] = {
    {"type_outside_the_range", "12", 6, 0, 0},
    {"negative_type", "12", -1, 0, 0},
    {"empty_value", "\"\"", 1, 0, 0},
    {"thirty_one_files", "\"1234567890123456789012345678901\"", 0, 0, 0},
    {"thirty_files", "\"123456789012345678901234567890\"", 0, 1, 30},
    {"date_too_short", "\"2008-03\"", 4, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Limits, PlayTtsLimitsTest, ::testing::ValuesIn(kUnreadableRows),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the call's numbers, hanging up, waiting --------------------------------------------

TEST_F(VoiceTest, NumbersOfTheCall) {
  Answer(0);
  Load({"c = getdiatel()", "e = getrediatel()", "getalltel(out d, out r)", "n = getalltel()"});
  for (int line = 0; line < 4; ++line) {
    Step();
    EXPECT_TRUE(Moved()) << "line " << line << " completes in its first step";
    NextLine();
  }
  EXPECT_EQ(Var("c"), "t'" + kCaller + "'");
  EXPECT_EQ(Var("e"), "t'" + kCalled + "'");
  EXPECT_EQ(Var("d"), "t'" + kCaller + "'");
  EXPECT_EQ(Var("r"), "t'" + kCalled + "'");
  EXPECT_EQ(Var("n"), "i1") << "getalltel without variables";
  EXPECT_TRUE(Commands(0).empty()) << "nothing is sent to the card";
}

TEST_F(VoiceTest, DownLineHangsUpAndEndsTheRun) {
  Answer(0);
  Load({"r = downline()"});
  ASSERT_TRUE(IsTrunkConn(0));
  Step();
  EXPECT_TRUE(Moved());
  EXPECT_EQ(Var("r"), "i1");
  EXPECT_EQ(Commands(0, 1007), std::vector<std::string>{Command(1007, 0)});
  EXPECT_EQ(GetTrunkRunState(0), 0);
  EXPECT_FALSE(IsTrunkConn(0));
}

struct WaitRow {
  const char* name;
  int ms;
  friend void PrintTo(const WaitRow& row, std::ostream* os) { *os << row.name; }
};

class WaitTimeTest : public VoiceTest, public ::testing::WithParamInterface<WaitRow> {};

TEST_P(WaitTimeTest, CompletesOnceMoreThanTheTimeHasPassed) {
  const WaitRow& row = GetParam();
  Load({"r = waittime(" + std::to_string(row.ms) + ")"});
  Step();
  clock.Advance(uint32_t(row.ms));
  Step();
  EXPECT_FALSE(Moved()) << "exactly the time is not more than it";
  clock.Advance(1);
  Step();
  EXPECT_TRUE(Moved());
  EXPECT_EQ(Var("r"), "i1");
}

const WaitRow kWaitRows[] = {{"zero", 0}, {"three_seconds", 3000}};

INSTANTIATE_TEST_SUITE_P(Times, WaitTimeTest, ::testing::ValuesIn(kWaitRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VoiceTest, WithoutTheDriverNothingHappens) {
  Load({"r = 5", "r = waittime(0)"});
  Step();
  NextLine();
  const ActChnFn actChn = TheCore().driver.actChn;
  TheCore().driver.actChn = nullptr;
  Step();
  clock.Advance(10);
  Step();
  TheCore().driver.actChn = actChn;
  EXPECT_FALSE(Moved()) << "the line is tried again";
  EXPECT_EQ(Var("r"), "i5") << "the result is untouched";
  EXPECT_FALSE(TheCore().trunks[0].op.active);
}

// ---- callout ----------------------------------------------------------------------------

// What happens between the passes of a call-out, written as a small script of its own:
// "step" runs one pass (the call-out must still be going on, except after the last step),
// "answer" / "fail" / "hangup" are the far end's doing on the dialling trunk, "wait N"
// moves the clock.
struct CallOutRow {
  const char* name;
  std::vector<std::string> events;
  friend void PrintTo(const CallOutRow& row, std::ostream* os) { *os << row.name; }
};

class CallOutHereTest : public VoiceTest, public ::testing::WithParamInterface<CallOutRow> {};

// Mode -1: the trunk itself dials, as an outbound dialler does.
TEST_P(CallOutHereTest, DialsOnItsOwnTrunk) {
  const CallOutRow& row = GetParam();
  Load({"r = callout(\"800000001\", \"13900000000\", 30)"});
  Step();
  EXPECT_EQ(Commands(0, 1012), std::vector<std::string>{Command(1012, 0, " caller=800000001 number=13900000000")});
  EXPECT_EQ(GetTrunkRunState(0), 1);
  for (size_t i = 0; i < row.events.size(); ++i) {
    std::istringstream event(row.events[i]);
    std::string what;
    int ms = 0;
    event >> what >> ms;
    if (what == "step") {
      EXPECT_FALSE(Moved()) << "still calling before event " << i;
      Step();
    } else if (what == "answer") {
      ASSERT_TRUE(Sim<SimAnswerOutgoingFn>("SimAnswerOutgoing")(0));
    } else if (what == "fail") {
      ASSERT_TRUE(Sim<SimFailOutgoingFn>("SimFailOutgoing")(0));
    } else if (what == "hangup") {
      ASSERT_TRUE(Sim<SimHangUpFn>("SimHangUp")(0));
    } else if (what == "wait") {
      clock.Advance(uint32_t(ms));
    }
  }
  EXPECT_TRUE(Moved());
  EXPECT_EQ(Var("r"), "i0");
  EXPECT_FALSE(Commands(0, 1007).empty()) << "the trunk hangs up";
  EXPECT_NE(TrunkState(0).rfind("idle", 0), std::string::npos) << TrunkState(0);
  EXPECT_EQ(GetTrunkRunState(0), 0) << "the trunk carries no call any more";
  EXPECT_FALSE(TheCore().trunks[0].op.callOutActive);
}

const CallOutRow kCallOutHereRows[] = {
    {"answered_then_far_end_hangs_up", {"step", "answer", "step", "step", "step", "hangup", "step"}},
    {"failed", {"step", "fail", "step"}},
    {"timed_out_after_dialling", {"step", "step", "wait 30000", "step", "wait 1", "step"}},
    {"timed_out_before_the_dial_was_seen", {"wait 30001", "step"}},
};

INSTANTIATE_TEST_SUITE_P(Mode, CallOutHereTest, ::testing::ValuesIn(kCallOutHereRows),
                         [](const auto& info) { return std::string(info.param.name); });

class CallOutBridgeTest : public VoiceTest {
protected:
  void SetUp() override {
    VoiceTest::SetUp();
    wait = VoiceFile("wait.vox", 60000);
    Answer(0);
    Load({"r = callout(\"95500\", \"13900000000\", 30, 0, \"wait.vox\")"});
  }
  // The first pass: trunk 1 (the lowest free one) dials, trunk 0 hears the waiting voice.
  void Dial() {
    Step();
    EXPECT_EQ(Commands(1, 1012), std::vector<std::string>{Command(1012, 1, " caller=95500 number=13900000000")});
    EXPECT_EQ(Commands(0, 1003), std::vector<std::string>{Command(1003, 0, " data=" + wait)});
    EXPECT_EQ(GetTrunkRunState(1), 3) << "reserved: the runtime runs none of its flows";
    EXPECT_EQ(TheCore().trunks[1].callOutOwner, 0);
    EXPECT_EQ(HalyardTrunkHeld(1), 1) << "counted busy by the host";
    EXPECT_EQ(HalyardTrunkHeld(2), 0);
  }
  std::string Bridge() {
    const auto& core = TheCore();
    return Command(1020, 0, " pair=" + std::to_string(core.TrunkAbs(0)) + "," + std::to_string(core.TrunkAbs(1)));
  }
  void ExpectReleased() {
    EXPECT_TRUE(Moved());
    EXPECT_EQ(Var("r"), "i0");
    EXPECT_EQ(GetTrunkRunState(1), 0);
    EXPECT_EQ(TheCore().trunks[1].callOutOwner, -1);
    EXPECT_EQ(HalyardTrunkHeld(1), 0);
    EXPECT_NE(TrunkState(1).rfind("idle", 0), std::string::npos) << TrunkState(1);
    EXPECT_NE(TrunkState(0).find("bridge=-"), std::string::npos) << TrunkState(0);
  }

  std::string wait;
};

TEST_F(CallOutBridgeTest, BridgedUntilTheFarEndHangsUp) {
  Dial();
  Step();  // dialled
  Step();
  EXPECT_EQ(Commands(0, 1020), std::vector<std::string>{Bridge()});
  EXPECT_EQ(Commands(0, 1004).size(), 1u) << "the waiting voice stops for the ringing";
  ASSERT_TRUE(Sim<SimAnswerOutgoingFn>("SimAnswerOutgoing")(1));
  clock.Advance(120000);
  Step();
  EXPECT_FALSE(Moved()) << "a bridged call knows no time limit";
  const std::string partnerLine = run->Key(1);
  Step(1);
  EXPECT_EQ(run->Key(1), partnerLine) << "the partner's own flow does not run";
  EXPECT_EQ(Commands(1, 1012).size(), 1u);
  EXPECT_NE(TrunkState(0).find("bridge=1"), std::string::npos) << TrunkState(0);
  ASSERT_TRUE(Sim<SimHangUpFn>("SimHangUp")(1));
  Step();
  ExpectReleased();
  EXPECT_EQ(Commands(0, 1021).size(), 1u) << "unbridged";
  EXPECT_FALSE(Commands(1, 1007).empty());
  EXPECT_TRUE(Commands(0, 1007).empty()) << "the caller's own call goes on";
  EXPECT_TRUE(IsTrunkConn(0));
}

TEST_F(CallOutBridgeTest, AnsweredBeforeTheBridgeIsBridgedAtOnce) {
  Dial();
  Step();  // dialled
  ASSERT_TRUE(Sim<SimAnswerOutgoingFn>("SimAnswerOutgoing")(1));
  Step();
  EXPECT_EQ(Commands(0, 1020), std::vector<std::string>{Bridge()});
  EXPECT_FALSE(Moved());
}

TEST_F(CallOutBridgeTest, TimesOutWhileDialling) {
  Dial();
  clock.Advance(30001);
  Step();
  ExpectReleased();
  EXPECT_TRUE(Commands(0, 1020).empty());
  EXPECT_EQ(Commands(0, 1004).size(), 1u) << "the waiting voice stops";
}

TEST_F(CallOutBridgeTest, CallerHangingUpReleasesThePartner) {
  Dial();
  Step();
  Step();
  ASSERT_TRUE(Sim<SimHangUpFn>("SimHangUp")(0));
  ASSERT_FALSE(IsTrunkConn(0));
  // The host ends the caller's call: the voice flow goes back to its top and the trunk's
  // operation is reset.
  run->system.InitOneTrunk(0);
  TrunkRunOver(0);
  EXPECT_EQ(GetTrunkRunState(1), 0);
  EXPECT_FALSE(Commands(1, 1007).empty());
  EXPECT_EQ(Commands(0, 1021).size(), 1u);
}

TEST_F(VoiceTest, CallOutWithEveryTrunkBusyEndsAtOnce) {
  for (int t = 0; t < kTrunks; ++t) Answer(t);
  Load({"r = callout(\"95500\", \"13900000000\", 30, 0)"});
  Step();
  EXPECT_TRUE(Moved());
  EXPECT_EQ(Var("r"), "i0");
  for (int t = 0; t < kTrunks; ++t) EXPECT_TRUE(Commands(t, 1012).empty()) << t;
}

TEST_F(VoiceTest, CallOutInAnotherModeEndsAtOnce) {
  Load({"r = callout(\"95500\", \"13900000000\", 30, 7)"});
  Step();
  EXPECT_TRUE(Moved());
  EXPECT_EQ(Var("r"), "i0");
  EXPECT_TRUE(Commands(0).empty());
}

TEST_F(VoiceTest, CallOutCutsLongNumbers) {
  Load({"r = callout(\"12345678901234567890123\", \"98765432109876543210987\", 30)"});
  Step();
  EXPECT_EQ(Commands(0, 1012),
            std::vector<std::string>{Command(1012, 0, " caller=1234567890123456789 number=9876543210987654321")});
}

}  // namespace
