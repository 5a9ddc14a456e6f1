/*
 * Turns the text of a scenario file into a ScenarioFile, one line at a time, and stops at the
 * first error. ParseScenarioText cuts the lines and hands them to one Parser, which sorts each
 * into a table row, a scenario header, a setting or a step; Finish then checks what only the whole
 * file can show. The parser writes straight into the caller's ScenarioFile and remembers the
 * current scenario and whether table rows may follow. Settings must therefore come before the
 * first scenario, and rows after their 'expect rows'.
 */
#include "tools/xvctest/scenario.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

namespace xvctest {
namespace {

// A '\r' is dropped only at the end: the text is cut at '\n' alone, so this is what makes files
// with CRLF line ends read like the others.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The first word and the rest, trimmed.
std::pair<std::string, std::string_view> SplitWord(std::string_view text) {
  // Blank text gives an empty word, which Words takes as its end. The rest stays a view into the
  // caller's text, so that text must outlive it.
  text = Trim(text);
  size_t end = 0;
  while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
  return {std::string(text.substr(0, end)), Trim(text.substr(end))};
}

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  for (auto [word, rest] = SplitWord(text); !word.empty(); std::tie(word, rest) = SplitWord(rest)) words.push_back(word);
  return words;
}

// Blanks and lower-case letters are refused too: '12#' passes, '1 2' and 'a' do not.
bool IsKeys(std::string_view keys) {
  if (keys.empty()) return false;
  for (char c : keys)
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '*' && c != '#' && !(c >= 'A' && c <= 'D')) return false;
  return true;
}

bool IsNumber(std::string_view number) {
  if (number.empty() || number.size() > 19) return false;
  for (char c : number)
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '*' && c != '#') return false;
  return true;
}

// A "| a | b |" line into its cells, or nullopt when it is not one.
std::optional<std::vector<std::string>> TableRow(std::string_view line) {
  // Each cell ends at a bar, so '| a | b |' gives 'a' and 'b', and '||' gives one empty cell. A
  // cell cannot hold a '|' itself.
  line = Trim(line);
  if (line.size() < 2 || line.front() != '|' || line.back() != '|') return std::nullopt;
  std::vector<std::string> cells;
  line = line.substr(1);
  for (size_t bar; (bar = line.find('|')) != std::string_view::npos; line = line.substr(bar + 1))
    cells.emplace_back(Trim(line.substr(0, bar)));
  return cells;
}

// Keeps the state that lasts from line to line. One parser serves one file: Line is called for its
// lines in order, then Finish once. The ScenarioFile is held by reference and must outlive the
// parser.
class Parser {
public:
  explicit Parser(ScenarioFile& out) : m_out(out) {}

  // Returns nullopt when the line was accepted, blank lines and comments included.
  std::optional<ParseError> Line(int number, std::string_view raw) {
    m_line = number;
    std::string_view line = Trim(raw);
    // Leaving here, before m_inRows is cleared, lets blank lines and comments stand between the
    // rows of a table.
    if (line.empty() || line.front() == '#') return std::nullopt;
    // A comment after a step starts with " # "; a '#' anywhere else is a key or a character.
    for (size_t at = line.find(" #"); at != std::string_view::npos; at = line.find(" #", at + 1)) {
      // In 'press *# # confirm' the first '#' has no blank before it and the second has one on
      // both sides, so the step becomes 'press *#'. In 'press #' the '#' ends the line and stays a
      // key.
      if (at + 2 >= line.size() || (line[at + 2] != ' ' && line[at + 2] != '\t')) continue;
      line = Trim(line.substr(0, at));
      break;
    }
    if (auto row = TableRow(line)) return Row(*row);
    // Any line that is not a row ends the table, so a later row cannot be added to an older step.
    m_inRows = false;
    auto [word, rest] = SplitWord(line);
    if (word == "scenario") return NewScenario(rest);
    if (IsSetting(word)) return Setting(word, rest);
    if (!m_scenario) return Error("'" + word + "' is not a setting, and steps belong inside a scenario");
    return StepLine(word, rest, line);
  }

