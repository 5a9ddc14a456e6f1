// Running scripts: expression evaluation, every record kind, calls and returns, the three
// flows of a trunk and the trunk-control calls, on several trunks at once.
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/encoding.h"
#include "runtime_fixture.h"

using xvc::test::ScriptRun;

namespace {

std::string Voicemain(const std::string& locals, const std::vector<std::string>& body) {
  std::string text = "function voicemain()\r\n  dim " + locals + "\r\n";
  for (const std::string& line : body) text += "  " + line + "\r\n";
  return text + "end function\r\n";
}

// The lines of the flows that end for a fault.
std::vector<std::string> g_faultLines;
void CollectFault(void*, const char* line) { g_faultLines.emplace_back(line); }

// Runs voicemain on trunk 0 until it reaches its end once (or a step budget runs out).
void RunToEnd(ScriptRun& run, int t = 0, int budget = 1000) {
  for (int i = 0; i < budget; ++i) {
    run.system.RunTrunk(t);
    if (run.VoiceCell(t) == run.system.voiceMain && run.system.voiceMain->AtFirst(t) && i > 0) return;
    if (!run.VoiceCell(t)) return;
  }
  ADD_FAILURE() << "script did not finish";
}

// ---- expressions ----

struct EvalCase {
  const char* name;
  std::vector<std::string> tokens;
  std::vector<uint32_t> kinds;
  std::string expected;  // type letter and value, as Describe renders it
  friend void PrintTo(const EvalCase& c, std::ostream* os) { *os << c.name; }
};

std::string Describe(const CScriptVar& v) {
  switch (v.type) {
    case kVarInt: return "i" + std::to_string(v.intValue);
    case kVarFloat: {
      char buf[32];
      snprintf(buf, sizeof buf, "f%g", double(v.floatValue));
      return buf;
    }
    case kVarText: return "t'" + v.textValue + "'";
    default: return "unset";
  }
}

class EvaluateTest : public ::testing::TestWithParam<EvalCase> {};

TEST_P(EvaluateTest, ComputesIntoTheResult) {
  const EvalCase& c = GetParam();
  ScriptRun run(Voicemain("a, b, s, u", {"a = 7", "b = 2", "s = \"ab\""}), 1);
  RunToEnd(run);
  CScriptVar result;
  result = "old";
  run.Func("voicemain")->JiSuanExpress(&result, c.tokens, c.kinds, 0);
  EXPECT_EQ(Describe(result), c.expected);
  EXPECT_EQ(run.Int(0, "a"), 7) << "evaluation never changes a variable";
}

const EvalCase kEvalCases[] = {
    {"single_variable_copies_its_type", {"a"}, {7}, "i7"},
    {"left_operand_is_pushed_first", {"8", "2", "/"}, {6, 6, 3}, "i4"},
    {"subtraction_order", {"10", "4", "-"}, {6, 6, 1}, "i6"},
    {"int_times_float", {"2", "3.5", "*"}, {6, 7, 2}, "f7"},
    {"text_plus_variable", {"\"ab\"", "a", "+"}, {7, 7, 0}, "t'ab7'"},
    {"point_makes_a_float", {"3.0"}, {6}, "f3"},
    {"leading_digits_only", {"12abc"}, {6}, "i12"},
    {"first_number_of_two_points", {"1.5.2"}, {6}, "f1.5"},
    {"exponent_without_point_is_integer", {"1e5"}, {6}, "i1"},
    {"empty_text_literal", {"\"\""}, {6}, "t''"},
    {"literal_keeps_spaces", {"\"a b\""}, {6}, "t'a b'"},
    {"same_variable_on_both_sides", {"a", "a", "*"}, {6, 6, 2}, "i49"},
    {"missing_variable_is_skipped", {"nothere", "b", "+"}, {6, 6, 0}, "t'old'"},
    {"unterminated_text_is_skipped", {"\"ab"}, {6}, "t'old'"},
    {"operator_without_operands", {"+"}, {0}, "t'old'"},
    {"unset_value_leaves_result", {"u"}, {6}, "t'old'"},
    {"other_kinds_are_skipped", {"(", "a", ")"}, {5, 6, 4}, "i7"},
    {"integer_division_by_zero", {"a", "0", "/"}, {6, 6, 3}, "i0"},
};

INSTANTIATE_TEST_SUITE_P(Expressions, EvaluateTest, ::testing::ValuesIn(kEvalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- records ----

TEST(RuntimeTest, TrunksKeepTheirOwnVariablesAndPositions) {
  ScriptRun run(Voicemain("n", {"n = n + 1", "n = n + 10"}), 3);
  run.Steps(0, 2);
  run.Steps(1, 1);
  EXPECT_EQ(run.Int(0, "n"), 11);
  EXPECT_EQ(run.Int(1, "n"), 1);
  EXPECT_EQ(run.Int(2, "n"), 0);
  EXPECT_EQ(run.Key(0), "1");  // ran off its end and starts again at the top
  EXPECT_EQ(run.Key(1), "2");
  EXPECT_EQ(run.Key(2), "1");
}

TEST(RuntimeTest, ForLoopsStopAtTheLimit) {
  struct Row { const char* name; std::vector<std::string> body; int expected; };
  const Row rows[] = {
      {"one_to_three_runs_twice", {"for i = 1 to 3", "n = n + 1", "next"}, 2},
      {"three_down_to_one", {"for i = 3 to 1 step -1", "n = n + 1", "next"}, 2},
      {"float_limit_equal_to_integer_exits", {"i = 3", "f = 3.0", "for i = 3 to f", "n = n + 1", "next"}, 0},
      {"step_variable_changes_sign",
       // Without the change of direction the loop would run until the exit at n = 6.
       {"s = 1", "for i = 0 to 2 step s", "n = n + 1", "if n = 2 then", "s = -1", "end if", "if n > 5 then", "exit for", "end if", "next"},
       2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptRun run(Voicemain("i, n, f, s", row.body), 1);
    ASSERT_TRUE(run.log.Errors().empty()) << run.log.Errors()[0];
    RunToEnd(run);
    EXPECT_EQ(run.Int(0, "n"), row.expected);
  }
}

// Line coverage: with it on, exactly the records that ran are marked (a branch not taken is
// not); with it off, running marks nothing. Records count lines from 0 (voicemain opens on
// line 0, its dim is line 1).
TEST(RuntimeTest, LineCoverageMarksTheRecordsThatRanOnlyWhileItIsOn) {
  const std::vector<std::string> body = {"n = 1", "if n = 2 then", "n = 5", "else", "n = 3", "end if"};
  auto hitLines = [](ScriptRun& run) {
    std::vector<int> lines;
    for (const auto entry : run.system.voiceMain->lines)
      if (entry.second->hit && entry.second->sourceLine >= 0) lines.push_back(entry.second->sourceLine);
    return lines;
  };
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "coverage on" : "coverage off");
    SetLineCoverage(on);
    ScriptRun run(Voicemain("n", body), 1);
    ASSERT_TRUE(run.log.Errors().empty()) << run.log.Errors()[0];
    RunToEnd(run);
    SetLineCoverage(false);
    EXPECT_EQ(run.Int(0, "n"), 3);
    EXPECT_EQ(hitLines(run), on ? std::vector<int>({2, 3, 6}) : std::vector<int>{});
  }
}

TEST(RuntimeTest, DoUntilThatAlreadyHoldsSkipsTheBody) {
  ScriptRun run(Voicemain("a, n", {"a = 5", "do until a > 3", "n = n + 1", "loop", "n = n + 10"}), 1);
  RunToEnd(run);
  EXPECT_EQ(run.Int(0, "n"), 10);
}

// Keywords and operators inside quoted texts, and names holding a keyword's letters, belong to
// the text or the name: the condition is the one the line reads.
TEST(RuntimeTest, ConditionsReadPastKeywordsAndOperatorsInTextsAndNames) {
  struct Case {
    const char* set;
    const char* condition;
    int taken;
  };
  const Case cases[] = {
      {"t = \"then\"", "if t = \"then\" then", 1},
      {"t = \"then\"", "if t = \"them\" then", 0},
      {"t = \">\"", "if t = \">\" then", 1},
      {"t = \"a<=b\"", "if t = \"a<=b\" then", 1},
      {"t = \"a<=b\"", "if t <> \"a<=b\" then", 0},
      {"thenumber = 3", "if thenumber = 3 then", 1},
      {"t = 2", "if t = 2then", 1},
  };
  for (const Case& c : cases) {
    ScriptRun run(Voicemain("t, thenumber, r", {c.set, c.condition, "r = 1", "end if"}), 1);
    ASSERT_EQ(run.system.errorCount, 0) << c.condition;
    RunToEnd(run);
    EXPECT_EQ(run.Int(0, "r"), c.taken) << c.condition;
  }
}

TEST(RuntimeTest, CaseRangesIncludeBothEnds) {
  const std::string script = Voicemain(
      "k, r", {"select case k", "case 1 to 5", "r = 1", "case is > 5", "r = 2", "case else", "r = 3", "end select"});
  for (auto [k, r] : std::vector<std::pair<int, int>>{{1, 1}, {5, 1}, {6, 2}, {0, 3}}) {
    ScriptRun run(script, 1);
    *run.Var(0, "k") = k;
    RunToEnd(run);
    EXPECT_EQ(run.Int(0, "r"), r) << "k=" << k;
  }
}

// A bound whose name holds the letters of "to" is a bound like any other.
TEST(RuntimeTest, CaseRangeBoundsMayHoldTheLettersOfTo) {
  ScriptRun run(Voicemain("k, photo, r", {"photo = 3", "k = 5", "select case k", "case photo to 9", "r = 1",
                                          "case else", "r = 2", "end select"}),
                1);
  ASSERT_EQ(run.system.errorCount, 0);
  RunToEnd(run);
  EXPECT_EQ(run.Int(0, "r"), 1);
}

TEST(RuntimeTest, CaseTextAndVariableForms) {
  ScriptRun run(Voicemain("k, v, r", {"v = \"b\"", "k = \"b\"", "select case k", "case \"a\"", "r = 1",
                                      "case v", "r = 2", "end select"}),
                1);
  RunToEnd(run);
  EXPECT_EQ(run.Int(0, "r"), 2);
}

TEST(RuntimeTest, GotoToTheFirstRecordRunsTheResetAgain) {
  std::string script =
      "function voicemain()\r\n  dim n\r\n  top: n = n + 1\r\n  x = helper(5)\r\nend function\r\n"
      "function helper(p)\r\n  dim p, q\r\n  first: p = p + 1\r\n  q = q + 1\r\n"
      "  if q < 3 then\r\n  goto first\r\n  end if\r\n  helper = p\r\nend function\r\n";
  // p is both a parameter and a local: the local hides the parameter and is zeroed whenever
  // the function stands at its first record, the goto included.
  ScriptRun run("dim x\r\n" + script, 1);
  ASSERT_TRUE(run.log.Errors().empty()) << run.log.Errors()[0];
  for (int i = 0; i < 40 && run.Int(0, "x") == 0; ++i) run.system.RunTrunk(0);
  EXPECT_EQ(run.Int(0, "q", "helper"), 3);
  EXPECT_EQ(run.Int(0, "x"), 1);
}

TEST(RuntimeTest, GotoMissingLabelStaysPut) {
  ScriptRun run(Voicemain("n", {"n = 1", "goto nowhere", "n = 2"}), 1);
  run.Steps(0, 10);
  EXPECT_EQ(run.Int(0, "n"), 1);
  EXPECT_EQ(run.Key(0), "2");
}

TEST(RuntimeTest, AssignmentToAMissingVariableEndsOnlyThatTrunksFlow) {
  // "late" is a voicemain local of another script compiled into trunk 1 only by name: here
  // the target is simply undeclared, which the compiler does not check for assignments.
  ScriptRun run(Voicemain("n", {"n = n + 1", "ghost = 1", "n = n + 1"}), 2);
  run.Steps(0, 2);
  EXPECT_EQ(run.VoiceCell(0), nullptr);
  run.Steps(1, 1);
  EXPECT_EQ(run.Int(1, "n"), 1);
  run.system.InitOneTrunk(0);
  EXPECT_EQ(run.VoiceCell(0), run.system.voiceMain);
}

// ---- control flow through blocks: a table of voicemain bodies and the values they leave ----

struct FlowCase {
  const char* name;
  std::string locals;
  std::vector<std::string> body;
  std::vector<std::pair<std::string, int>> expected;
};

void RunFlows(const std::vector<FlowCase>& rows) {
  for (const FlowCase& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptRun run(Voicemain(row.locals, row.body), 1);
    ASSERT_TRUE(run.log.Errors().empty()) << run.log.Errors()[0];
    RunToEnd(run);
    for (const auto& [name, value] : row.expected) EXPECT_EQ(run.Int(0, name), value) << name;
  }
}

// A branch of a select, whatever its last statement is, goes on after the end select; the
// branches after it are not tested.
TEST(RuntimeTest, BlockEndingACaseBranchGoesToTheEndOfTheSelect) {
  auto branchOf = [](int k, std::vector<std::string> block) {
    std::vector<std::string> body = {"k = " + std::to_string(k), "select case k", "case 1"};
    body.insert(body.end(), block.begin(), block.end());
    for (const char* line : {"case 2", "r = r + 10", "case else", "r = r + 100", "end select", "r = r + 1000"})
      body.push_back(line);
    return body;
  };
  RunFlows({
      {"if_taken", "k, r, i, a", branchOf(1, {"if k = 1 then", "r = r + 1", "end if"}), {{"r", 1001}}},
      {"if_not_taken", "k, r, i, a", branchOf(1, {"if k = 5 then", "r = r + 1", "end if"}), {{"r", 1000}}},
      {"if_else_part", "k, r, i, a", branchOf(1, {"if k = 5 then", "r = r + 1", "else", "r = r + 2", "end if"}),
       {{"r", 1002}}},
      {"empty_then_part", "k, r, i, a", branchOf(1, {"if k = 1 then", "else", "r = r + 2", "end if"}), {{"r", 1000}}},
      {"for_loop", "k, r, i, a", branchOf(1, {"for i = 0 to 2", "r = r + 1", "next"}), {{"r", 1002}}},
      {"do_loop", "k, r, i, a", branchOf(1, {"a = 0", "do until a >= 2", "a = a + 1", "r = r + 1", "loop"}),
       {{"r", 1002}}},
      {"nested_select", "k, r, i, a",
       branchOf(1, {"select case k", "case 1", "r = r + 1", "case else", "r = r + 3", "end select"}), {{"r", 1001}}},
      {"if_in_a_for_loop", "k, r, i, a", branchOf(1, {"for i = 0 to 3", "if i = 1 then", "r = r + 1", "end if", "next"}),
       {{"r", 1001}}},
      {"for_loop_in_an_if", "k, r, i, a", branchOf(1, {"if k = 1 then", "for i = 0 to 2", "r = r + 1", "next", "end if"}),
       {{"r", 1002}}},
      {"exit_for_in_a_branch", "k, r, i, a",
       branchOf(1, {"for i = 0 to 5", "if i = 2 then", "exit for", "end if", "r = r + 1", "next"}), {{"r", 1002}}},
      {"if_ending_a_branch_of_a_nested_select", "k, r, i, a",
       branchOf(1, {"select case k", "case 1", "if k = 1 then", "r = r + 1", "end if", "case else", "r = r + 3",
                    "end select"}),
       {{"r", 1001}}},
      {"block_in_a_middle_branch", "k, r",
       {"k = 2", "select case k", "case 1", "r = r + 1", "case 2", "if k = 2 then", "r = r + 10", "end if",
        "case else", "r = r + 100", "end select", "r = r + 1000"},
       {{"r", 1010}}},
  });
}

// "exit for" and "exit do" leave the innermost loop of their own kind that holds them, also
// after an inner loop that ends before them.
TEST(RuntimeTest, ExitLeavesTheInnermostEnclosingLoopOfItsKind) {
  RunFlows({
      {"exit_for_after_an_inner_for", "i, j, n",
       {"for i = 1 to 5", "for j = 1 to 3", "n = n + 1", "next", "if i = 2 then", "exit for", "end if", "next",
        "n = n + 100"},
       {{"n", 104}, {"i", 2}}},
      {"exit_do_after_an_inner_do", "a, b, n",
       {"a = 0", "do until a > 10", "a = a + 1", "b = 0", "do until b >= 2", "b = b + 1", "n = n + 1", "loop",
        "if a = 2 then", "exit do", "end if", "loop", "n = n + 100"},
       {{"n", 104}, {"a", 2}}},
      {"exit_for_after_an_inner_do_and_for", "i, j, b, n",
       {"for i = 1 to 5", "b = 0", "do until b >= 2", "b = b + 1", "n = n + 1", "loop", "for j = 1 to 3", "next",
        "if i = 2 then", "exit for", "end if", "next", "n = n + 100"},
       {{"n", 104}, {"i", 2}}},
      {"exit_do_from_a_for_inside_it", "a, i, n",
       {"a = 0", "do until a > 10", "a = a + 1", "for i = 1 to 5", "if i = 3 then", "exit do", "end if", "n = n + 1",
        "next", "loop", "n = n + 100"},
       {{"n", 102}, {"a", 1}}},
      {"exit_for_in_an_inner_loop_leaves_only_that_loop", "i, j, n",
       {"for i = 1 to 3", "for j = 1 to 10", "if j = 2 then", "exit for", "end if", "n = n + 1", "next",
        "n = n + 10", "next"},
       {{"n", 22}}},
  });
}

// Limits and steps: signed numbers, variables, and expressions read once when the loop starts.
TEST(RuntimeTest, ForLoopBoundsAreNumbersVariablesOrExpressions) {
  RunFlows({
      {"down_to_a_negative_limit", "i, n, m, s", {"for i = 10 to -1 step -1", "n = n + 1", "next"},
       {{"n", 11}, {"i", -1}}},
      {"negative_start", "i, n, m, s", {"for i = -2 to 2", "n = n + 1", "next"}, {{"n", 4}}},
      {"plus_signed_limit", "i, n, m, s", {"for i = 1 to +3", "n = n + 1", "next"}, {{"n", 2}}},
      {"expression_limit", "i, n, m, s", {"m = 3", "for i = 1 to m + 1", "n = n + 1", "next"}, {{"n", 3}}},
      {"expression_limit_is_read_once", "i, n, m, s", {"m = 3", "for i = 1 to m + 1", "m = m + 1", "n = n + 1", "next"},
       {{"n", 3}, {"m", 6}}},
      {"negated_variable_limit", "i, n, m, s", {"m = 3", "for i = 0 to -m step -1", "n = n + 1", "next"}, {{"n", 3}}},
      // "to" and "step" stand on their own: names that hold their letters are names.
      {"limit_named_like_step", "i, n, stepcount", {"stepcount = 4", "for i = 1 to stepcount", "n = n + 1", "next"},
       {{"n", 3}}},
      {"variable_holding_to", "tomato, n", {"for tomato = 1 to 3", "n = n + tomato", "next"}, {{"n", 3}}},
      {"half_steps", "i, n, m, s", {"for i = 0 to 2 step 0.5", "n = n + 1", "next"}, {{"n", 4}}},
      {"negative_half_steps", "i, n, m, s", {"for i = 2 to 0 step -0.5", "n = n + 1", "next"}, {{"n", 4}}},
      {"step_minus_two", "i, n, m, s", {"for i = 10 to 0 step -2", "n = n + 1", "next"}, {{"n", 5}}},
      {"plus_signed_step", "i, n, m, s", {"for i = 0 to 6 step +2", "n = n + 1", "next"}, {{"n", 3}}},
      {"expression_step_is_read_once", "i, n, m, s", {"s = 2", "for i = 0 to 10 step s * 2", "s = 100", "n = n + 1", "next"},
       {{"n", 3}}},
      {"negative_expression_step", "i, n, m, s", {"for i = 10 to 0 step 0 - 3", "n = n + 1", "next"}, {{"n", 4}}},
      {"call_as_start_with_an_expression_limit", "i, n, m, s",
       {"m = 2", "for i = first(0) to m + 1", "m = 10", "n = n + 1", "next"}, {{"n", 3}}},
      {"both_expressions_in_a_nested_loop", "i, n, m, s",
       {"for s = 1 to 3", "for i = 0 to s * 2 step s - 2 + 2", "n = n + 1", "next", "next"},
       {{"n", 4}}},
  });
}

// A declaration between statements makes no record: control goes from the statement before
// it to the statement after it, in a plain body and at either end of a block.
TEST(RuntimeTest, DimInTheMiddleOfABodyOnlyDeclares) {
  RunFlows({
      {"between_statements", "n", {"n = 1", "dim m", "m = 2", "n = n + m"}, {{"n", 3}, {"m", 2}}},
      {"two_declarations", "n", {"n = 1", "dim m", "dim p", "n = n + 1"}, {{"n", 2}}},
      {"last_in_a_then_part", "n", {"n = 1", "if n = 1 then", "n = n + 1", "dim m", "end if", "n = n + 10"}, {{"n", 12}}},
      {"first_in_a_then_part", "n", {"if n = 0 then", "dim m", "n = 7", "end if"}, {{"n", 7}}},
      {"first_in_a_for_body", "n, i", {"for i = 0 to 2", "dim m", "n = n + 1", "next"}, {{"n", 2}}},
      {"last_in_a_do_body", "n", {"n = 0", "do until n >= 3", "n = n + 1", "dim m", "loop", "n = n + 10"}, {{"n", 13}}},
      {"last_in_a_case_branch", "n",
       {"n = 0", "select case n", "case 0", "n = 5", "dim m", "case else", "n = 100", "end select"}, {{"n", 5}}},
  });
}

// A number beyond the 32-bit range is read the same way by the compiler (call arguments, case
// literals, negative numbers) and by the evaluator (expressions): it stops at the nearer end of
// the range instead of wrapping.
TEST(RuntimeTest, NumbersBeyond32BitsReadAlikeCompiledAndRun) {
  ScriptRun run(Voicemain("x, y, r, s, c",
                          {"x = 99999999999", "r = first(99999999999)", "y = -99999999999",
                           "s = first(-99999999999)", "select case x", "case 99999999999", "c = 1", "case else",
                           "c = 2", "end select"}),
                1);
  ASSERT_TRUE(run.log.Errors().empty()) << run.log.Errors()[0];
  RunToEnd(run);
  EXPECT_EQ(xvc::test::Describe(run.Var(0, "x")), "i2147483647");
  EXPECT_EQ(xvc::test::Describe(run.Var(0, "r")), xvc::test::Describe(run.Var(0, "x")));
  EXPECT_EQ(xvc::test::Describe(run.Var(0, "y")), "i-2147483648");
  EXPECT_EQ(xvc::test::Describe(run.Var(0, "s")), xvc::test::Describe(run.Var(0, "y")));
  EXPECT_EQ(run.Int(0, "c"), 1);
}

// The values numbers at the ends of the 32-bit range have when a flow runs: -2147483648 is
// that integer wherever it is written, and a leading minus still subtracts from zero in the
// language's 32-bit arithmetic, for numbers and fractions alike.
TEST(RuntimeTest, NumbersAtTheEndsOfTheRange) {
  struct Row { const char* name; std::string line; std::string value; };
  const Row rows[] = {
      {"smallest", "x = -2147483648", "i-2147483648"},
      {"smallest_plus_one", "x = -2147483648 + 1", "i-2147483647"},
      {"smallest_minus_one_wraps", "x = -2147483648 - 1", "i2147483647"},
      {"smallest_as_an_argument", "x = first(-2147483648)", "i-2147483648"},
      {"largest", "x = 2147483647", "i2147483647"},
      {"zero_minus_a_number_beyond", "x = 0 - 2147483648", "i-2147483647"},
      {"small_negative", "x = -5 + 2", "i-3"},
      {"negative_fraction", "x = -1.5 + 1", "f-0.50"},
      {"negative_product", "x = -3 * 2", "i-6"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptRun run(Voicemain("x", {row.line}), 1);
    ASSERT_TRUE(run.log.Errors().empty()) << run.log.Errors()[0];
    RunToEnd(run);
    EXPECT_EQ(xvc::test::Describe(run.Var(0, "x")), row.value);
  }
}

// ---- calls ----

TEST(RuntimeTest, ParametersAreBoundInNameOrder) {
  std::string script =
      "dim r\r\nfunction voicemain()\r\n  r = f(1, 2)\r\nend function\r\n"
      "function f(b, a)\r\n  f = a * 10 + b\r\nend function\r\n";
  ScriptRun run(script, 1);
  run.Steps(0, 3);
  EXPECT_EQ(run.Int(0, "r"), 12);  // first argument to a, second to b
}

TEST(RuntimeTest, FewerArgumentsKeepOldParameterValuesAndExtraOnesAreIgnored) {
  std::string script =
      "dim r\r\nfunction voicemain()\r\n  r = f(1, 2)\r\n  r = f(5)\r\n  r = f(7, 8, 9)\r\nend function\r\n"
      "function f(a, b)\r\n  f = a * 10 + b\r\nend function\r\n";
  ScriptRun run(script, 1);
  run.Steps(0, 2);
  EXPECT_EQ(run.Int(0, "r"), 12);
  run.Steps(0, 2);
  EXPECT_EQ(run.Int(0, "r"), 52);
  run.Steps(0, 2);
  EXPECT_EQ(run.Int(0, "r"), 78);
}

TEST(RuntimeTest, OutArgumentsAreWrittenBackOnlyOnReturn) {
  std::string script =
      "dim v, seen\r\nfunction voicemain()\r\n  v = 1\r\n  g(out v)\r\n  v = v + 0\r\nend function\r\n"
      "function g(p)\r\n  p = 42\r\n  seen = v\r\nend function\r\n";
  ScriptRun run(script, 1);
  run.Steps(0, 3);  // v = 1, call, p = 42
  EXPECT_EQ(run.Int(0, "v"), 1);
  run.Steps(0, 1);  // seen = v, the last record of g: the return writes p back
  EXPECT_EQ(run.Int(0, "seen"), 1);
  EXPECT_EQ(run.Int(0, "v"), 42);
}

TEST(RuntimeTest, ExitFunctionReturnsLikeTheEnd) {
  std::string script =
      "dim r\r\nfunction voicemain()\r\n  r = f()\r\n  r = r + 100\r\nend function\r\n"
      "function f()\r\n  f = 5\r\n  exit function\r\n  f = 6\r\nend function\r\n";
  ScriptRun run(script, 1);
  run.Steps(0, 3);  // call, f = 5, exit function (which returns)
  EXPECT_EQ(run.Int(0, "r"), 5);
  run.Steps(0, 1);
  EXPECT_EQ(run.Int(0, "r"), 105);
}

TEST(RuntimeTest, TwoTrunksInOneFunctionReturnToTheirOwnCallers) {
  std::string script =
      "dim r\r\nfunction voicemain()\r\n  r = f(1)\r\nend function\r\n"
      "function freemain()\r\n  r = f(2)\r\nend function\r\n"
      "function f(a)\r\n  f = a\r\nend function\r\n";
  ScriptRun run(script, 2);
  run.system.RunTrunk(0);  // both trunks are inside f at once
  run.system.RunFreeTrunk(1);
  EXPECT_EQ(run.VoiceCell(0), run.Func("f"));
  EXPECT_EQ(run.system.freeCells.at(1).func, run.Func("f"));
  run.system.RunTrunk(0);
  run.system.RunFreeTrunk(1);
  EXPECT_EQ(run.Int(0, "r"), 1);
  EXPECT_EQ(run.Int(1, "r"), 2);
  EXPECT_EQ(run.VoiceCell(0), run.system.voiceMain);
  EXPECT_EQ(run.system.freeCells.at(1).func, run.system.freeMain);
}

TEST(RuntimeTest, IvrFunctionRunsAgainUntilItFinishes) {
  ScriptRun run(Voicemain("n, r", {"n = 3", "r = countdown(n)", "n = 0"}), 2);
  run.Steps(0, 1);
  run.Steps(0, 3);
  EXPECT_EQ(run.Int(0, "r"), 3);
  EXPECT_EQ(run.Key(0), "3");
  EXPECT_EQ(run.Events(), (std::vector<std::string>{"start 0 1", "countdown(i0,i0,i3)",
                                                    "countdown(i0,i0,i3)", "countdown(i0,i0,i3)"}));
}

TEST(RuntimeTest, ModuleArgumentsByValueByOutAndPositions) {
  ScriptRun run(Voicemain("v, w, r", {"v = 5", "bump(v)", "setout(out w, \"x\")", "r = first(v, 2)"}), 6);
  run.Steps(5, 4);
  EXPECT_EQ(run.Int(5, "v"), 5) << "a by-value argument is a copy";
  EXPECT_EQ(run.Var(5, "w")->textValue, "x") << "an out argument is the variable";
  EXPECT_EQ(run.Int(5, "r"), 5) << "a normal function sees the first argument at position 0";
  EXPECT_EQ(run.Events().back(), "setout(i5,i0,unset,t'x')");
}

TEST(RuntimeTest, CallOfAnUnknownFunctionEndsTheFlow) {
  ScriptRun run(Voicemain("r", {"r = nosuch(1)", "r = 2"}), 1);
  run.Steps(0, 1);
  EXPECT_EQ(run.VoiceCell(0), nullptr);
}

// ---- flows ----

TEST(RuntimeTest, VoicemainRestartsAndReportsItsStartAgain) {
  ScriptRun run(Voicemain("n", {"n = n + 1"}), 1);
  run.Steps(0, 3);
  EXPECT_EQ(run.Int(0, "n"), 3);
  EXPECT_EQ(run.Events(), (std::vector<std::string>{"start 0 1", "start 0 1", "start 0 1"}));
}

TEST(RuntimeTest, ScriptWithoutFreemain) {
  ScriptRun run(Voicemain("n", {"n = 1"}), 1);
  EXPECT_FALSE(run.system.RunFreeTrunk(0));
  run.system.InitOneFreeTrunk(0);
  EXPECT_FALSE(run.system.RunFreeTrunk(0));
}

TEST(RuntimeTest, ReservedTrunkRunsNothingButIsStillEnded) {
  std::string script = Voicemain("n", {"n = n + 1"}) + "function downmain()\r\n  n = 100\r\nend function\r\n";
  ScriptRun run("dim n\r\n" + script, 2);
  run.SetRunState(1, 3);
  run.Steps(1, 3);
  EXPECT_EQ(run.Int(1, "n"), 0);
  EXPECT_TRUE(run.system.RunFreeTrunk(1));
  run.system.EndTrunk(1);
  EXPECT_EQ(run.Int(1, "n"), 0) << "the down flow does not run on a reserved trunk";
  EXPECT_EQ(run.Events(), (std::vector<std::string>{"end 1"}));
  run.system.EndTrunk(0);
  EXPECT_EQ(run.Int(0, "n", "downmain"), 100);  // the file-level n, hidden in voicemain
}

TEST(RuntimeTest, DownmainRunsOnceToItsEnd) {
  std::string script =
      "dim n\r\nfunction voicemain()\r\nend function\r\n"
      "function downmain()\r\n  n = n + 1\r\n  tidy()\r\n  n = n + 1\r\nend function\r\n"
      "function tidy()\r\n  n = n + 10\r\nend function\r\n";
  ScriptRun run(script, 1);
  run.system.EndTrunk(0);
  EXPECT_EQ(run.Int(0, "n"), 12);
  run.system.EndTrunk(0);
  EXPECT_EQ(run.Int(0, "n"), 24);
  EXPECT_EQ(run.Events(), (std::vector<std::string>{"end 0", "end 0"}));
}

// A downmain whose record waits (here a goto whose label does not exist) does not hold the
// scheduling thread: the end of the call goes on over later passes, and the label's own wait
// ends it, saying so.
TEST(RuntimeTest, DownmainThatNeverMovesOnRunsOnLaterPassesAndIsEnded) {
  std::string script =
      "dim n\r\nfunction voicemain()\r\nend function\r\n"
      "function downmain()\r\n  n = n + 1\r\n  goto nowhere\r\nend function\r\n";
  xvc::ManualClock clock;
  xvc::SetSystemClock(&clock);
  ScriptRun run(script, 1);
  g_faultLines.clear();
  run.system.faultSink = &CollectFault;
  EXPECT_FALSE(run.system.EndTrunk(0)) << "the flow waits";
  EXPECT_EQ(run.Int(0, "n"), 1);
  EXPECT_TRUE(run.Events().empty()) << "the core hears of the end only when the flow ends";
  clock.Advance(5000);
  EXPECT_FALSE(run.system.ContinueEndTrunk(0));
  clock.Advance(5001);
  EXPECT_TRUE(run.system.ContinueEndTrunk(0));
  EXPECT_EQ(run.Events(), (std::vector<std::string>{"end 0"}));
  ASSERT_EQ(g_faultLines.size(), 1u);
  EXPECT_NE(g_faultLines[0].find("函数 downmain: 标号 nowhere 不存在"), std::string::npos) << g_faultLines[0];
  xvc::SetSystemClock(nullptr);
}

// A downmain that waits on a function completing later goes on to its end on later passes;
// one that loops for good is ended at the time limit, which says so.
TEST(RuntimeTest, DownmainWaitsForItsFunctionsWithinTheTimeLimit) {
  xvc::ManualClock clock;
  xvc::SetSystemClock(&clock);
  {
    ScriptRun run("dim n\r\nfunction voicemain()\r\nend function\r\n"
                  "function downmain()\r\n  n = 3\r\n  n = countdown(n)\r\n  n = n + 10\r\nend function\r\n",
                  1);
    EXPECT_FALSE(run.system.EndTrunk(0));
    int passes = 1;
    while (!run.system.ContinueEndTrunk(0) && passes < 10) ++passes;
    EXPECT_LT(passes, 10) << "countdown ends after a few calls";
    EXPECT_EQ(run.Int(0, "n"), 13) << "the flow ran to its end";
    EXPECT_EQ(run.Events().back(), "end 0");
  }
  {
    g_faultLines.clear();
    ScriptRun run("dim n\r\nfunction voicemain()\r\nend function\r\n"
                  "function downmain()\r\n  do until n < 0\r\n    n = n + 1\r\n  loop\r\nend function\r\n",
                  1);
    run.system.faultSink = &CollectFault;
    run.system.downLimitMs = 2000;
    EXPECT_FALSE(run.system.EndTrunk(0));
    clock.Advance(1500);
    EXPECT_FALSE(run.system.ContinueEndTrunk(0));
    clock.Advance(600);
    EXPECT_TRUE(run.system.ContinueEndTrunk(0));
    ASSERT_EQ(g_faultLines.size(), 1u);
    EXPECT_NE(g_faultLines[0].find("downmain 运行 2 秒仍未结束"), std::string::npos) << g_faultLines[0];
  }
  xvc::SetSystemClock(nullptr);
}

TEST(RuntimeTest, InitOneTrunkResetsTheWholeCallChain) {
  std::string script =
      "dim r\r\nfunction voicemain()\r\n  r = f()\r\nend function\r\n"
      "function f()\r\n  f = 1\r\n  f = 2\r\nend function\r\n";
  ScriptRun run(script, 1);
  run.Steps(0, 2);  // inside f, at its second record
  EXPECT_EQ(run.VoiceCell(0), run.Func("f"));
  EXPECT_EQ(run.Key(0, "f"), "1");
  run.system.InitOneTrunk(0);
  EXPECT_EQ(run.VoiceCell(0), run.system.voiceMain);
  EXPECT_EQ(run.Key(0, "f"), "0");
  EXPECT_EQ(run.Key(0), "0");
  EXPECT_EQ(run.Events(), (std::vector<std::string>{"start 0 1", "free 0"}));
}

}  // namespace

// A program compiled in a system of its own and then adopted runs, on trunks whose calls have
// ended, exactly as a second main compile in the running system would: the first program's
// functions are gone, globals of the running system keep their values, new globals and the
// locals of "voicemain" are there for every trunk, and calls reach the modules and the
// script's own functions.
TEST(RuntimeTest, AdoptedProgramRunsAsASecondCompileWould) {
  const std::string first = "dim kept\r\n" + Voicemain("a", {"a = 1", "kept = kept + 1"}) +
                            "function old()\r\nend function\r\n";
  const std::string second =
      "dim kept, added\r\n" +
      Voicemain("v, ok", {"v = 5", "kept = kept + 10", "ok = zadd()", "ok = countdown(1)"}) +
      "function zadd()\r\n  added = added + v\r\nend function\r\n";
  struct Row {
    const char* name;
    bool adopt;
  };
  for (const Row& row : {Row{"compiled in place", false}, Row{"compiled apart and adopted", true}}) {
    SCOPED_TRACE(row.name);
    ScriptRun run(first, 2);
    RunToEnd(run, 0);
    RunToEnd(run, 1);
    RunToEnd(run, 1);
    ASSERT_EQ(run.Int(0, "kept"), 1);
    ASSERT_EQ(run.Int(1, "kept"), 2);
    CVSystem apart(0, 2, false);
    CVSystem& target = row.adopt ? apart : run.system;
    ASSERT_TRUE(xvc::test::CompileText(target, "/t/second.xvc", xvc::Utf8ToGbk(second)));
    ASSERT_EQ(target.errorCount, 0);
    for (int t = 0; t < 2; ++t) run.system.EndTrunk(t);  // the first calls are over
    if (row.adopt) {
      run.system.AdoptProgram(apart);
      EXPECT_TRUE(apart.funcTable.empty());
      EXPECT_EQ(apart.voiceMain, nullptr);
      EXPECT_EQ(apart.GetOneTrunkVar(0, "v"), nullptr) << "the loan moved with its function";
    }
    for (int t = 0; t < 2; ++t) run.system.InitOneTrunk(t);
    CStringArray names;
    run.system.GetIVRFuncName(names);
    EXPECT_EQ(names, (CStringArray{"voicemain", "zadd"}));
    EXPECT_EQ(run.Func("voicemain")->owner, &run.system);
    EXPECT_EQ(run.system.GetOneTrunkVar(1, "v"), run.Var(1, "v")) << "a local of voicemain is a global";
    RunToEnd(run, 0);
    RunToEnd(run, 1);
    EXPECT_EQ(run.Int(0, "kept"), 11);
    EXPECT_EQ(run.Int(1, "kept"), 12);
    EXPECT_EQ(run.Int(0, "added"), 5);
    EXPECT_EQ(run.Int(1, "added", "zadd"), 5);
    size_t moduleCalls = 0;
    for (const std::string& event : run.Events()) moduleCalls += event.rfind("countdown(", 0) == 0;
    EXPECT_EQ(moduleCalls, 2u) << "the module function ran on both trunks";
  }
}

// ---- program versions ----

std::vector<std::string> g_notices;
void CollectNotice(void*, const char* line) { g_notices.emplace_back(line); }

// The probes of trunk t among the fixture's events, as "probe(TRUNK,...)" texts.
std::vector<std::string> Probes(ScriptRun& run, int t) {
  std::vector<std::string> found;
  for (const std::string& e : run.Events())
    if (e.rfind("probe(i" + std::to_string(t) + ",", 0) == 0) found.push_back(e);
  return found;
}

// A reload while a call waits: the call goes on with the program it began on, its globals and
// its down flow included, while a call that starts afterwards runs the new one; the old program
// is released when the last call on it has ended, and the engine says both. A global that the
// two programs use differently (text in one, a number in the other) keeps each call's own use.
TEST(ProgramVersionTest, CallsInProgressFinishOnTheirProgram) {
  const std::string first =
      "dim g\r\n" + Voicemain("ok", {"g = \"one\"", "ok = countdown(5)", "ok = probe(g, \"after the key\")"}) +
      "function downmain()\r\n  dim ok\r\n  ok = probe(g, \"down one\")\r\nend function\r\n";
  const std::string second =
      "dim g\r\n" + Voicemain("ok", {"g = 2", "ok = probe(g, \"two\")"}) +
      "function downmain()\r\n  dim ok\r\n  ok = probe(g, \"down two\")\r\nend function\r\n";
  ScriptRun run(first, 2);
  g_notices.clear();
  run.system.noticeSink = CollectNotice;
  run.system.noticeContext = nullptr;
  // A: a call on trunk 0 stands in its waiting function.
  run.system.InitOneFreeTrunk(0);
  for (int i = 0; i < 3; ++i) run.system.RunTrunk(0);
  ASSERT_TRUE(Probes(run, 0).empty());
  const uint64_t firstNumber = run.system.TrunkProgramNumber(0);

  CVSystem apart(0, 2, false);
  ASSERT_TRUE(xvc::test::CompileText(apart, "/t/second.xvc", xvc::Utf8ToGbk(second)));
  run.system.AdoptProgram(apart);
  EXPECT_EQ(run.system.ProgramNumber(), firstNumber + 1);
  EXPECT_EQ(run.system.TrunkProgramNumber(0), firstNumber) << "A stays on its program";
  EXPECT_EQ(run.system.RetiredPrograms(), 1u);
  ASSERT_EQ(g_notices.size(), 1u);
  EXPECT_EQ(g_notices[0], "程序版本 " + std::to_string(firstNumber + 1) + " 已启用, 1 个通话仍用版本 " +
                              std::to_string(firstNumber));

  // B: a call that starts now runs the new program.
  run.system.InitOneFreeTrunk(1);
  EXPECT_EQ(run.system.TrunkProgramNumber(1), firstNumber + 1);
  RunToEnd(run, 1);
  run.system.EndTrunk(1);
  EXPECT_EQ(Probes(run, 1), (std::vector<std::string>{"probe(i1,i0,i2,t'two')", "probe(i1,i0,i2,t'down two')"}));

  // A goes on where it stood, on the old program, to its end and through its down flow.
  for (int i = 0; i < 10 && Probes(run, 0).empty(); ++i) run.system.RunTrunk(0);
  EXPECT_EQ(Probes(run, 0), (std::vector<std::string>{"probe(i0,i0,t'one',t'after the key')"}));
  EXPECT_EQ(run.system.RetiredPrograms(), 1u) << "held until A has ended";
  EXPECT_TRUE(run.system.EndTrunk(0));
  EXPECT_EQ(Probes(run, 0).back(), "probe(i0,i0,t'one',t'down one')");
  EXPECT_EQ(run.system.RetiredPrograms(), 0u);
  EXPECT_EQ(run.system.TrunkProgramNumber(0), firstNumber + 1);
  EXPECT_EQ(g_notices.back(), "程序版本 " + std::to_string(firstNumber) + " 已释放");

  // A's next call runs the new program, with A's global as the new program sets it.
  run.system.InitOneFreeTrunk(0);
  RunToEnd(run, 0);
  EXPECT_EQ(Probes(run, 0).back(), "probe(i0,i0,i2,t'two')");
}

// A program with no calls on it goes at once; a down flow that waits holds its program until
// it has ended; and every trunk without a call starts on the new program.
TEST(ProgramVersionTest, OldProgramsGoWithTheirLastCall) {
  const std::string first = Voicemain("ok", {"ok = probe(\"one\")"}) +
                            "function downmain()\r\n  dim ok\r\n  ok = countdown(3)\r\n  ok = probe(\"down one\")\r\nend function\r\n";
  const std::string second = Voicemain("ok", {"ok = probe(\"two\")"});
  ScriptRun run(first, 2);
  auto adopt = [&](const std::string& text) {
    CVSystem apart(0, 2, false);
    ASSERT_TRUE(xvc::test::CompileText(apart, "/t/next.xvc", xvc::Utf8ToGbk(text)));
    run.system.AdoptProgram(apart);
  };
  ASSERT_NO_FATAL_FAILURE(adopt(first));
  EXPECT_EQ(run.system.RetiredPrograms(), 0u) << "nobody ran the first program";
  run.system.InitOneFreeTrunk(0);
  RunToEnd(run, 0);
  EXPECT_FALSE(run.system.EndTrunk(0)) << "the down flow waits";
  ASSERT_NO_FATAL_FAILURE(adopt(second));
  EXPECT_EQ(run.system.RetiredPrograms(), 1u);
  run.system.InitOneTrunk(1);
  RunToEnd(run, 1);
  ASSERT_FALSE(Probes(run, 1).empty());
  for (const std::string& probe : Probes(run, 1)) EXPECT_EQ(probe, "probe(i1,i0,t'two')");
  bool ended = false;
  for (int i = 0; i < 10 && !ended; ++i) ended = run.system.ContinueEndTrunk(0);
  EXPECT_TRUE(ended);
  EXPECT_EQ(Probes(run, 0).back(), "probe(i0,i0,t'down one')") << "the down flow of its own program";
  EXPECT_EQ(run.system.RetiredPrograms(), 0u);
}

// The host compiles a reload in a system of its own and drops that system once the program
// is adopted. Every way a record names a global (an "out" argument, an argument, an
// assignment, an operand) must still reach the running system's global afterwards.
TEST(RuntimeTest, AdoptedProgramReachesItsGlobalsWhenTheCompilingSystemIsGone) {
  const std::string script = "dim caller, called, copy, sum\r\n" +
                             Voicemain("ok", {"ok = setout(out caller, \"13900139000\")",
                                              "ok = setout(out called, caller)", "copy = called",
                                              "sum = first(copy)"});
  ScriptRun run(Voicemain("n", {"n = 1"}), 1);
  auto apart = std::make_unique<CVSystem>(0, 1, false);
  ASSERT_TRUE(xvc::test::CompileText(*apart, "/t/globals.xvc", xvc::Utf8ToGbk(script)));
  ASSERT_EQ(apart->errorCount, 0);
  run.system.AdoptProgram(*apart);
  apart.reset();
  // Fill what the compiling system freed, so that a name left pointing there reads garbage.
  std::vector<std::string> filler(512, std::string(40, 'x'));
  run.system.InitOneTrunk(0);
  RunToEnd(run, 0);
  for (const char* name : {"caller", "called", "copy", "sum"}) {
    const CScriptVar* var = run.system.GetOneTrunkVar(0, name);
    ASSERT_NE(var, nullptr) << name;
    EXPECT_EQ(var->textValue, "13900139000") << name;
  }
}

// ---- faults that end a flow ----

// A flow that ends for a fault, not at its end, says so: one line with the trunk, the file,
// the line, the function and the reason, and only once however often the trunk is stepped.
TEST(RuntimeTest, AFlowEndedByAFaultSaysWhyOnce) {
  struct Row {
    const char* name;
    std::string script;
    std::string says;  // the reason, and where
  };
  const std::vector<Row> rows = {
      {"assignment_to_no_variable", Voicemain("n", {"n = 1", "nosuch = 2"}), "第3行 函数 voicemain: 变量 nosuch 不存在"},
      {"loop_limit_no_variable", Voicemain("i", {"for i = 0 to nosuch", "next"}), "变量 nosuch 不存在"},
      {"selector_no_variable", Voicemain("n", {"select case nosuch", "case 1", "n = 1", "end select"}),
       "变量 nosuch 不存在"},
      {"label_that_never_comes", Voicemain("n", {"goto nowhere"}), "标号 nowhere 不存在"},
  };
  xvc::ManualClock clock;
  xvc::SetSystemClock(&clock);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    g_faultLines.clear();
    ScriptRun run(row.script, 1);
    for (const auto& m : run.log.Errors()) ADD_FAILURE() << "compile: " << m;
    run.system.faultSink = &CollectFault;
    for (int i = 0; i < 20; ++i) {
      run.system.RunTrunk(0);
      clock.Advance(1000);  // a missing label is waited for ten seconds
    }
    ASSERT_EQ(g_faultLines.size(), 1u) << (g_faultLines.empty() ? "nothing said" : g_faultLines.back());
    EXPECT_EQ(g_faultLines[0].rfind("行0 流程出错结束: 文件 /t/run.xvc ", 0), 0u) << g_faultLines[0];
    EXPECT_NE(g_faultLines[0].find(row.says), std::string::npos) << g_faultLines[0];
    EXPECT_EQ(run.VoiceCell(0), nullptr) << "the flow ended";
    // The next call of the trunk says its own fault again.
    run.system.InitOneFreeTrunk(0);
    run.system.InitOneTrunk(0);
    for (int i = 0; i < 20; ++i) {
      run.system.RunTrunk(0);
      clock.Advance(1000);
    }
    EXPECT_EQ(g_faultLines.size(), 2u);
  }
  xvc::SetSystemClock(nullptr);
}

// A flow that reaches its end, or waits on a label for less than the limit, says nothing.
TEST(RuntimeTest, FlowsThatRunOnSayNothing) {
  xvc::ManualClock clock;
  xvc::SetSystemClock(&clock);
  g_faultLines.clear();
  ScriptRun ends(Voicemain("n", {"n = n + 1"}), 1);
  ends.system.faultSink = &CollectFault;
  RunToEnd(ends);
  ScriptRun waits(Voicemain("n", {"goto nowhere"}), 1);
  waits.system.faultSink = &CollectFault;
  for (int i = 0; i < 9; ++i) {
    waits.system.RunTrunk(0);
    clock.Advance(1000);
  }
  EXPECT_TRUE(g_faultLines.empty()) << g_faultLines[0];
  EXPECT_NE(waits.VoiceCell(0), nullptr) << "still waiting for its label";
  xvc::SetSystemClock(nullptr);
}
