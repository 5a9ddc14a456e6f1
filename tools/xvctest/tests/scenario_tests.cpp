// The scenario reader: a table of files, each with what it must read into or the line and
// reason it must be refused with.
#include <gtest/gtest.h>

#include "tools/xvctest/scenario.h"

namespace {

using xvctest::ParseScenarioText;
using xvctest::ScenarioFile;
using xvctest::StepKind;

const std::string kHead = "flow ../demo.xvc\n";

// One malformed input and the refusal it must produce. The text is a std::string because many rows
// are joined from kHead at start-up.
struct BadRow {
  const char* label;
  std::string text;
  // Counted from 1; 0 stands for a fault of the whole file, such as a missing 'flow' line, which
  // no single line can carry.
  int line;
  const char* reason;  // a part of the reason
};

const std::vector<BadRow> kBadRows = {
    {"no flow", "scenario a\ncall\n", 0, "no 'flow' line"},
    {"no scenario", kHead, 0, "no 'scenario'"},
    {"a scenario without steps", kHead + "scenario a\nscenario b\ncall\n", 2, "has no steps"},
    {"a step before any scenario", kHead + "call\n", 2, "steps belong inside a scenario"},
    {"an unknown step", kHead + "scenario a\n  dance\n", 3, "unknown step 'dance'"},
    {"an unknown expectation", kHead + "scenario a\n  expect applause\n", 3, "unknown expectation 'applause'"},
    {"a flow that is not a script", "flow menu.txt\n", 1, "must be a .xvc script"},
    {"a setting after the first scenario", kHead + "scenario a\n  call\nlimit 5s\n", 4, "before the first scenario"},
    {"a bad duration", kHead + "scenario a\n  wait soon\n", 3, "not a duration: soon"},
    {"a duration without unit", kHead + "scenario a\n  wait 5\n", 3, "not a duration"},
    {"keys that are not DTMF", kHead + "scenario a\n  press 1x\n", 3, "0-9, *, #, A-D"},
    {"press without keys", kHead + "scenario a\n  press\n", 3, "'press' needs keys"},
    {"a caller that is not a number", "caller abc\n", 1, "not a telephone number"},
    {"a call with three numbers", kHead + "scenario a\n  call 1 2 3\n", 3, "'call CALLER CALLED'"},
    {"a prompt without length", "prompt voc\\menu.vox\n", 1, "'prompt FILE LENGTH'"},
    {"a trunk out of range", kHead + "scenario a\n  trunk 400\n", 3, "0-359"},
    {"a dial without the far end", kHead + "scenario a\n  expect dial 800\n", 3, "then answer"},
    {"a dial with an unknown far end", kHead + "scenario a\n  expect dial 800 then shout\n", 3, "then answer"},
    {"rows without a table", kHead + "scenario a\n  expect rows select 1\n", 3, "'| a | b |'"},
    {"a table row of another width", kHead + "scenario a\n  expect rows select 1, 2\n  | 1 | 2 |\n  | 3 |\n", 5,
     "has 1 cells, the first had 2"},
    {"a table row out of place", kHead + "scenario a\n  | 1 |\n", 3, "after 'expect rows'"},
    {"two scenarios of one name", kHead + "scenario a\n  call\nscenario a\n", 4, "a second scenario named 'a'"},
    {"a line that is not UTF-8", kHead + "scenario a\n  expect msgbox \xB2\xE2\n", 3, "not UTF-8"},
    {"a database named like a connection", "database DSN=x from a.sql\n", 1, "data-source name"},
    {"a transfer without the agent's answer", kHead + "scenario a\n  expect transfer\n", 3, "then answer"},
    {"an agent step other than hangup", kHead + "scenario a\n  agent dance\n", 3, "'agent hangup'"},
    {"agents with blanks", "agents 0=1001, 1=1002\n", 1, "no blanks"},
    {"an environment variable that is not set", "database s = ${XVC_NEVER_SET_ANYWHERE}\n", 1,
     "XVC_NEVER_SET_ANYWHERE is not set"},
    {"an environment variable left open", "database s = ${HOME\n", 1, "without its '}'"},
    {"hangup with an argument", kHead + "scenario a\n  hangup now\n", 3, "takes nothing"},
    {"a zero limit", "limit 0s\n", 1, "not a duration"},
};

TEST(ScenarioReaderTest, MalformedFilesAreRefusedWithTheirLineAndReason) {
  for (const BadRow& row : kBadRows) {
    SCOPED_TRACE(row.label);
    // Fresh for each row, so nothing read from one malformed text can carry over into the next.
    ScenarioFile file;
    const auto error = ParseScenarioText(row.text, file);
    // An accepted text ends the whole test here, leaving later rows unchecked, because the next
    // two lines dereference the error.
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->line, row.line);
    EXPECT_NE(error->reason.find(row.reason), std::string::npos) << error->reason;
  }
}

