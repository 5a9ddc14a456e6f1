// xvctest as its users run it: the built program on the shipped example scenarios, on copies
// of the example flows changed the way an edit goes wrong (each must make the matching
// scenario fail at its step and line), on malformed scenarios (exit 2 with line and reason),
// on a flow that waits forever (stopped by the simulated-time limit), and its coverage and
// JUnit files.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "own_postgres.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

struct Outcome {
  int status = -1;
  std::string output;
};

Outcome RunXvctest(const std::string& arguments) {
  const std::string command = std::string(XVC_BIN_DIR) + "/xvctest " + arguments + " 2>&1";
  Outcome out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.output.append(buffer, n);
  const int raw = pclose(pipe);
  out.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

// The line of the nth `step` after the line "scenario NAME" in a scenario file.
int LineOf(const std::string& path, const std::string& scenario, const std::string& step, int nth) {
  std::ifstream in(path);
  int number = 0;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line == "scenario " + scenario) inside = true;
    else if (inside && line.find(step) != std::string::npos && --nth == 0) return number;
  }
  return -1;
}

const std::string kExamples = std::string(XVC_SOURCE_DIR) + "/examples";

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

std::string ExampleScenarios() {
  std::string list;
  for (const auto& entry : fs::directory_iterator(kExamples + "/tests"))
    if (entry.path().extension() == ".scenario") list += " " + Quoted(entry.path().string());
  return list;
}

TEST(XvctestTest, TheExampleScenariosPass) {
  const Outcome out = RunXvctest(ExampleScenarios());
  EXPECT_EQ(out.status, 0) << out.output;
  EXPECT_EQ(out.output.find("FAIL"), std::string::npos) << out.output;
  EXPECT_NE(out.output.find(", 0 failed;"), std::string::npos) << out.output;
}

// An edit of a flow that changes a prompt, a branch, a read-out or a row: the scenario of
// that behaviour fails, naming its step and line, what it expected and what came instead.
struct Mutation {
  const char* label;
  const char* flowFile;   // under examples/, GBK bytes
  std::string from, to;   // ASCII, replaced once
  const char* scenarioFile;
  const char* scenario;
  const char* step;       // the step that must fail
  const char* happened;   // a part of what the report says came instead
  int nth = 1;            // the step is the nth of its text in the scenario
  int failures = 1;       // scenarios of the file that fail (those that take the changed path)
};

const std::vector<Mutation> kMutations = {
    {"a prompt renamed", "demo.xvc", "voc\\agent.vox", "voc\\agents.vox", "demo_menu.scenario",
     "key 2 hears the agent notice and is hung up", "expect prompt voc\\agent.vox", "prompt voc/agents.vox"},
    {"a branch on another key", "demo.xvc", "case \"0\"", "case \"8\"", "demo_menu.scenario",
     "key 0 is hung up at once", "expect hangup", "prompt voc/menu.vox", 1, 2},
    {"fewer tries before goodbye", "demo.xvc", "tries < 3", "tries < 2", "demo_menu.scenario",
     "no key three times hears goodbye", "expect prompt voc\\menu.vox", "prompt voc/bye.vox", 5},
    {"another balance read out", "lib/common.xvc", "amount = 128.5", "amount = 129.5", "demo_menu.scenario",
     "key 1 hears the balance", "expect readout", "then syllable SysVox/9.vox", 1, 2},
    {"the read-out in another unit", "caller_lookup.xvc", "playtts(balance, 2)", "playtts(balance, 1)",
     "caller_lookup.scenario", "a known caller with no balance hears zero", "expect readout 0 元",
     "then syllable SysVox/点.vox", 1, 2},
    {"another row recorded", "caller_lookup.xvc", "insert into visit values ('\" + caller",
     "insert into visit values ('9\" + caller", "caller_lookup.scenario",
     "a known caller hears the balance and the visit is recorded", "expect rows", "no rows", 1, 2},
    {"another waiting voice", "transfer.xvc", "turnagint(\"voc\\wait.vox\"", "turnagint(\"voc\\hold.vox\"",
     "transfer.scenario", "the agent answers, talks and hangs up", "expect prompt voc\\wait.vox", "prompt voc/hold.vox", 1,
     2},
    {"the message recorded under another name", "site.xvc", "clip = \"msg\"", "clip = \"rec\"", "site.scenario",
     "keys, then a message ended by the hash key", "expect record", "recording rec", 1, 2},
};