  std::optional<ParseError> Finish() {
    if (m_out.flow.empty()) return ParseError{0, "no 'flow' line names the script to test"};
    if (m_out.scenarios.empty()) return ParseError{0, "no 'scenario' in the file"};
    for (const Scenario& s : m_out.scenarios)
      if (s.steps.empty()) return ParseError{s.line, "scenario '" + s.name + "' has no steps"};
    for (const Scenario& s : m_out.scenarios)
      for (const Step& step : s.steps)
        if (step.kind == StepKind::kExpectRows && step.rows.empty() && step.text2 != "none")
          return ParseError{step.line, "'expect rows' needs the rows as '| a | b |' lines, or 'expect no rows'"};
    return std::nullopt;
  }

private:
  ParseError Error(std::string reason) const { return {m_line, std::move(reason)}; }

  // ${NAME} is the environment variable NAME: a server's connection differs from one machine
  // to the next, the scenario does not.
  std::optional<ParseError> Expand(std::string_view text, std::string& out) const {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
      // At the last character substr gives just that one, so a lone '$' is copied as it stands.
      if (text.substr(i, 2) != "${") {
        out += text[i];
        continue;
      }
      const size_t end = text.find('}', i);
      if (end == std::string_view::npos) return Error("'${' without its '}'");
      const std::string name(text.substr(i + 2, end - i - 2));
      const char* value = std::getenv(name.c_str());
      if (!value) return Error("the environment variable " + name + " is not set");
      // The value goes to the output and is not scanned again, so a '${' inside it stays as text.
      // A variable that is set but empty is accepted; only an unset one is an error.
      out += value;
      i = end;
    }
    return std::nullopt;
  }

  // Each word here needs its branch in Setting: without one, the line would be accepted and its
  // value dropped.
  static bool IsSetting(const std::string& word) {
    return word == "flow" || word == "settings" || word == "home" || word == "prompt" || word == "database" ||
           word == "limit" || word == "caller" || word == "called" || word == "agents";
  }

  std::optional<ParseError> NewScenario(std::string_view name) {
    if (name.empty()) return Error("a scenario needs a name");
    // Names are compared exactly, so two that differ only in case are both accepted.
    for (const Scenario& s : m_out.scenarios)
      if (s.name == name) return Error("a second scenario named '" + std::string(name) + "'");
    m_out.scenarios.push_back(Scenario{std::string(name), m_line, {}});
    // Adding a scenario may move the vector's elements, so the pointer is taken anew after each
    // push_back.
    m_scenario = &m_out.scenarios.back();
    return std::nullopt;
  }

  std::optional<ParseError> Setting(const std::string& word, std::string_view rest) {
    // StepLine copies the default caller and called numbers into a 'call' step as it reads it, so
    // a setting changed further down would miss the steps above it.
    if (m_scenario) return Error("'" + word + "' is a setting of the file: write it before the first scenario");
    if (rest.empty()) return Error("'" + word + "' needs a value");
    if (word == "flow") {
      m_out.flow = rest;
      if (m_out.flow.size() < 4 || m_out.flow.substr(m_out.flow.size() - 4) != ".xvc")
        return Error("the flow must be a .xvc script: " + m_out.flow);
    } else if (word == "settings") {
      m_out.settings = rest;
    } else if (word == "home") {
      m_out.home = rest;
    } else if (word == "prompt") {
      const std::vector<std::string> w = Words(rest);
      // Exactly two words are taken, so a prompt's file name cannot hold blanks. 'prompt
      // voc\menu.vox 4s' stores 4000 under 'voc/menu.vox', the same form 'expect prompt' gives its
      // file; a second line for one file replaces its length.
      const auto ms = w.size() == 2 ? ParseDuration(w[1]) : std::nullopt;
      if (!ms) return Error("write a prompt as 'prompt FILE LENGTH', e.g. 'prompt voc\\menu.vox 4s'");
      m_out.prompts[NormalPath(w[0])] = *ms;
    } else if (word == "database") {
      // "database NAME from FILE.sql", "database NAME = ATTRIBUTES [from FILE.sql]" or
      // "database CONNECTION-TEXT"
      std::string expanded;
      // From here on rest is a view into expanded, which lives only in this branch; the fields of
      // m_out take copies.
      if (auto error = Expand(rest, expanded)) return error;
      rest = expanded;
      // The blanks around '=' tell a named data source from a connection text such as 'DSN=shop',
      // where the sign stands between its neighbours. 'shop = Database=x.db from init.sql' gives
      // the name 'shop', the attributes 'Database=x.db' and the script 'init.sql'.
      const size_t equals = rest.find(" = ");
      if (equals != std::string_view::npos) {
        m_out.database = Trim(rest.substr(0, equals));
        std::string_view attributes = Trim(rest.substr(equals + 3));
        const size_t from = attributes.find(" from ");
        if (from != std::string_view::npos) {
          m_out.databaseScript = Trim(attributes.substr(from + 6));
          attributes = Trim(attributes.substr(0, from));
        }
        m_out.databaseAttributes = attributes;
        if (m_out.database.empty() || m_out.database.find_first_of("=; ") != std::string::npos)
          return Error("a data source is named by a data-source name (letters, digits, '_')");
        if (m_out.databaseAttributes.empty()) return Error("'database " + m_out.database + " =' needs the data source's attributes");
        return std::nullopt;
      }
      // With ' from ' the first part must be a plain name. Without it the whole value is kept
      // unchecked, since it may be a name or a connection text.
      const size_t from = rest.find(" from ");
      if (from != std::string_view::npos) {
        m_out.database = Trim(rest.substr(0, from));
        m_out.databaseScript = Trim(rest.substr(from + 6));
        if (m_out.database.find_first_of("=; ") != std::string::npos)
          return Error("a database made from a script is named by a data-source name (letters, digits, '_')");
      } else {
        m_out.database = rest;
      }
    } else if (word == "agents") {
      // "K[=TEXT],K[=TEXT]": the extensions the queue gives out in turn, each with its agent
      for (const char c : rest)
        if (c == ' ' || c == '\t') return Error("write the agents as 'agents 0=1001,1=1002' (no blanks)");
      m_out.agents = rest;
    } else if (word == "limit") {
      // Zero is refused here, though 'wait' accepts it: a limit of zero would leave a scenario no
      // time at all.
      const auto ms = ParseDuration(rest);
      if (!ms || *ms == 0) return Error("not a duration: " + std::string(rest) + " (write e.g. 90s, 2m or 500ms)");
      m_out.limitMs = *ms;
    } else if (word == "caller" || word == "called") {
      if (!IsNumber(rest)) return Error("not a telephone number (at most 19 digits, * or #): " + std::string(rest));
      (word == "caller" ? m_out.caller : m_out.called) = rest;
    }
    return std::nullopt;
  }

  std::optional<ParseError> Row(const std::vector<std::string>& cells) {
    // m_inRows is set only just after an 'expect rows' step was stored, so once this test passes
    // there is a scenario and its last step is the one the row belongs to.
    if (!m_inRows) return Error("a table row belongs after 'expect rows'");
    Step& step = m_scenario->steps.back();
    // The first row sets the width for all that follow.
    if (!step.rows.empty() && step.rows.front().size() != cells.size())
      return Error("this row has " + std::to_string(cells.size()) + " cells, the first had " +
                   std::to_string(step.rows.front().size()));
    step.rows.push_back(cells);
    return std::nullopt;
  }

  // Builds one step and stores it only after its checks have passed. The caller has made sure that
  // a scenario is open. 'expect' steps go on to Expect, which stores them itself.
  std::optional<ParseError> StepLine(const std::string& word, std::string_view rest, std::string_view line) {
    Step step;
    step.line = m_line;
    step.source = line;
    if (word == "trunk") {
      char* end = nullptr;
      const std::string n(rest);
      const long trunk = std::strtol(n.c_str(), &end, 10);
      // The empty test is needed because strtol reads no text as 0 and ends at the terminator,
      // like a valid number. Text such as '12x' stops at the 'x', and a number too large for long
      // is clamped and so fails the range test.
      if (n.empty() || *end != '\0' || trunk < 0 || trunk > 359) return Error("'trunk' needs a trunk number 0-359");
      step.kind = StepKind::kTrunk;
      step.trunk = int(trunk);
    } else if (word == "call") {
      const std::vector<std::string> w = Words(rest);
      if (w.size() > 2) return Error("write 'call', 'call CALLER' or 'call CALLER CALLED'");
      for (const std::string& n : w)
        if (!IsNumber(n)) return Error("not a telephone number: " + n);
      step.kind = StepKind::kCall;
      // Numbers left out come from the file's defaults: 'call 1001' replaces the caller and keeps
      // the called number.
      step.text = w.size() > 0 ? w[0] : m_out.caller;
      step.text2 = w.size() > 1 ? w[1] : m_out.called;
    } else if (word == "press") {
      if (!IsKeys(rest)) return Error("'press' needs keys: 0-9, *, #, A-D");
      step.kind = StepKind::kPress;
      step.text = rest;
    } else if (word == "wait") {
      const auto ms = ParseDuration(rest);
      if (!ms) return Error("not a duration: " + std::string(rest) + " (write e.g. 3s, 1.5s, 2m or 500ms)");
      step.kind = StepKind::kWait;
      step.ms = *ms;
    } else if (word == "hangup") {
      if (!rest.empty()) return Error("'hangup' takes nothing after it");
      step.kind = StepKind::kHangUp;
    } else if (word == "expect") {
      return Expect(std::move(step), rest);
    } else if (word == "agent") {
      if (rest != "hangup") return Error("write 'agent hangup'");
      step.kind = StepKind::kAgentHangUp;
    } else {
      return Error("unknown step '" + word + "'");
    }
    m_scenario->steps.push_back(std::move(step));
    return std::nullopt;
  }

  std::optional<ParseError> Expect(Step step, std::string_view what) {
    auto [word, rest] = SplitWord(what);
    // The pattern, syllables or SQL are taken as written; the branches below replace the text
    // where a path, a number or a shorter part is meant.
    step.text = rest;
    if (word == "prompt") {
      if (rest.empty()) return Error("'expect prompt' needs the prompt's file");
      step.kind = StepKind::kExpectPrompt;
      step.text = NormalPath(rest);
    } else if (word == "readout") {
      if (rest.empty()) return Error("'expect readout' needs the syllables, e.g. '1 百 2 十 8 元'");
      step.kind = StepKind::kExpectReadout;
    } else if (word == "hangup") {
      if (!rest.empty()) return Error("'expect hangup' takes nothing after it");
      step.kind = StepKind::kExpectHangUp;
    } else if (word == "msgbox" || word == "debug") {
      if (rest.empty()) return Error("'expect " + word + "' needs a pattern");
      step.kind = word == "msgbox" ? StepKind::kExpectMsgbox : StepKind::kExpectDebug;
    } else if (word == "record") {
      const size_t feed = rest.find(" feed ");
      step.kind = StepKind::kExpectRecord;
      // Without ' feed ' the position is npos and substr takes the whole rest. 'rec\a.vox feed 3s'
      // gives 'rec/a.vox' and 3000 ms; with no feed ms stays 0.
      step.text = NormalPath(Trim(rest.substr(0, feed)));
      if (step.text.empty()) return Error("'expect record' needs the recording's file");
      if (feed != std::string_view::npos) {
        const auto ms = ParseDuration(Trim(rest.substr(feed + 6)));
        if (!ms) return Error("'feed' needs a duration, e.g. 'feed 3s'");
        step.ms = *ms;
      }
    } else if (word == "dial") {
      const std::vector<std::string> w = Words(rest);
      // The word count is tested first, so the indexes after it are in range.
      if (w.size() != 3 || w[1] != "then" || !IsNumber(w[0]) ||
          (w[2] != "answer" && w[2] != "busy" && w[2] != "no-answer"))
        return Error("write 'expect dial NUMBER then answer', '... then busy' or '... then no-answer'");
      step.kind = StepKind::kExpectDial;
      step.text = w[0];
      step.farEnd = w[2] == "answer" ? FarEnd::kAnswer : w[2] == "busy" ? FarEnd::kBusy : FarEnd::kNoAnswer;
    } else if (word == "transfer") {
      // The rest is compared as a whole, so exactly one blank must stand between its words.
      if (rest != "then answer" && rest != "then no-answer")
        return Error("write 'expect transfer then answer' or 'expect transfer then no-answer'");
      step.kind = StepKind::kExpectTransfer;
      step.farEnd = rest == "then answer" ? FarEnd::kAnswer : FarEnd::kNoAnswer;
    } else if (word == "rows" || word == "no") {
      if (word == "no") {
        // For 'expect no rows SELECT 1' the word is 'no', so 'rows' is split off here and only
        // 'SELECT 1' is kept as the query.
        auto [rows, sql] = SplitWord(rest);
        if (rows != "rows") return Error("write 'expect no rows SQL'");
        step.text = sql;
        step.text2 = "none";
      }
      if (step.text.empty()) return Error("'expect rows' needs an SQL query");
      step.kind = StepKind::kExpectRows;
      // Stored here instead of at the end because the next line reads text2 from the stored step;
      // the local one has been moved from. After 'expect no rows' m_inRows stays false, so a table
      // row is refused.
      m_scenario->steps.push_back(std::move(step));
      m_inRows = m_scenario->steps.back().text2 != "none";
      return std::nullopt;
    } else {
      return Error("unknown expectation '" + word +
                   "' (prompt, readout, hangup, msgbox, debug, record, dial, transfer, rows, no rows)");
    }
    m_scenario->steps.push_back(std::move(step));
    return std::nullopt;
  }

  ScenarioFile& m_out;
  // The scenario that steps are added to, an element of m_out.scenarios; null until the first
  // 'scenario' line, which is also how settings and stray steps are told apart.
  Scenario* m_scenario = nullptr;
  bool m_inRows = false;
  int m_line = 0;
};

