// The expression and statement compiler: the records each statement form produces, with
// their keys, kinds, successors and jump keys, and every message the compiler can send.
#include <gtest/gtest.h>

#include <algorithm>

#include "compile_fixture.h"
#include "script/compiler/keywords.h"
#include "script/compiler/loader.h"
#include "script/compiler/script_compiler.h"
#include "record_text.h"
#include "test_support.h"

using xvc::test::CompileLog;
using xvc::test::Records;

namespace {

std::string Body(const std::vector<std::string>& globals, const std::vector<std::string>& body,
                 const std::string& name = "voicemain") {
  std::string text;
  for (const std::string& g : globals) text += g + "\r\n";
  text += "function " + name + "()\r\n";
  for (const std::string& line : body) text += line + "\r\n";
  text += "end function\r\n";
  return xvc::Utf8ToGbk(text);
}

// One main compile into a system of two trunks without a debug link. Both members exist before the
// constructor's body runs, so the log can be attached by address; tests then read the result from
// `system` and the messages from `log`.
struct Compiled {
  explicit Compiled(const std::string& gbk) : system(0, 2, false) {
    // Attached before the compile, because a message sent while sink or context is unset goes
    // nowhere.
    log.Attach(system);
    xvc::test::CompileText(system, "/s/main.xvc", gbk);
  }
  // The compiled function, still owned by funcTable, or null when the compile entered none under
  // that name. Callers that go on to use the pointer test it first where it could be null.
  const CRunFuncBase* Func(const std::string& name = "voicemain") const {
    auto it = system.funcTable.find(name);
    return it == system.funcTable.end() ? nullptr : it->second.get();
  }
  CVSystem system;
  CompileLog log;
};

// ---- statement words ----

// The keyword match picks candidates by first letter; it must agree with the plain reading of
// the table (the line begins with the word, then a blank or the end) for every word.
TEST(KeywordTest, MatchAgreesWithTheTable) {
  // The plain reading: the first word of the table that the line begins with and that ends there
  // or at a blank. The table index is cast to the enum, so the order of kStatementKeywords and the
  // order of StatementKeyword must be the same.
  auto reference = [](std::string_view line) {
    for (size_t k = 0; k < kStatementKeywords.size(); ++k) {
      std::string_view word = kStatementKeywords[k];
      // A line shorter than the word gives a shorter substr and fails the comparison, and the
      // character after the word is read only when the line is longer than the word, so no index
      // runs past the end.
      if (line.substr(0, word.size()) == word && (line.size() == word.size() || line[word.size()] == ' '))
        return StatementKeyword(k);
    }
    return kKwNone;
  };
  // Lines that belong to no single keyword: an empty one, names that begin with the letters of a
  // word ("endx", "elsewhere"), and a line with leading blanks, which the plain reading does not
  // take for a statement word.
  std::vector<std::string> lines = {"", "x = 1", "endx = 1", "elsewhere = 2", "e", "  if a"};
  for (std::string_view word : kStatementKeywords) {
    const std::string w(word);
    // Per keyword: the word alone, with a blank, with text after the blank, run together with a
    // letter, run together with an underscore, and short of its last letter. The last three are
    // the near misses that a match by first letter could let through.
    for (const std::string& line : {w, w + " ", w + " x", w + "x", w + "_1 = 2", w.substr(0, w.size() - 1)})
      lines.push_back(line);
  }
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(MatchKeyword(line), reference(line));
  }
  // The loop above compares two readings of one table and would not notice a table and enum that
  // are both shifted. These three name the expected enum value outright.
  EXPECT_EQ(MatchKeyword("end if"), kKwEnd);
  EXPECT_EQ(MatchKeyword("do until k >= 3"), kKwDo);
  EXPECT_EQ(MatchKeyword("wend"), kKwWend);
}

// ---- expressions ----

struct ExprCase {
  // Names the test case through the generator of the instantiation, so it has to be unique in its
  // table and made of letters, digits and underscores.
  const char* name;
  std::string text;
  // The expected tokens in the order they are evaluated, operands before their operator.
  std::vector<std::string> postfix;
  // One code per postfix token, at the same index: 0 to 3 for + - * /, and 6 for an operand,
  // whether it is a name, a number, a text or a call token.
  std::vector<uint32_t> codes;
  // Lets a failing case print its name; googletest finds this overload by the argument's type and
  // would otherwise dump the bytes of the struct.
  friend void PrintTo(const ExprCase& c, std::ostream* os) { *os << c.name; }
};

// Plain TESTs further down use the same suite name. They don't clash with this fixture, because
// the parameterized tests are registered under the instantiation's prefix, as
// Expressions/ExpressionTest.
class ExpressionTest : public ::testing::TestWithParam<ExprCase> {};

// Calls the conversion directly, without a statement around it. The names in the texts are
// declared nowhere and the conversion must still succeed, so looking names up is not part of it;
// the undefined operands of a statement are reported separately, as kErrorCases shows.
TEST_P(ExpressionTest, CompilesToPostfix) {
  const ExprCase& c = GetParam();
  CVSystem system(0, 1, false);
  CRunFuncBase f(1);
  f.owner = &system;
  CStringArray postfix;
  CUIntArray codes;
  ASSERT_TRUE(system.ChangZhongToHou(0, &f, c.text, postfix, codes));
  EXPECT_EQ(postfix, c.postfix);
  EXPECT_EQ(codes, c.codes);
}

// A minus as the very first character gets a "0" in front of it: "-5+a" becomes 0 5 - a +, which
// is (0-5)+a. With a blank before it no zero is added, and " -5" gives 5 and a minus. A call whose
// argument holds no operator stays one token, f(x), while f(x+1) is split into f, x, 1 and +.
// Blanks are dropped outside quotes and kept inside them.
const ExprCase kExprCases[] = {
    {"precedence", "a+b*c", {"a", "b", "c", "*", "+"}, {6, 6, 6, 2, 0}},
    {"parentheses_group", "(a+b)*c", {"a", "b", "+", "c", "*"}, {6, 6, 0, 6, 2}},
    {"left_associative", "a-b-c", {"a", "b", "-", "c", "-"}, {6, 6, 1, 6, 1}},
    {"division_chain", "10/2/5", {"10", "2", "/", "5", "/"}, {6, 6, 3, 6, 3}},
    {"leading_minus_subtracts_from_zero", "-5+a", {"0", "5", "-", "a", "+"}, {6, 6, 1, 6, 0}},
    {"minus_after_space_is_binary", " -5", {"5", "-"}, {6, 1}},
    {"call_with_plain_operand_is_one_token", "f(x)", {"f(x)"}, {6}},
    {"call_with_operators_splits", "f(x+1)", {"f", "x", "1", "+"}, {6, 6, 6, 0}},
    {"nested_call_keeps_first_bracket", "f(g(x))", {"f(g(x)"}, {6}},
    {"literal_keeps_spaces_and_quotes", " \"a b\" + \"c\"", {"\"a b\"", "\"c\"", "+"}, {6, 6, 0}},
    {"literal_drops_what_came_right_before", "x\"q\"", {"\"q\""}, {6}},
    {"number_with_point", "1.5 * x", {"1.5", "x", "*"}, {6, 6, 2}},
    {"mixed", "a*(b+c)/d", {"a", "b", "c", "+", "*", "d", "/"}, {6, 6, 6, 0, 2, 6, 3}},
    {"empty", "", {}, {}},
};