TEST(XvctestTest, AChangedFlowFailsTheMatchingScenarioAtItsStep) {
  for (const Mutation& m : kMutations) {
    SCOPED_TRACE(m.label);
    xvc::test::TempDir copy;
    fs::copy(kExamples, copy.Dir(), fs::copy_options::recursive);
    std::string text = copy.Read(m.flowFile);
    const size_t at = text.find(m.from);
    ASSERT_NE(at, std::string::npos) << m.from;
    text.replace(at, m.from.size(), m.to);
    copy.Write(m.flowFile, text);
    const std::string scenarios = copy.Path(std::string("tests/") + m.scenarioFile);
    const int line = LineOf(scenarios, m.scenario, m.step, m.nth);
    ASSERT_GT(line, 0);

    const Outcome out = RunXvctest(Quoted(scenarios));
    EXPECT_EQ(out.status, 1) << out.output;
    EXPECT_NE(out.output.find("FAIL " + scenarios + ": " + m.scenario), std::string::npos) << out.output;
    const std::string where = scenarios + ":" + std::to_string(line) + ": step '";
    ASSERT_NE(out.output.find(where), std::string::npos) << where << "\n" << out.output;
    const std::string report = out.output.substr(out.output.find(where));
    EXPECT_NE(report.find(m.step), std::string::npos) << report;
    EXPECT_NE(report.find("  expected: "), std::string::npos) << report;
    const size_t happened = report.find("  happened: ");
    ASSERT_NE(happened, std::string::npos) << report;
    EXPECT_NE(report.substr(happened, report.find('\n', happened) - happened).find(m.happened), std::string::npos)
        << report;
    // Only the scenarios that take the changed path fail.
    EXPECT_NE(out.output.find(", " + std::to_string(m.failures) + " failed;"), std::string::npos) << out.output;
  }
}

// A scenario that cannot be read stops the run with exit 2, the file, line and reason, and
// runs nothing (the good file given first does not run either).
TEST(XvctestTest, AMalformedScenarioExitsWithTwoAndItsLine) {
  xvc::test::TempDir dir;
  dir.Write("bad.scenario", "flow " + kExamples + "/demo.xvc\nscenario a\n  call\n  press 12x\n");
  const Outcome out = RunXvctest(Quoted(kExamples + "/tests/demo_menu.scenario") + " " + Quoted(dir.Path("bad.scenario")));
  EXPECT_EQ(out.status, 2) << out.output;
  EXPECT_NE(out.output.find(dir.Path("bad.scenario") + ":4: 'press' needs keys"), std::string::npos) << out.output;
  EXPECT_EQ(out.output.find("PASS"), std::string::npos) << out.output;

  EXPECT_EQ(RunXvctest(Quoted(dir.Path("missing.scenario"))).status, 2);
  EXPECT_EQ(RunXvctest("--junit").status, 2) << "an option without its value";
  EXPECT_EQ(RunXvctest("").status, 2) << "no scenario";
}

// A flow that waits forever is stopped by the scenario's simulated-time limit (an hour of
// waiting takes no wall time), and the failure says where the flow stood, with its variables.
TEST(XvctestTest, AScenarioThatWaitsForeverIsStoppedByItsTimeLimit) {
  xvc::test::TempDir dir;
  dir.Write("wait.xvc",
            "function voicemain()\r\n  dim ok, rounds\r\n  rounds = 0\r\nagain: ok = waittime(1000)\r\n"
            "  rounds = rounds + 1\r\n  goto again\r\nend function\r\n");
  dir.Write("wait.scenario", "flow wait.xvc\nlimit 1m\n\nscenario waits for a box that never comes\n  call\n"
                             "  expect msgbox done\n");
  const Outcome out = RunXvctest(Quoted(dir.Path("wait.scenario")));
  EXPECT_EQ(out.status, 1) << out.output;
  EXPECT_NE(out.output.find("wait.scenario:6: step 'expect msgbox done' failed"), std::string::npos) << out.output;
  EXPECT_NE(out.output.find("nothing within the time limit of 60.00 s"), std::string::npos) << out.output;
  EXPECT_TRUE(std::regex_search(out.output, std::regex("flow at .*/wait.xvc:[45] in voicemain"))) << out.output;
  EXPECT_TRUE(std::regex_search(out.output, std::regex("rounds=5[0-9]"))) << out.output;
}