TEST(ScenarioReaderTest, AWholeFileReadsIntoSettingsAndSteps) {
  // Mixes forms the reader must take together: a byte order mark before the first comment, CRLF on
  // the first two lines and LF after them, comments behind values, and names that are not ASCII.
  // Inserting a line above the scenario changes the line numbers expected below.
  const std::string text =
      "\xEF\xBB\xBF# 演示流程\r\n"
      "flow ../demo.xvc\r\n"
      "settings ../CTI.ini\n"
      "prompt voc\\menu.vox 4.5s\n"
      "database ivrdemo from ../db/ivr_demo.sql\n"
      "limit 2m # two minutes\n"
      "caller 13900000000\n"
      "agents 0=1001,1=1002\n"
      "\n"
      "scenario 按 1 听余额\n"
      "  call\n"
      "  expect prompt voc\\menu.vox\n"
      "  press 1#   # ends with the hash key\n"
      "  expect readout 1 百 2 十 8 点 5 元\n"
      "  wait 500ms\n"
      "  expect msgbox 余额.*\n"
      "  trunk 2\n"
      "  call 8001 95501\n"
      "  expect dial 800123 then no-answer\n"
      "  expect record msg\\a.vox feed 3s\n"
      "  press #\n"
      "  hangup\n"
      "  expect hangup\n"
      "  expect rows select caller, keys from calls\n"
      "  | 13900000000 | 1 |\n"
      "  expect no rows select * from errors\n"
      "  expect transfer then no-answer\n"
      "  agent hangup\n";
  ScenarioFile file;
  const auto error = ParseScenarioText(text, file);
  ASSERT_FALSE(error.has_value()) << error->line << ": " << error->reason;
  EXPECT_EQ(file.flow, "../demo.xvc");
  EXPECT_EQ(file.settings, "../CTI.ini");
  // The backslash of the script's path is read as a forward slash, and 4.5s becomes 4.5 * 1000 =
  // 4500 ms.
  EXPECT_EQ(file.prompts, (std::map<std::string, uint32_t>{{"voc/menu.vox", 4500}}));
  EXPECT_EQ(file.database, "ivrdemo");
  EXPECT_EQ(file.databaseScript, "../db/ivr_demo.sql");
  EXPECT_EQ(file.limitMs, 120000u);
  // The agent list is kept as one string, not split into pairs.
  EXPECT_EQ(file.agents, "0=1001,1=1002");
  ASSERT_EQ(file.scenarios.size(), 1u);
  const auto& s = file.scenarios[0];
  EXPECT_EQ(s.name, "按 1 听余额");
  EXPECT_EQ(s.line, 10);
  // One entry per step in file order. The table line "| 13900000000 | 1 |" has no entry, since it
  // belongs to the step above it, and 'expect no rows' shares its kind with 'expect rows'.
  const std::vector<StepKind> kinds = {StepKind::kCall,        StepKind::kExpectPrompt, StepKind::kPress,
                                       StepKind::kExpectReadout, StepKind::kWait,       StepKind::kExpectMsgbox,
                                       StepKind::kTrunk,       StepKind::kCall,         StepKind::kExpectDial,
                                       StepKind::kExpectRecord, StepKind::kPress, StepKind::kHangUp,
                                       StepKind::kExpectHangUp,
                                       StepKind::kExpectRows,  StepKind::kExpectRows,  StepKind::kExpectTransfer,
                                       StepKind::kAgentHangUp};
  // Stops on a wrong count, so the fixed indexes used below stay within the vector.
  ASSERT_EQ(s.steps.size(), kinds.size());
  for (size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(s.steps[i].kind, kinds[i]) << "step " << i;
  EXPECT_EQ(s.steps[0].text, "13900000000") << "the file's caller";
  EXPECT_EQ(s.steps[0].text2, "95500") << "the default called number";
  EXPECT_EQ(s.steps[0].line, 11);
  EXPECT_EQ(s.steps[1].text, "voc/menu.vox");
  // The hash touching the 1 is a key; the later one, with blanks before it and words after it,
  // starts a comment.
  EXPECT_EQ(s.steps[2].text, "1#");
  EXPECT_EQ(s.steps[3].text, "1 百 2 十 8 点 5 元");
  EXPECT_EQ(s.steps[4].ms, 500u);
  EXPECT_EQ(s.steps[5].text, "余额.*");
  EXPECT_EQ(s.steps[6].trunk, 2);
  // Numbers given on the step replace both the file's caller and the default called number.
  EXPECT_EQ(s.steps[7].text, "8001");
  EXPECT_EQ(s.steps[7].text2, "95501");
  EXPECT_EQ(s.steps[8].text, "800123");
  EXPECT_EQ(s.steps[8].farEnd, xvctest::FarEnd::kNoAnswer);
  EXPECT_EQ(s.steps[9].text, "msg/a.vox");
  // The length after 'feed' lands in the same field that a wait uses.
  EXPECT_EQ(s.steps[9].ms, 3000u);
  EXPECT_EQ(s.steps[10].text, "#") << "a hash at the end of a line is a key, not a comment";
  // Cells lose the blanks around them and stay text, even when they look like numbers.
  EXPECT_EQ(s.steps[13].rows, (std::vector<std::vector<std::string>>{{"13900000000", "1"}}));
  // An empty table is what tells 'expect no rows' from an 'expect rows' step, which is refused
  // without a table.
  EXPECT_TRUE(s.steps[14].rows.empty());
  EXPECT_EQ(s.steps[15].farEnd, xvctest::FarEnd::kNoAnswer);
  // The source keeps the step as written, without its indentation.
  EXPECT_EQ(s.steps[14].source, "expect no rows select * from errors");
}

// A data source given by its attributes, with the environment's values put in.
TEST(ScenarioReaderTest, ADataSourceTakesItsAttributesFromTheEnvironment) {
  // The value holds a blank, an equals sign and a semicolon, so the test shows that none of them
  // cuts the attributes short once it is put in.
  setenv("XVC_SCENARIO_TEST_DB", "Driver=PostgreSQL ANSI;Port=5999", 1);
  ScenarioFile file;
  const auto error = ParseScenarioText(
      kHead + "database ivrsite = ${XVC_SCENARIO_TEST_DB};Database=x from ../site.sql\nscenario a\n  call\n", file);
  // Removed before the assertion, which could otherwise leave the test early with the variable
  // still set for later tests.
  unsetenv("XVC_SCENARIO_TEST_DB");
  ASSERT_FALSE(error.has_value()) << error->reason;
  EXPECT_EQ(file.database, "ivrsite");
  // The text after the closing brace is joined on directly, and " from" ends the attributes.
  EXPECT_EQ(file.databaseAttributes, "Driver=PostgreSQL ANSI;Port=5999;Database=x");
  EXPECT_EQ(file.databaseScript, "../site.sql");
}

TEST(ScenarioReaderTest, DurationsReadAsMilliseconds) {
  // A number must touch its unit, so "2 s" is refused, while "1e3s" passes as 1000 * 1000 ms.
  // "99999999s" would be 99,999,999,000 ms, beyond the 4,294,967,295 that uint32_t holds. "0s" is
  // a valid duration here although 'limit' refuses it.
  const std::vector<std::pair<std::string, std::optional<uint32_t>>> rows = {
      {"250ms", 250}, {"3s", 3000}, {"1.5s", 1500}, {"2m", 120000}, {"0s", 0},
      {"s", std::nullopt}, {"-1s", std::nullopt}, {"3h", std::nullopt}, {"2 s", std::nullopt},
      {"99999999s", std::nullopt}, {"1e3s", 1000000}, {"nan s", std::nullopt}};
  // Compares optionals, so a refused text matches only std::nullopt and is not confused with the 0
  // of "0s".
  for (const auto& [text, ms] : rows) EXPECT_EQ(xvctest::ParseDuration(text), ms) << text;
}

}  // namespace
