#pragma once
// The scenario file of xvctest: a UTF-8 text that names a flow and says, step by step, what a
// caller does and what the flow must do in answer. It is read into plain values here; nothing
// of the engine is touched, so every malformed file is refused with its line and reason
// before anything runs. The format is documented in tools/xvctest/README.md.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace xvctest {

enum class StepKind {
  kTrunk,          // trunk N: the following steps act on trunk N
  kCall,           // call [CALLER [CALLED]]
  kPress,          // press KEYS
  kWait,           // wait DURATION
  kHangUp,         // hangup: the caller puts the phone down
  kExpectPrompt,   // expect prompt FILE
  kExpectReadout,  // expect readout SYLLABLE...
  kExpectHangUp,   // expect hangup: the flow ends the call
  kExpectMsgbox,   // expect msgbox PATTERN
  kExpectDebug,    // expect debug PATTERN: a line of the debug list window
  kExpectRecord,   // expect record FILE [feed DURATION]
  kExpectDial,     // expect dial NUMBER then answer|busy|no-answer
  kExpectRows,     // expect rows SQL, the rows following as "| a | b |" lines
  kExpectTransfer, // expect transfer then answer|no-answer: an extension is rung for the call
  kAgentHangUp,    // agent hangup: the agent of the last transfer puts the phone down
};

enum class FarEnd { kAnswer, kBusy, kNoAnswer };

struct Step {
  StepKind kind = StepKind::kWait;
  int line = 0;          // in the scenario file
  std::string source;    // the step's text as written, for reports
  int trunk = 0;         // kTrunk
  std::string text;      // caller, keys, prompt file, syllables, pattern, number, SQL
  std::string text2;     // called number
  uint32_t ms = 0;       // wait, fed recording length
  FarEnd farEnd = FarEnd::kAnswer;
  std::vector<std::vector<std::string>> rows;  // kExpectRows
};

struct Scenario {
  std::string name;
  int line = 0;
  std::vector<Step> steps;
};

struct ScenarioFile {
  std::string path;           // as given on the command line
  std::string flow;           // the .xvc start-up script, relative to the scenario's folder or absolute
  std::string settings;       // a CTI.ini for the flow; empty: defaults
  std::string home;           // the folder the flow's relative paths start from; empty: the flow's folder
  std::map<std::string, uint32_t> prompts;  // prompt file (as the flow names it) -> length in ms
  std::string database;       // a DSN name the runner defines, or an ODBC connection text
  std::string databaseScript; // the .sql an SQLite file is made from (with a DSN name), or run
  std::string databaseAttributes;  // "NAME = KEY=VALUE;...": the data source NAME is these
  uint32_t limitMs = 600'000; // simulated time a scenario may take
  std::string agents;         // the agent queue's extensions (agentq --extensions); empty: no queue
  std::string caller = "13800000000";
  std::string called = "95500";
  std::vector<Scenario> scenarios;
};

struct ParseError {
  int line = 0;  // 0: the file as a whole
  std::string reason;
};

// Reads a scenario file's text; on failure `out` is partly filled and the error is returned.
std::optional<ParseError> ParseScenarioText(std::string_view text, ScenarioFile& out);

// "250ms", "3s", "1.5s", "2m": milliseconds, or nullopt.
std::optional<uint32_t> ParseDuration(std::string_view text);

// A prompt's name as the flow writes it, compared as a path: "\" and "/" alike.
std::string NormalPath(std::string_view path);

}  // namespace xvctest