INSTANTIATE_TEST_SUITE_P(Expressions, ExpressionTest, ::testing::ValuesIn(kExprCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A call's argument is a variable or one constant: a literal joined to something else is no
// constant, and the compile says so, instead of passing a text cut out of the argument.
TEST(ExpressionTest, ACallArgumentThatJoinsALiteralIsAnError) {
  // `key` is declared, so the one message can only be about the argument. The test looks for the
  // whole argument text in it and leaves the rest of the wording open.
  Compiled c(Body({"dim ok, key"}, {"ok = msgbox(\"abc\" + key)"}));
  ASSERT_EQ(c.log.Errors().size(), 1u);
  EXPECT_NE(c.log.Errors()[0].find("\"abc\" + key"), std::string::npos) << c.log.Errors()[0];
}

TEST(ExpressionTest, UnclosedParenthesisStopsWithAMessage) {
  Compiled c(Body({"dim x"}, {"x = (x+1", "x = 2"}));
  EXPECT_EQ(c.log.Errors(), (std::vector<std::string>{"函数voicemain在行0,表达式缺少)"}));
  EXPECT_TRUE(c.Func()->lines.empty());
}

// IsData takes digits with at most one point and no sign, and an empty text too. GetDataType gives
// 0 for an integer, 1 for a fraction, 2 for a quoted text and -1 for none of these. It accepts a
// leading minus, so "-3" is no data for the first and an integer for the second. A quoted text
// needs its two quotes at the ends and none between, which is why "a"b" in quotes gives -1.
TEST(ExpressionTest, TextPredicates) {
  struct Row { std::string text; bool isData; int dataType; };
  const Row rows[] = {{"12", true, 0},   {"1.5", true, 1},  {"", true, 0},     {"-3", false, 0},
                      {"1.2.3", false, -1}, {"2.50", true, 1}, {"\"x\"", false, 2}, {"abc", false, -1},
                      {"-", false, 0},   {"-.5", false, 1}, {"\"\"", false, 2}, {"\"", false, -1},
                      {"\"abc\" + key", false, -1}, {"\"a\"b\"", false, -1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(CVSystem::IsData(r.text), r.isData);
    EXPECT_EQ(CVSystem::GetDataType(r.text), r.dataType);
  }
  // Both predicates say false for a bracket inside quotes and true for one outside. They differ
  // when there is no bracket at all: for "abc" IsNotInKuo2 is true and IsNotInKuo false, so one
  // can't stand in for the other.
  EXPECT_TRUE(CVSystem::IsNotInKuo2("f(\"a\")"));
  EXPECT_FALSE(CVSystem::IsNotInKuo2("\"a(\""));
  EXPECT_TRUE(CVSystem::IsNotInKuo2("abc"));
  EXPECT_TRUE(CVSystem::IsNotInKuo("f(x)"));
  EXPECT_FALSE(CVSystem::IsNotInKuo("\"a(b\""));
  EXPECT_FALSE(CVSystem::IsNotInKuo("abc"));
  // Counts the quote characters: two texts of two quotes each give 4.
  EXPECT_EQ(CVSystem::GetKuoCount("\"a\" + \"b\""), 4);
  // A slash is recognized by the first character, so "/x" is still 3, while a plus has to be the
  // whole token and "+1" falls to 7. Whole digits and the empty token are 6; a name or a fraction
  // is 7. The codes of a postfix don't keep that difference: there a name and "1.5" both carry 6.
  const std::pair<std::string, int> classes[] = {{"+", 0}, {"-", 1}, {"*", 2}, {"/", 3},  {"/x", 3},
                                                 {")", 4}, {"(", 5}, {"", 6},  {"7", 6}, {"42", 6},
                                                 {"x", 7}, {"1.5", 7}, {"+1", 7}};
  for (const auto& [token, cls] : classes) EXPECT_EQ(CVSystem::GetFuHaoNo(token), cls) << token;
}

// ---- statements: the records each form produces ----

struct StmtCase {
  // One statement form, with the source it is compiled from and the records expected of it.
  const char* name;
  std::vector<std::string> globals;
  std::vector<std::string> body;
  std::vector<std::string> records;
  friend void PrintTo(const StmtCase& c, std::ostream* os) { *os << c.name; }
};

class StatementTest : public ::testing::TestWithParam<StmtCase> {};

// Errors() leaves warnings out, and some cases depend on that: select_with_ranges_is_and_else uses
// lo and hi without declaring them, which is warned of and still makes its records.
TEST_P(StatementTest, ProducesRecords) {
  const StmtCase& c = GetParam();
  Compiled compiled(Body(c.globals, c.body));
  EXPECT_EQ(compiled.log.Errors(), std::vector<std::string>{});
  ASSERT_NE(compiled.Func(), nullptr);
  EXPECT_EQ(Records(*compiled.Func()), c.records);
}

const StmtCase kStmtCases[] = {
    {"assignment_is_last_line",
     {},
     {"dim a, b, c, x", "x = a+b*c"},
     {"1: x = [a b c * +] -> -1"}},
    {"leading_minus_after_the_equals_sign",
     {"dim a"},
     {"a = -5+a", "a = 1"},
     {"0: a = [0 5 - a +] -> 1", "1: a = [1] -> -1"}},
    {"if_else",
     {},
     {"dim a, b", "if a > 1 then", "b = 1", "else", "b = 2", "end if", "a = 3"},
     {"1: if a > [1] ? 2 : 4", "2: b = [1] -> 6", "4: b = [2] -> 6", "6: a = [3] -> -1"}},
    {"nested_if_in_then_part_with_else",
     {},
     {"dim a, b", "if a > 1 then", "if b > 1 then", "a = 2", "end if", "else", "a = 3", "end if",
      "b = 0"},
     {"1: if a > [1] ? 2 : 6", "2: if b > [1] ? 3 : 8", "3: a = [2] -> 8", "6: a = [3] -> 8",
      "8: b = [0] -> -1"}},
    {"empty_then_part_continues_after_the_block",
     {},
     {"dim a", "if a >= 1 then", "else", "a = 2", "end if", "a = 0"},
     {"1: if a >= [1] ? 5 : 3", "3: a = [2] -> 5", "5: a = [0] -> -1"}},
    {"comparison_operators_in_search_order",
     {},
     {"dim a", "if a <> 1 then", "end if", "if a <= 1 then", "end if", "if a < 1 then", "end if",
      "if a = 1 then", "end if"},
     {"1: if a <> [1] ? 3 : 3", "3: if a <= [1] ? 5 : 5", "5: if a < [1] ? 7 : 7",
      "7: if a = [1] ? -1 : -1"}},
    {"for_one_to_three",
     {"dim i, x"},
     {"for i = 1 to 3", "x = x + i", "next", "x = 0"},
     {"0: i = [1] -> 0_ifbegin", "0_ifbegin: for i to 3 body 1 exit 3", "1: x = [x i +] -> 2",
      "2: i = [i 1 +] -> 0_ifbegin", "3: x = [0] -> -1"}},
    {"for_step_minus_two",
     {"dim i"},
     {"for i = 10 to 0 step -2", "next"},
     {"0: i = [10] -> 0_ifbegin", "0_ifbegin: for i to 0 down body 1 exit -1",
      "1: i = [i 2 -] -> 0_ifbegin"}},
    {"for_variable_limit_and_step",
     {"dim i, n, s"},
     {"for i = 1 to n step s", "next"},
     {"0: i = [1] -> 0_ifbegin", "0_ifbegin: for i to n step s body 1 exit -1",
      "1: i = [i s +] -> 0_ifbegin"}},
    {"do_until_plain_body",
     {"dim a"},
     {"do until a > 3", "a = a + 1", "loop", "a = 0"},
     {"0: do until a > [3] body 1 exit 3", "1: a = [a 1 +] -> 0", "3: a = [0] -> -1"}},
    {"do_until_body_ends_in_if",
     {"dim a"},
     {"do until a > 3", "a = a + 1", "if a = 2 then", "a = 3", "end if", "loop", "a = 0"},
     {"0: do until a > [3] body 1 exit 6", "1: a = [a 1 +] -> 2", "2: if a = [2] ? 3 : 0",
      "3: a = [3] -> 0", "6: a = [0] -> -1"}},
    {"exit_for_inside_if",
     {"dim i, x"},
     {"for i = 1 to 5", "if i = 3 then", "exit for", "end if", "x = i", "next", "x = 0"},
     {"0: i = [1] -> 0_ifbegin", "0_ifbegin: for i to 5 body 1 exit 6", "1: if i = [3] ? 2 : 4",
      "2: exit for -> 6", "4: x = [i] -> 5", "5: i = [i 1 +] -> 0_ifbegin", "6: x = [0] -> -1"}},
    {"exit_do_and_exit_function",
     {"dim a"},
     {"do until a > 3", "exit do", "loop", "exit function", "exit sub", "a = 1"},
     {"0: do until a > [3] body 1 exit 3", "1: exit do -> 3", "3: exit function -> -1",
      "5: a = [1] -> -1"}},
    {"select_with_ranges_is_and_else",
     {"dim k, r"},
     {"select case k", "case 1", "r = 1", "case 2 to 5", "r = 2", "case is >= 10", "r = 3",
      "case \"x\"", "case lo to hi", "case else", "r = 4", "end select", "r = 0"},
     {"0: select k -> 1 end 12", "1: case k 1 ? 2 : 3 end 12", "2: r = [1] -> 12",
      "3: case k 2 to 5 ? 4 : 5 end 12", "4: r = [2] -> 12", "5: case k is >= [10] ? 6 : 7 end 12",
      "6: r = [3] -> 12", "7: case k 'x' ? 8 : 8 end 12", "8: case k lo to hi ? 9 : 9 end 12",
      "9: case k else ? 10 : 12 end 12", "10: r = [4] -> 12", "12: r = [0] -> -1"}},
    {"case_variable_and_empty_last_branch",
     {"dim k, v"},
     {"select case k", "case v", "k = 1", "case else", "end select", "k = 2"},
     {"0: select k -> 1 end 5", "1: case k var v ? 2 : 3 end 5", "2: k = [1] -> 5",
      "3: case k else ? 5 : 5 end 5", "5: k = [2] -> -1"}},
    {"goto_and_labels",
     {"dim x"},
     {"top: x = x + 1", "goto top"},
     {"0: x = [x 1 +] -> 1", "1: goto top"}},
    {"calls_with_every_argument_mode",
     {"dim x, y"},
     {"y = f(x, 5, -2, 1.5, \"t, u=v\", out x)", "f()", "g(\"a=b\")"},
     {"0: y = call f(x, int 5, int -2, float 1.5, text 't, u=v', out x) -> 1", "1: call f() -> 2",
      "2: call g(text 'a=b') -> -1"}},
    {"dim_first_line_is_not_the_first_key",
     {},
     {"dim a", "dim b", "a = b"},
     {"2: a = [b] -> -1"}},
    {"dim_between_statements_is_passed_over",
     {},
     {"dim a", "a = 1", "dim b", "b = a"},
     {"1: a = [1] -> 3", "3: b = [a] -> -1"}},
    {"for_signed_number_limit",
     {"dim i"},
     {"for i = 10 to -1 step -1", "next"},
     {"0: i = [10] -> 0_ifbegin", "0_ifbegin: for i to -1 down body 1 exit -1",
      "1: i = [i 1 -] -> 0_ifbegin"}},
    {"for_fraction_step",
     {"dim i"},
     {"for i = 0 to 2 step 0.5", "next"},
     {"0: i = [0] -> 0_ifbegin", "0_ifbegin: for i to 2 body 1 exit -1",
      "1: i = [i 0.5 +] -> 0_ifbegin"}},
    {"for_expression_limit_and_step_are_values_of_the_loop",
     {"dim i, n"},
     {"for i = 1 to n + 1 step n * 2", "next"},
     {"0: i = [1] -> 0_ifbegin", "0_ifbegin: for i to ForLimit0 step ForStep0 body 1 exit -1",
      "1: i = [i ForStep0 +] -> 0_ifbegin"}},
    {"exit_for_after_an_inner_loop",
     {"dim i, j, x"},
     {"for i = 1 to 3", "for j = 1 to 2", "next", "exit for", "next", "x = 0"},
     {"0: i = [1] -> 0_ifbegin", "0_ifbegin: for i to 3 body 1 exit 5", "1: j = [1] -> 1_ifbegin",
      "1_ifbegin: for j to 2 body 2 exit 3", "2: j = [j 1 +] -> 1_ifbegin", "3: exit for -> 5",
      "4: i = [i 1 +] -> 0_ifbegin", "5: x = [0] -> -1"}},
    // "to" and "step" are words of their own, outside quotes: a name or a text that holds
    // their letters is not taken for them.
    {"for_variable_holding_to",
     {"dim tomato"},
     {"for tomato = 1 to 3", "next"},
     {"0: tomato = [1] -> 0_ifbegin", "0_ifbegin: for tomato to 3 body 1 exit -1",
      "1: tomato = [tomato 1 +] -> 0_ifbegin"}},
    {"for_limit_named_like_step",
     {"dim i, stepcount"},
     {"for i = 1 to stepcount", "next"},
     {"0: i = [1] -> 0_ifbegin", "0_ifbegin: for i to stepcount body 1 exit -1",
      "1: i = [i 1 +] -> 0_ifbegin"}},
    {"for_step_named_like_step",
     {"dim i, top, steps"},
     {"for i = 1 to top step steps", "next"},
     {"0: i = [1] -> 0_ifbegin", "0_ifbegin: for i to top step steps body 1 exit -1",
      "1: i = [i steps +] -> 0_ifbegin"}},
    {"for_words_inside_a_text",
     {"dim s"},
     {"for s = \"to step\" to 3", "next"},
     {"0: s = [\"to step\"] -> 0_ifbegin", "0_ifbegin: for s to 3 body 1 exit -1",
      "1: s = [s 1 +] -> 0_ifbegin"}},
    {"if_ending_a_case_branch",
     {"dim k, r"},
     {"select case k", "case 1", "if k = 1 then", "r = 1", "end if", "case else", "r = 2", "end select",
      "r = 0"},
     {"0: select k -> 1 end 8", "1: case k 1 ? 2 : 5 end 8", "2: if k = [1] ? 3 : 8", "3: r = [1] -> 8",
      "5: case k else ? 6 : 8 end 8", "6: r = [2] -> 8", "8: r = [0] -> -1"}},
};

// The name generator makes the case's name part of the test name, so a single form can be picked
// with a filter.
INSTANTIATE_TEST_SUITE_P(Statements, StatementTest, ::testing::ValuesIn(kStmtCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Four ways to reach a record have to agree: the first key, the current key of each trunk, the
// label table and the line index of the file.
TEST(StatementTest, FirstKeyAndLabelsAndLineIndex) {
  Compiled c(Body({"dim i"}, {"dim a", "for i = 1 to 2", "again: a = i", "next"}));
  const CRunFuncBase* f = c.Func();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->firstKey, "1");
  EXPECT_EQ(f->CurKey(0), "1");
  EXPECT_EQ(f->CurKey(1), "1");
  ASSERT_EQ(f->labels.count("again"), 1u);
  EXPECT_EQ(f->labels.at("again")->key, "2");
  // The loop head is made by the compiler and stands for no line of the source, so it carries -1
  // and is found under -1 in the index.
  EXPECT_EQ(f->lines.at("1_ifbegin")->sourceLine, -1);
  // The index is kept per file under the name the text was compiled with, here already in lower
  // case.
  const SourceLineMap* index = c.system.GetOneScript2("/s/main.xvc");
  ASSERT_NE(index, nullptr);
  // Source lines count the header and the global line before it.
  EXPECT_EQ(index->at(3)->key, "1");
  EXPECT_EQ(index->at(4)->key, "2");
  EXPECT_EQ(index->at(5)->key, "3");
  EXPECT_EQ(index->at(-1)->key, "1_ifbegin");
}

// Only the label is refused. The statement behind it is compiled as usual, so two records exist,
// and a goto to "lab" still leads to the first.
TEST(StatementTest, DuplicateLabelKeepsTheFirst) {
  Compiled c(Body({"dim x"}, {"lab: x = 1", "lab: x = 2"}));
  EXPECT_EQ(c.log.Errors(), (std::vector<std::string>{"函数voicemain在行1 标识lab重复"}));
  EXPECT_EQ(c.Func()->labels.at("lab")->key, "0");
  EXPECT_EQ(c.Func()->lines.size(), 2u);
}

// The three entry functions are recognized by a part of the name: "myvoicemain" and "freemain2"
// are taken, "helper" is not. A program without one of them leaves that pointer null.
TEST(StatementTest, NamesContainingMainBecomeTheMainFunctions) {
  std::string text = xvc::Utf8ToGbk(
      "function myvoicemain()\r\nend function\r\nfunction freemain2()\r\nend function\r\n"
      "function helper()\r\nend function\r\n");
  Compiled c(text);
  ASSERT_NE(c.system.voiceMain, nullptr);
  EXPECT_EQ(c.system.voiceMain->funcName, "myvoicemain");
  ASSERT_NE(c.system.freeMain, nullptr);
  EXPECT_EQ(c.system.freeMain->funcName, "freemain2");
  EXPECT_EQ(c.system.downMain, nullptr);
  // The flow cells of a trunk point at the same function object as the system does, and hold null
  // where the program has no such function. Trunk 1 is the second of the two trunks that Compiled
  // sets up.
  EXPECT_EQ(c.system.voiceCells.at(1).func, c.system.voiceMain);
  EXPECT_EQ(c.system.downCells.at(1).func, nullptr);
}

// A helper can use a variable that voicemain declares, because the locals of voicemain are entered
// in the globals of the same trunk.
TEST(StatementTest, VoicemainLocalsAreGlobalsOfTheirTrunk) {
  std::string text = xvc::Utf8ToGbk(
      "function voicemain()\r\ndim key\r\nend function\r\n"
      "function zhelper()\r\nkey = 1\r\nend function\r\n");
  Compiled c(text);
  EXPECT_TRUE(c.log.Errors().empty());
  for (int t = 0; t < 2; ++t) {
    CScriptVar* global = c.system.GlobalList(t)->Find("key");
    ASSERT_NE(global, nullptr);
    // The same object, not a copy: the globals borrow what the locals of voicemain own. Whoever
    // drops the function has to take these entries out of the globals as well.
    EXPECT_EQ(global, c.Func()->locals[size_t(t)].at("key").get());
    // Declaring gives no value; the variable stays unset until a flow assigns it.
    EXPECT_EQ(global->type, kVarUnset);
  }
  // The return value of a function is an ordinary local with the function's own name, one per
  // trunk. That is why "voicemain = 3" counts as an assignment to a known name, and why the
  // variable queries list the function's name.
  EXPECT_EQ(c.Func()->retVar[1], c.Func()->locals[1].at("voicemain").get());
}

// Nothing is run here. Compiling the call is enough to put its second argument, without the
// quotes, into dbConnText.
TEST(StatementTest, GetdbconnSetsTheConnectionText) {
  Compiled c(Body({"dim h"}, {"h = getdbconn(0, \"DRIVER=SQLite3;Database=/tmp/a.db\")"}));
  EXPECT_TRUE(c.log.Errors().empty());
  EXPECT_EQ(c.system.dbConnText, "DRIVER=SQLite3;Database=/tmp/a.db");
}

// ---- messages ----

struct ErrorCase {
  // A body that must be refused, with what the compiler says of it and how far it goes on.
  const char* name;
  std::vector<std::string> body;
  // The messages in the order they are sent; warnings are not among them.
  std::vector<std::string> errors;
  int records;  // how many records were made: a stop leaves the rest of the function out
  friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }
};

class CompileErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(CompileErrorTest, ReportsAndStopsOrGoesOn) {
  const ErrorCase& c = GetParam();
  std::vector<std::string> body = {"dim x, y"};
  body.insert(body.end(), c.body.begin(), c.body.end());
  body.push_back("x = 9");
  Compiled compiled(Body({}, body));
  EXPECT_EQ(compiled.log.Errors(), c.errors);
  // Each message must be counted once, or a caller that goes by errorCount would judge the compile
  // differently from one that reads the messages.
  EXPECT_EQ(compiled.system.errorCount, int(c.errors.size()));
  ASSERT_NE(compiled.Func(), nullptr);
  EXPECT_EQ(int(compiled.Func()->lines.size()), c.records);
}

// The cases about length and number go one past the limit: a name of 20 bytes where 19 fit, a case
// text of 50 where 49 fit, 31 arguments for 30 and 11 out arguments for 10. A refused "dim" makes
// no record, so its count of 1 is the added assignment alone. Where a case inside a select is at
// fault, the 1 is the select's own record, and the rest of the function is left out.
const ErrorCase kErrorCases[] = {
    {"dim_duplicate", {"dim x"}, {"DIM加入函数voicemain变量队列失败在函数1行"}, 1},
    {"dim_empty_piece", {"dim z,"}, {"DIM加入函数voicemain变量队列失败在函数1行"}, 1},
    {"target_with_quote", {"\"x\" = 1"}, {"函数voicemain在行1表达式错"}, 2},
    {"call_target_undefined", {"z = f(1)"}, {"函数voicemain在行1表达式错变量z未定义"}, 2},
    {"call_without_close_paren", {"f(1"}, {"函数voicemain在行1函数缺少)"}, 2},
    {"call_argument_undefined", {"f(x, zz)"}, {"函数voicemain在行1函数调用错,变量zz未定义"}, 2},
    {"operand_undefined", {"x = q + 1"}, {"函数voicemain在行1,表达式变量q未定义"}, 2},
    {"if_without_then", {"if x > 1", "end if"}, {"函数voicemain在行:1 if语句缺少then"}, 0},
    {"if_without_operator", {"if x then", "end if"}, {"函数voicemain在if 表达式缺少比较符在行1"}, 0},
    {"if_variable_undefined", {"if q > 1 then", "end if"}, {"函数voicemain在if 表达式变量q未定义在行1"}, 0},
    {"do_without_operator", {"do until x", "loop"}, {"函数voicemain在do while 表达式缺少比较符在行1"}, 0},
    {"do_variable_undefined", {"do until q > 1", "loop"}, {"函数voicemain在do while 表达式变量q未定义在行1"}, 0},
    {"select_without_case", {"select x", "end select"}, {"函数voicemain在行:1 select 语句缺少case "}, 0},
    {"select_without_selector", {"select case", "end select"}, {"函数voicemain在行:1 select 语句缺少case变量"}, 0},
    {"branch_without_case", {"select case x", "x = 1", "end select"}, {"函数voicemain在行:2 case分支 语句缺少case "}, 1},
    {"case_alone", {"select case x", "case", "end select"}, {"函数voicemain case 分支缺少表达式2行"}, 1},
    {"case_literal_unclosed", {"select case x", "case \"a\"b", "end select"}, {"函数voicemain case 分支字符串缺少引号2行"}, 1},
    {"case_is_without_operator", {"select case x", "case is 5", "end select"}, {"函数voicemain在is 表达式缺少比较符在行2"}, 1},
    {"case_with_space", {"select case x", "case a b", "end select"}, {"函数voicemain在case 语句有错行2"}, 1},
    {"goto_without_label", {"goto"}, {"函数voicemain goto 语句后缺少行标 在1行"}, 0},
    {"while_unsupported", {"while x > 1"}, {"函数voicemain 1行出错不支持while语句"}, 0},
    {"wend_unsupported", {"wend"}, {"函数voicemain 1行出错不支持wend语句"}, 0},
    // What the language leaves undefined is refused instead of looping or guessing.
    {"stray_end", {"end if"}, {"函数voicemain在行1多余的end语句"}, 0},
    {"stray_next", {"next"}, {"函数voicemain在行1多余的next语句"}, 0},
    {"stray_until", {"until x > 1"}, {"函数voicemain在行1多余的until语句"}, 0},
    {"stray_else", {"else"}, {"函数voicemain在行1多余的else语句"}, 0},
    {"stray_case", {"case 1"}, {"函数voicemain在行1多余的case语句"}, 0},
    {"not_a_statement", {"hello"}, {"函数voicemain在行1语句既不是赋值也不是函数调用"}, 0},
    {"if_without_end_if", {"if x > 1 then"}, {"函数voicemain在行:1 if语句缺少end if"}, 1},
    {"for_without_to", {"for x = 1"}, {"函数voicemain在行:1 for语句缺少to"}, 0},
    {"for_without_assignment", {"for x to 3", "next"}, {"函数voicemain在行:1 for语句缺少="}, 0},
    {"for_without_next", {"for x = 1 to 3"}, {"函数voicemain在行:1 for语句缺少next"}, 0},
    {"for_with_empty_step", {"for x = 1 to 3 step", "next"}, {"函数voicemain在行:1 for语句step后缺少步长"}, 0},
    {"do_while_unsupported", {"do while x > 1", "loop"}, {"函数voicemain在行:1 do语句只支持do until 条件"}, 0},
    {"do_without_loop", {"do until x > 1"}, {"函数voicemain在行:1 do语句缺少loop"}, 0},
    {"select_without_end", {"select case x", "case 1"}, {"函数voicemain在行:1 select 语句缺少end select"}, 0},
    {"target_too_long", {"abcdefghijklmnopqrst = 1"}, {"函数voicemain在行1名字abcdefghijklmnopqrst超过19字节"}, 1},
    {"label_too_long", {"abcdefghijklmnopqrst: x = 1"}, {"函数voicemain在行1名字abcdefghijklmnopqrst超过19字节"}, 2},
    {"case_text_too_long", {"select case x", "case \"" + std::string(50, 'a') + "\"", "end select"},
     {"函数voicemain case 分支字符串超过49字节2行"}, 1},
    {"too_many_arguments",
     {"f(" + [] { std::string a; for (int i = 0; i < 31; ++i) a += (i ? "," : "") + std::to_string(i); return a; }() + ")"},
     {"函数voicemain在行1函数调用参数超过30个"}, 1},
    {"too_many_out_arguments",
     {"f(out x,out x,out x,out x,out x,out x,out x,out x,out x,out x,out x)"},
     {"函数voicemain在行1函数调用out参数超过10个"}, 1},
};

// These names become test names too and follow the same rule of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Messages, CompileErrorTest, ::testing::ValuesIn(kErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Checks the complete message list, framing and progress included, which the Errors() and
// Warnings() filters used elsewhere would hide.
TEST(CompileMessagesTest, WholeCompileInOrder) {
  std::string text = xvc::Utf8ToGbk(
      "dim g\r\nfunction voicemain()\r\nif g > 1 then\r\ng = q\r\nend if\r\nend function\r\n"
      "function abc()\r\ng = 1\r\nend function\r\n");
  CVSystem system(0, 1, false);
  CompileLog log;
  log.Attach(system);
  xvc::test::CompileText(system, "/dir/Sub/Main.XVC", text);
  EXPECT_EQ(log.All(), (std::vector<std::string>{
                           "开始编译...",
                           "正在编译文件:main.xvc 函数abc 7行 g = 1",
                           "正在编译文件:main.xvc 函数voicemain 2行 if g > 1 then",
                           "正在编译文件:main.xvc 函数voicemain 3行 g = q",
                           "函数voicemain在行1,表达式变量q未定义",
                           "编译完毕 Error:1个",
                       }));
}

// An undefined operand is an error on the spot. An undefined assignment target is only a warning,
// and it comes after the functions' own messages, because names are checked once the whole program
// is compiled.
TEST(CompileMessagesTest, WarningsAreCountedApartFromErrors) {
  std::string text = xvc::Utf8ToGbk("dim x\r\nfunction voicemain()\r\nghost = 1\r\nx = q\r\nend function\r\n");
  CVSystem system(0, 1, false);
  CompileLog log;
  log.Attach(system);
  xvc::test::CompileText(system, "/dir/main.xvc", text);
  // The closing line names the warnings here because there is one; a compile without warnings ends
  // with the error count alone.
  EXPECT_EQ(log.All(), (std::vector<std::string>{
                           "开始编译...",
                           "正在编译文件:main.xvc 函数voicemain 2行 ghost = 1",
                           "正在编译文件:main.xvc 函数voicemain 3行 x = q",
                           "函数voicemain在行1,表达式变量q未定义",
                           "警告:函数voicemain在行0变量ghost未定义",
                           "编译完毕 Error:1个 Warning:1个",
                       }));
  EXPECT_EQ(system.errorCount, 1);
  EXPECT_EQ(system.warningCount, 1);
}

TEST(CompileMessagesTest, RecursiveCallsAreRefused) {
  std::string text = xvc::Utf8ToGbk(
      "function voicemain()\r\nvoicemain()\r\nend function\r\n"
      "function a()\r\nb()\r\nend function\r\nfunction b()\r\nc()\r\na()\r\nend function\r\n"
      "function c()\r\nend function\r\n");
  Compiled c(text);
  EXPECT_EQ(c.log.Errors(), (std::vector<std::string>{"函数a在行0调用b形成递归调用",
                                                      "函数b在行1调用a形成递归调用",
                                                      "函数voicemain在行0调用voicemain形成递归调用"}));
}

// The loader and the compiler driven by something other than the script system: a program
// store and message sink of this test's own. The compiler says each finding through the kind
// of message it is (errors, warnings, notes), builds its per-line notes only for a sink that
// hears them, and fills in only the program it was handed.
class OwnCompile : public CLarkspurtOwner {
public:
  // Sets up one trunk: the list of globals by trunk number has a single entry, matching m_trunks.
  // Both module tables are the same empty one, so no call in the text finds a module function.
  explicit OwnCompile(bool hearsNotes) : m_hearsNotes(hearsNotes) {
    m_globalOf.push_back(&m_globals);
    m_run.globals = &m_globalOf;
    m_run.ivrFuncs = &m_modules;
    m_run.normalFuncs = &m_modules;
    m_run.funcTable = &funcTable;
  }
  // The order matters. The loader fills sourceTable through AddFunc, FenXiFunction compiles what
  // it finds there, and the two checks look at the compiled program as a whole: a name may be
  // declared in a function compiled later.
  void Compile(const std::string& gbk) {
    CLarkspurt loader(this, "/own/main.xvc");
    loader.LoadScript(gbk.c_str(), int(gbk.size()));
    m_compiler.FenXiFunction();
    m_compiler.CheckNames();
    m_compiler.CheckRecursion();
  }

  // Returns false when the name is taken. The first function stays in the table, and the second is
  // destroyed because nothing keeps it.
  bool AddFunc(std::unique_ptr<CFunctionAct> func) override {
    // Copied first, so that the key doesn't depend on the object whose ownership is being handed
    // over.
    const std::string name = func->funcName;
    return sourceTable.emplace(name, std::move(func)).second;
  }
  // The list takes ownership of the new variable, and the result of AddOwned goes back to the
  // loader as the answer whether the name could be entered.
  bool AddQuanVar(const char* text) override {
    auto var = std::make_unique<CScriptVar>();
    var->SetName(text);
    return m_globals.AddOwned(std::move(var));
  }
  // Only records the request. The file is not read, so the test needs no lib.xvc on disk, and
  // nothing from it reaches the program.
  void LoadIncludeFile(const std::string& fsPath, int) override { includes.push_back(fsPath); }
  // The prefixes on these three record which method was called, so the test can tell an error from
  // a warning even if the texts were alike.
  void CompileError(const std::string& text) override { messages.push_back("error " + xvc::GbkToUtf8(text)); }
  void CompileWarning(const std::string& text) override { messages.push_back("warning " + xvc::GbkToUtf8(text)); }
  void CompileNote(const std::string& text) override { messages.push_back("note " + xvc::GbkToUtf8(text)); }
  bool HearsNotes() const override { return m_hearsNotes; }

  // This and the members down to dbConnText are the program the compiler fills. They are declared
  // before m_compiler because its target is built from them.
  std::map<std::string, std::unique_ptr<CFunctionAct>> sourceTable;
  CompiledFuncTable funcTable;
  std::map<std::string, SourceLineMap> lineIndex;
  // Not owning: after a compile these point into funcTable, and they stay null where the program
  // has no such function.
  CRunFuncBase *voiceMain = nullptr, *freeMain = nullptr, *downMain = nullptr;
  std::string dbConnText;
  std::vector<std::string> messages, includes;

private:
  // Fixed for the life of the object; the compiler asks for it through HearsNotes.
  bool m_hearsNotes;
  CVarList m_globals;
  std::vector<CVarList*> m_globalOf;
  ModuleFuncTable m_modules;
  RunContext m_run;
  const int32_t m_trunks = 1;
  // Declared last, so the members it is given are constructed before it and destroyed after it.
  // The null in the target is the owner that compiled functions receive, which the test checks.
  ScriptCompiler m_compiler{CompileTarget{sourceTable, funcTable, lineIndex, voiceMain, freeMain, downMain,
                                          dbConnText, m_run, nullptr, m_trunks},
                            *this};
};

TEST(CompileMessagesTest, TheCompilerReportsToTheSinkItIsHanded) {
  const std::string text = xvc::Utf8ToGbk(
      "#include \"lib.xvc\"\r\ndim g\r\nfunction voicemain()\r\nghost = 1\r\ng = q\r\nend function\r\n");
  // The same text with both kinds of sink: the notes may differ, while errors, warnings and the
  // compiled program must be the same.
  for (bool hears : {true, false}) {
    SCOPED_TRACE(hears ? "a sink that hears notes" : "a sink that does not");
    OwnCompile own(hears);
    own.Compile(text);
    std::vector<std::string> expected;
    if (hears)
      expected = {"note 正在编译文件:main.xvc 函数voicemain 3行 ghost = 1",
                  "note 正在编译文件:main.xvc 函数voicemain 4行 g = q"};
    // The error comes while the function is compiled, the warning from CheckNames after it, so
    // this order is fixed.
    expected.push_back("error 函数voicemain在行1,表达式变量q未定义");
    expected.push_back("warning 警告:函数voicemain在行0变量ghost未定义");
    EXPECT_EQ(own.messages, expected);
    EXPECT_EQ(own.includes.size(), 1u);
    ASSERT_EQ(own.funcTable.count("voicemain"), 1u);
    // The entry pointer and the table must name the same object; a second copy would leave one of
    // them without the compiled records.
    EXPECT_EQ(own.voiceMain, own.funcTable.at("voicemain").get());
    EXPECT_EQ(own.voiceMain->owner, nullptr) << "the owner the compiler was handed";
    // operator[] makes an empty index if the file has none, and Find then gives null, so a missing
    // file fails the expectation instead of throwing.
    EXPECT_NE(own.lineIndex["/own/main.xvc"].Find(3), nullptr);
  }
}

// ---- numbers beyond the 32-bit range ----

// A number that no 32-bit integer holds is read at the nearer end of the range, and the
// compiler warns of it with its line, wherever it is written; -2147483648 is in the range.
struct NumberCase {
  const char* name;
  std::string line;  // from body line 1, after "dim x, a"
  // The complete warnings in order, built with BeyondRange; an empty list means that the number
  // must pass unnoticed.
  std::vector<std::string> warnings;
  friend void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name; }
};

class NumberRangeTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberRangeTest, WarnsOfNumbersBeyondTheRange) {
  const NumberCase& c = GetParam();
  Compiled compiled(Body({}, {"dim x, a", c.line}));
  // A number beyond the range must not fail the compile; it is replaced by the nearer limit and
  // only warned of.
  EXPECT_EQ(compiled.log.Errors(), std::vector<std::string>{});
  EXPECT_EQ(compiled.log.Warnings(), c.warnings);
  EXPECT_EQ(compiled.system.warningCount, int(c.warnings.size()));
}

std::string BeyondRange(const std::string& number, const std::string& read, int line = 1) {
  return "警告:函数voicemain在行" + std::to_string(line) + "数值" + number + "超出32位整数范围,按" + read + "计算";
}

// Whether a minus belongs to the number decides the limit. In "x = -2147483648" it does, and the
// value just fits. In "x = a - 2147483648" it is an operator, so the number stands alone, is one
// too large and is read as 2147483647. Each place a number is written is warned of by itself, so
// the same number twice gives two warnings. Digits inside a text, and a number with a fraction,
// are not checked.
const NumberCase kNumberCases[] = {
    {"largest", "x = 2147483647", {}},
    {"one_past_the_largest", "x = 2147483648", {BeyondRange("2147483648", "2147483647")}},
    {"smallest", "x = -2147483648", {}},
    {"smallest_in_a_sum", "x = -2147483648 + a", {}},
    {"one_past_the_smallest", "x = -2147483649", {BeyondRange("-2147483649", "-2147483648")}},
    {"inside_an_expression", "x = a * 99999999999 + 1", {BeyondRange("99999999999", "2147483647")}},
    {"subtracted_is_not_negative", "x = a - 2147483648", {BeyondRange("2147483648", "2147483647")}},
    // The minus takes the product, not the number alone.
    {"leading_minus_of_a_product", "x = -2147483648 * 2", {BeyondRange("2147483648", "2147483647")}},
    {"each_number_once", "x = 3000000000 + 3000000000",
     {BeyondRange("3000000000", "2147483647"), BeyondRange("3000000000", "2147483647")}},
    {"in_a_condition", "if a > 4294967296 then\r\nend if", {BeyondRange("4294967296", "2147483647")}},
    {"call_argument", "f(2147483648)", {BeyondRange("2147483648", "2147483647")}},
    {"negative_call_argument", "f(-2147483648)", {}},
    {"negative_call_argument_beyond", "f(-2147483649)", {BeyondRange("-2147483649", "-2147483648")}},
    {"case_value", "select case x\r\ncase 2147483648\r\nend select", {BeyondRange("2147483648", "2147483647", 2)}},
    {"in_a_text", "x = \"99999999999\"", {}},
    {"fraction", "x = 99999999999.5", {}},
};

INSTANTIATE_TEST_SUITE_P(Numbers, NumberRangeTest, ::testing::ValuesIn(kNumberCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- names checked once the whole program is compiled ----

struct WarningCase {
  // One place where a name can stand in a statement, with the warnings that names no variable
  // holds must give there.
  const char* name;
  std::vector<std::string> globals;
  std::vector<std::string> body;
  std::vector<std::string> warnings;
  friend void PrintTo(const WarningCase& c, std::ostream* os) { *os << c.name; }
};

class NameWarningTest : public ::testing::TestWithParam<WarningCase> {};

// In these places an unknown name lets the program compile. As an operand of an expression the
// same name is an error, so both lists and both counters are checked.
TEST_P(NameWarningTest, ReportsNamesNoVariableHoldsAsWarnings) {
  const WarningCase& c = GetParam();
  Compiled compiled(Body(c.globals, c.body));
  EXPECT_EQ(compiled.log.Warnings(), c.warnings);
  EXPECT_EQ(compiled.system.warningCount, int(c.warnings.size()));
  EXPECT_EQ(compiled.log.Errors(), std::vector<std::string>{});
  EXPECT_EQ(compiled.system.errorCount, 0) << "a warning never fails a compile";
}

// In selector_once_for_the_select each case record also holds the selector, yet the name is
// reported once, on the select's own line. In declared_names_are_quiet, "later" is assigned before
// its "dim": the declaration counts for the whole function, wherever it stands. A function's own
// name is known as well, being its return variable.
const WarningCase kWarningCases[] = {
    {"assignment_target", {}, {"ghost = 1"}, {"警告:函数voicemain在行0变量ghost未定义"}},
    {"loop_limit_name", {"dim i"}, {"for i = 1 to lim", "next"}, {"警告:函数voicemain在行0变量lim未定义"}},
    {"selector_once_for_the_select",
     {},
     {"select case sel", "case 1", "case 2", "end select"},
     {"警告:函数voicemain在行0变量sel未定义"}},
    {"case_variable", {"dim k"}, {"select case k", "case other", "end select"}, {"警告:函数voicemain在行1变量other未定义"}},
    {"range_bounds",
     {"dim k"},
     {"select case k", "case lo to hi", "end select"},
     {"警告:函数voicemain在行1变量lo未定义", "警告:函数voicemain在行1变量hi未定义"}},
    {"declared_names_are_quiet",
     {"dim g"},
     {"dim a", "g = 1", "a = 2", "voicemain = 3", "later = 4", "dim later", "for a = 1 to g step later", "next",
      "select case a", "case g", "case a to later", "end select"},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Names, NameWarningTest, ::testing::ValuesIn(kWarningCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NameWarningTest, UndeclaredLoopVariable) {
  // The loop variable is warned of once, on the "for" line; it and the step are operands of
  // the increment on the "next" line, which were errors already.
  Compiled c(Body({}, {"for q = 1 to 3 step st", "next"}));
  EXPECT_EQ(c.log.Warnings(), (std::vector<std::string>{"警告:函数voicemain在行0变量q未定义"}));
  EXPECT_EQ(c.log.Errors(), (std::vector<std::string>{"函数voicemain在行1,表达式变量q未定义",
                                                      "函数voicemain在行1,表达式变量st未定义"}));
}

TEST(NameWarningTest, ParametersAndVoicemainLocalsAreNames) {
  // ahelper is compiled before voicemain, whose locals are its trunk's globals: the names are
  // checked once every function is compiled.
  std::string text = xvc::Utf8ToGbk(
      "function voicemain()\r\ndim key\r\nend function\r\n"
      "function ahelper(p)\r\nkey = 1\r\np = 2\r\nend function\r\n");
  Compiled c(text);
  // Both names must be quiet: `key` through the globals of the trunk, and `p` as a parameter of
  // ahelper.
  EXPECT_EQ(c.log.Warnings(), std::vector<std::string>{});
  EXPECT_EQ(c.system.warningCount, 0);
}

// ---- the system object: recompiles and queries ----

TEST(SystemQueryTest, RecompileDropsOldFunctionsAndKeepsGlobals) {
  // Two trunks, so that the values can be checked on trunk 1 and not only on the first.
  CVSystem system(0, 2, false);
  xvc::test::CompileText(system, "/s/a.xvc",
                         xvc::Utf8ToGbk("dim total\r\nfunction voicemain()\r\ndim key\r\nend function\r\n"
                                        "function old()\r\nend function\r\n"));
  *system.GlobalList(1)->Find("total") = 7;
  // The test needs `key` to exist now, or its absence after the second compile would prove
  // nothing.
  ASSERT_NE(system.GlobalList(1)->Find("key"), nullptr);
  // A second main load under another name replaces the whole program. Its "dim total" meets a
  // global that exists already, which must keep the 7 stored above.
  xvc::test::CompileText(system, "/s/b.xvc",
                         xvc::Utf8ToGbk("dim total\r\nfunction voicemain()\r\nend function\r\n"));
  CStringArray names;
  system.GetIVRFuncName(names);
  EXPECT_EQ(names, (CStringArray{"voicemain"}));
  EXPECT_EQ(system.GlobalList(1)->Find("total")->intValue, 7);
  EXPECT_EQ(system.GlobalList(1)->Find("key"), nullptr);  // the old voicemain's local is gone
  EXPECT_EQ(system.freeMain, nullptr);
  // Clears the compiled program without loading another one.
  system.LearComplie();
  // `names` still holds "voicemain" from the call before, so an empty result also shows that the
  // query clears its output first.
  system.GetIVRFuncName(names);
  EXPECT_TRUE(names.empty());
  // The cells outlive the program, but their function pointer has to be cleared, since the
  // function it pointed to is gone.
  EXPECT_EQ(system.voiceCells.at(0).func, nullptr);
  EXPECT_EQ(system.GetScriptCount(), 0);
}

// Compiles a main file and the library it includes from a fresh directory for each test, so
// includes are really read from disk and queries see a program of two files.
class SystemFilesTest : public ::testing::Test {
protected:
  xvc::test::TempDir home;
  // Declared after `home`, whose directory it needs, and before `system`, so it is in place when
  // the system is constructed.
  xvc::test::ScopedEnv env{"XVC_HOME", home.Dir().c_str()};
  CVSystem system{0, 1, false};
  std::string main;
  void SetUp() override {
    home.Write("lib.xvc", xvc::Utf8ToGbk("function helper(p)\r\ndim v\r\nv = p\r\nend function\r\n"));
    // The capital M is needed: the queries below tell the path as given from the stored path in
    // lower case.
    main = home.Write("Main.xvc", xvc::Utf8ToGbk("#include \"lib.xvc\"\r\nfunction voicemain()\r\n"
                                                "dim k\r\nk = 1\r\nend function\r\n"));
    // An ASSERT in SetUp keeps the test body from running on a system without a program.
    ASSERT_TRUE(system.LoadFile(main.c_str(), true));
  }
};

TEST_F(SystemFilesTest, FilesFunctionsAndVariables) {
  const std::string lowerMain = xvc::AsciiLower(main);
  const std::string lib = xvc::AsciiLower(home.File("lib.xvc"));
  CStringArray out, funcs, vars;
  // Load order: the main file first, then the file it includes.
  system.GetNowScript(out);
  EXPECT_EQ(out, (CStringArray{lowerMain, lib}));
  system.GetScripFileName(out);
  EXPECT_EQ(out, (CStringArray{lib, lowerMain}));  // name order
  EXPECT_EQ(system.GetScriptCount(), 2);
  system.GetOneScriptFunc(lowerMain.c_str(), out);
  EXPECT_EQ(out, (CStringArray{"voicemain"}));
  system.GetOneScriptFunc(main.c_str(), out);
  EXPECT_EQ(out, CStringArray{}) << "stored paths are lower case";
  // A function's return variable is listed with its locals, in name order. The parameter p of
  // helper is not in the list.
  system.GetOneFuncVar("helper", out);
  EXPECT_EQ(out, (CStringArray{"helper", "v"}));
  system.GetOneFuncVar("nothing", out);
  EXPECT_TRUE(out.empty());
  // An empty name asks for every function. The two lists run in parallel, one entry per variable,
  // so helper and voicemain appear twice each: funcs[2] and vars[2] say that k belongs to
  // voicemain.
  system.GetOneFuncVarEx("", funcs, vars);
  EXPECT_EQ(funcs, (CStringArray{"helper", "helper", "voicemain", "voicemain"}));
  EXPECT_EQ(vars, (CStringArray{"helper", "v", "k", "voicemain"}));
  system.GetOneFuncVarEx("voicemain", funcs, vars);
  EXPECT_EQ(vars, (CStringArray{"k", "voicemain"}));
}

TEST_F(SystemFilesTest, SourceLineMaps) {
  std::string path;
  // The index follows the name order of the paths, not the load order, so 0 is the library.
  const SourceLineMap* first = system.GetOneScript(0, path);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(path, xvc::AsciiLower(home.File("lib.xvc")));
  EXPECT_EQ(first->at(2)->key, "1");
  // There are two files, so 2 is the first index past the end; it and a negative one give null.
  EXPECT_EQ(system.GetOneScript(2, path), nullptr);
  EXPECT_EQ(system.GetOneScript(-1, path), nullptr);
  const SourceLineMap* mainLines = system.GetOneScript2(xvc::AsciiLower(main).c_str());
  ASSERT_NE(mainLines, nullptr);
  EXPECT_EQ(mainLines->at(3)->key, "1");
  // The lookup compares the path exactly, and the capital in Main.xvc is enough to miss. A caller
  // has to bring the path to lower case first.
  EXPECT_EQ(system.GetOneScript2(main.c_str()), nullptr);
}

}  // namespace