// Checks the pattern of lead and continuation bytes. A lead byte of 0xE7 shifted right by four is
// 14, so three bytes are expected, and the two after it must each begin with the bits 10.
bool ValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // Catches a stray continuation byte and a character cut off by the end of the line, before the
    // loop below reads past it.
    if (n == 0 || i + n > text.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(text[i + k]) >> 6) != 2) return false;
    i += n;
  }
  return true;
}

}  // namespace

std::optional<uint32_t> ParseDuration(std::string_view text) {
  text = Trim(text);
  double scale = 0;
  // 'ms' has to be tried before 's', which it also ends with: otherwise '250ms' would leave '250m'
  // and be refused.
  if (text.ends_with("ms")) {
    scale = 1, text.remove_suffix(2);
  } else if (text.ends_with("s")) {
    scale = 1000, text.remove_suffix(1);
  } else if (text.ends_with("m")) {
    scale = 60000, text.remove_suffix(1);
  }
  // A scale of 0 means no unit was given. The first character must be a digit because strtod would
  // also accept a sign, 'inf' or 'nan'.
  if (scale == 0 || text.empty() || !std::isdigit(static_cast<unsigned char>(text.front()))) return std::nullopt;
  const std::string number(text);
  char* end = nullptr;
  const double value = std::strtod(number.c_str(), &end);
  // The cap of 24 hours in milliseconds keeps the result well inside uint32_t. '1.5s' gives 1500;
  // '3 s' is refused, as strtod stops at the blank.
  if (*end != '\0' || !std::isfinite(value) || value * scale > 86'400'000.0) return std::nullopt;
  return uint32_t(std::llround(value * scale));
}

// The backslashes are turned first, so '.\voc\menu.vox' also loses its leading './' and becomes
// 'voc/menu.vox'. Case is kept.
std::string NormalPath(std::string_view path) {
  std::string out(path);
  for (char& c : out)
    if (c == '\\') c = '/';
  while (out.starts_with("./")) out.erase(0, 2);
  return out;
}

std::optional<ParseError> ParseScenarioText(std::string_view text, ScenarioFile& out) {
  // A byte order mark would otherwise stick to the first word and make it unknown.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  Parser parser(out);
  int number = 0;
  while (!text.empty()) {
    ++number;
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // Cutting at '\n' cannot split a character, since bytes of a longer UTF-8 sequence are all
    // 0x80 or above. Comments are checked too.
    if (!ValidUtf8(line)) return ParseError{number, "the line is not UTF-8"};
    if (auto error = parser.Line(number, line)) return error;
    // The last line may lack its line end; npos + 1 would wrap to 0 and the loop would never move
    // on.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return parser.Finish();
}

}  // namespace xvctest