// A dial-out is found on whichever trunk the core dialled from, its number checked, and the
// far end answers as the step says; the flow sees the outcome.
TEST(XvctestTest, ADialOutIsAnsweredAsTheStepSays) {
  xvc::test::TempDir dir;
  dir.Write("dial.xvc",
            "function voicemain()\r\n  dim r, ok\r\n  r = callout(\"95500\", \"13900000000\", 30, 0)\r\n"
            "  ok = msgbox(r)\r\n  ok = downline()\r\nend function\r\n");
  struct Row {
    const char* label;
    std::string steps;
    int status;
    const char* report;  // a part of the output
  };
  const std::vector<Row> rows = {
      {"busy", "  expect dial 13900000000 then busy\n  expect msgbox ^0$\n  expect hangup\n", 0, "PASS"},
      {"answered, then the far end hangs up",
       "  expect dial 13900000000 then answer\n  wait 20s\n  trunk 1\n  hangup\n  trunk 0\n"
       "  expect msgbox ^0$\n  expect hangup\n",
       0, "PASS"},
      {"no answer: it rings until the caller gives up", "  expect dial 13900000000 then no-answer\n  wait 45s\n  hangup\n",
       0, "PASS"},
      {"another number", "  expect dial 13900000001 then answer\n", 1,
       "happened: dial-out to 13900000000"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    dir.Write("dial.scenario", "flow dial.xvc\nscenario dial\n  call\n" + row.steps);
    const Outcome out = RunXvctest(Quoted(dir.Path("dial.scenario")));
    EXPECT_EQ(out.status, row.status) << out.output;
    EXPECT_NE(out.output.find(row.report), std::string::npos) << out.output;
  }
}

// The site example's row, written by its end-of-call flow into PostgreSQL (the flow names
// the host through current_setting, which SQLite lacks), on a server of this test's own.
TEST(XvctestTest, TheSiteFlowsRowReachesPostgres) {
  xvc::test::OwnPostgres server;
  ASSERT_TRUE(server.Started()) << "tests/support/postgres_server.sh could not start a server";
  // The data source's lines in odbc.ini use the driver's own names for server and user.
  std::string attributes = server.State("conn");
  attributes = std::regex_replace(attributes, std::regex("Server="), "Servername=");
  attributes = std::regex_replace(attributes, std::regex("UID="), "Username=");
  xvc::test::ScopedEnv db("XVC_SITE_DB", attributes.c_str());
  const std::string scenarios = kExamples + "/tests/postgres/site_row.scenario";
  const Outcome out = RunXvctest(Quoted(scenarios));
  EXPECT_EQ(out.status, 0) << out.output;

  // The same scenario against a flow that records another caller fails at its rows (the
  // first run's row is removed first).
  const std::string psql = server.State("bin") + "/psql -h 127.0.0.1 -p " + server.State("port") + " -U xvc -d ivrtest -tAc ";
  ASSERT_EQ(std::system((psql + "'delete from calls' >/dev/null").c_str()), 0);
  xvc::test::TempDir copy;
  fs::copy(kExamples, copy.Dir(), fs::copy_options::recursive);
  fs::create_directories(copy.Path("../deploy"));
  std::string flow = copy.Read("site.xvc");
  const std::string from = "sql + caller + \"', '\"";
  ASSERT_NE(flow.find(from), std::string::npos);
  flow.replace(flow.find(from), from.size(), "sql + called + \"', '\"");
  copy.Write("site.xvc", flow);
  std::string text = copy.Read("tests/postgres/site_row.scenario");
  text.replace(text.find("../../../deploy/site.sql"), 24, std::string(XVC_SOURCE_DIR) + "/deploy/site.sql");
  copy.Write("tests/postgres/site_row.scenario", text);
  const Outcome changed = RunXvctest(Quoted(copy.Path("tests/postgres/site_row.scenario")));
  EXPECT_EQ(changed.status, 1) << changed.output;
  EXPECT_NE(changed.output.find("step 'expect rows select host, caller"), std::string::npos) << changed.output;
}

// --filter runs only the scenarios whose names hold the text.
TEST(XvctestTest, FilterRunsTheNamedScenariosOnly) {
  const Outcome out = RunXvctest("--filter 'key 0' " + Quoted(kExamples + "/tests/demo_menu.scenario"));
  EXPECT_EQ(out.status, 0) << out.output;
  EXPECT_NE(out.output.find("PASS " + kExamples + "/tests/demo_menu.scenario: key 0 is hung up at once"), std::string::npos);
  EXPECT_NE(out.output.find("1 scenario(s), 0 failed"), std::string::npos) << out.output;
}

// The coverage file has a record per script file with a DA line for every line that can run;
// lines of a branch no scenario took have 0. genhtml renders it when lcov is installed.
TEST(XvctestTest, CoverageIsAnLcovTracefileThatGenhtmlRenders) {
  xvc::test::TempDir dir;
  const std::string info = dir.Path("flows.info");
  const Outcome out = RunXvctest("--coverage " + Quoted(info) + " --filter 'key 0' " + Quoted(kExamples + "/tests/demo_menu.scenario"));
  ASSERT_EQ(out.status, 0) << out.output;
  const std::string text = dir.Read("flows.info");
  const std::string demo = fs::canonical(kExamples + "/demo.xvc").string();
  ASSERT_NE(text.find("SF:" + demo + "\n"), std::string::npos) << text;
  // demo.xvc line 18 is the key-0 branch's downline, line 14 the balance of key 1.
  EXPECT_NE(text.find("\nDA:18,1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nDA:14,0\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\nDA:1,"), std::string::npos) << "a comment cannot run";
  EXPECT_NE(text.find("end_of_record"), std::string::npos);
  EXPECT_TRUE(std::regex_search(out.output, std::regex("coverage: " + demo + " [0-9]+/19 lines \\([0-9.]+%\\)")))
      << out.output;

  if (!fs::exists("/usr/bin/genhtml")) GTEST_SKIP() << "lcov is not installed (scripts/setup.sh installs it)";
  const std::string html = dir.Path("html");
  const int status = std::system(("genhtml --quiet -o " + Quoted(html) + " " + Quoted(info) + " >/dev/null 2>&1").c_str());
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(fs::exists(html + "/index.html"));
}

// JUnit: one test case per scenario; a failure carries its first line as the message and
// the whole report as its text.
TEST(XvctestTest, JUnitHasACasePerScenarioAndTheFailures) {
  xvc::test::TempDir dir;
  dir.Write("one.scenario", "flow " + kExamples + "/demo.xvc\nprompt voc\\menu.vox 2s\n"
                            "scenario passes\n  call\n  expect prompt voc\\menu.vox\n"
                            "scenario fails <here>\n  call\n  expect prompt voc\\bye.vox\n");
  const std::string xml = dir.Path("report.xml");
  const Outcome out = RunXvctest("--junit " + Quoted(xml) + " " + Quoted(dir.Path("one.scenario")));
  EXPECT_EQ(out.status, 1) << out.output;
  const std::string text = dir.Read("report.xml");
  EXPECT_NE(text.find("<testsuite name=\"xvctest\" tests=\"2\" failures=\"1\""), std::string::npos) << text;
  EXPECT_NE(text.find("name=\"passes\" time=\""), std::string::npos) << text;
  EXPECT_NE(text.find("name=\"fails &lt;here&gt;\""), std::string::npos) << text;
  EXPECT_NE(text.find("<failure message=\"" + dir.Path("one.scenario") + ":8: step 'expect prompt voc\\bye.vox' failed\">"),
            std::string::npos)
      << text;
  if (fs::exists("/usr/bin/xmllint")) {
    EXPECT_EQ(std::system(("xmllint --noout " + Quoted(xml)).c_str()), 0);
  }
}

}  // namespace
