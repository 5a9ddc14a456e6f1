// The block scanners over small bodies of lines, as the loader leaves them (trimmed, lower
// case, labels removed): each row is a body, one scan and the line it must find.
#include <gtest/gtest.h>

#include <functional>
#include <string_view>
#include <vector>

#include "script/compiler/blocks.h"

namespace {

using namespace xvc::blocks;

// Runs the block scanners on short script bodies and compares the line numbers they return.
// BlockScanTest takes one ScanCase at a time from kScanCases, calls its scan on its lines and
// expects a single number, so most new cases need only a new row. The scanner for the parts of an
// if returns two numbers and therefore has its own table and loop at the end. The bodies are views
// of string literals, which live as long as the program, so rows can be copied freely.
struct ScanCase {
  const char* name;
  std::vector<std::string_view> lines;
  // The lambda supplies the start line and any further arguments, which lets scanners with
  // different signatures share one table. The case scanners, for example, also take the line of
  // the "end select", 8 for the outer select of kNestedSelect.
  std::function<int(Lines)> scan;
  // A zero-based index into lines. The value -1 means that no such line exists, or that control
  // leaves the function.
  int expected;
  // GoogleTest finds this by argument-dependent lookup and shows the row's name in its output;
  // otherwise it would fall back to a dump of the object's bytes.
  friend void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }
};

class BlockScanTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(BlockScanTest, FindsTheLine) {
  const ScanCase& c = GetParam();
  EXPECT_EQ(c.scan(c.lines), c.expected);
}

// A select whose first branch holds a select of its own.
const std::vector<std::string_view> kNestedSelect = {
    "select case a", "case 1", "select case b", "case 2", "x = 1", "end select",
    "case 3",        "y = 1",  "end select",    "z = 1",
};

const ScanCase kScanCases[] = {
    // ---- the continuation finder ----
    {"plain_line_is_itself", {"x = 1", "y = 2"}, [](Lines l) { return FindEnd(l, 0); }, 0},
    {"declaration_makes_no_record", {"x = 1", "dim y", "dim z", "y = 2"}, [](Lines l) { return FindEnd(l, 1); }, 3},
    {"end_if_goes_on_below", {"if x = 1 then", "y = 1", "end if", "z = 1"}, [](Lines l) { return FindEnd(l, 2); }, 3},
    {"closing_lines_at_the_end_leave_the_function",
     {"if x = 1 then", "if y = 1 then", "z = 1", "end if", "end if"},
     [](Lines l) { return FindEnd(l, 3); }, -1},
    {"else_goes_past_end_if", {"if x = 1 then", "y = 1", "else", "y = 2", "end if", "z = 3"},
     [](Lines l) { return FindEnd(l, 2); }, 5},
    {"else_skips_a_nested_if",
     {"if a = 1 then", "b = 1", "else", "if c = 1 then", "d = 1", "end if", "end if", "e = 1"},
     [](Lines l) { return FindEnd(l, 2); }, 7},
    {"else_without_end_if_leaves", {"if a = 1 then", "b = 1", "else", "c = 1"}, [](Lines l) { return FindEnd(l, 2); }, -1},
    {"loop_leads_back_to_its_do", {"x = 0", "do until k >= 3", "k = k + 1", "loop", "z = 1"},
     [](Lines l) { return FindEnd(l, 3); }, 1},
    {"outer_loop_leads_past_an_inner_do",
     {"do until a = 1", "do until b = 1", "b = 1", "loop", "a = 1", "loop"},
     [](Lines l) { return FindEnd(l, 5); }, 0},
    {"loop_with_more_words_leads_nowhere_back", {"do until a = 1", "loop x"}, [](Lines l) { return FindEnd(l, 1); }, -1},
    {"case_line_goes_past_its_select",
     {"select case x", "case 1", "if x = 1 then", "y = 1", "end if", "case 2", "y = 2", "end select", "z = 1"},
     [](Lines l) { return FindEnd(l, 5); }, 8},
    // The inner select is the last statement of its branch: both branches are finished.
    {"case_line_of_an_inner_select_goes_past_both_selects", kNestedSelect,
     [](Lines l) { return FindEnd(l, 3); }, 9},
    {"wend_makes_no_record", {"wend", "x = 1"}, [](Lines l) { return FindEnd(l, 0); }, 1},
    {"past_the_last_line_leaves", {"x = 1"}, [](Lines l) { return FindEnd(l, 1); }, -1},

    // ---- for ----
    {"next_of_the_outer_for", {"for i = 1 to 3", "for j = 1 to 2", "x = 1", "next", "next"},
     [](Lines l) { return FindForEnd(l, 0); }, 4},
    {"format_opens_no_loop", {"for i = 1 to 2", "format = 1", "next"}, [](Lines l) { return FindForEnd(l, 0); }, 2},
    {"for_without_next", {"for i = 1 to 2", "x = 1"}, [](Lines l) { return FindForEnd(l, 0); }, -1},
    {"loop_exit_line_skips_do_lines_without_until",
     {"for i = 1 to 2", "next", "do while x", "do until y = 1", "z = 1"},
     [](Lines l) { return LoopExitLine(l, 1); }, 3},

    // ---- do until ----
    {"loop_of_the_outer_do", {"do until a = 1", "do until b = 1", "loop", "loop", "x = 1"},
     [](Lines l) { return FindDoWhileRealEnd(l, 0); }, 3},
    {"do_without_loop", {"do until a = 1", "x = 1"}, [](Lines l) { return FindDoWhileRealEnd(l, 0); }, -1},
    {"last_body_line_steps_over_loop_lines", {"do until a = 1", "x = 1", "loop", "loop"},
     [](Lines l) { return FindDoWhileShaoEnd(l, 0, 3); }, 1},

    // ---- exit for, exit do ----
    {"exit_for_after_an_inner_loop_leaves_the_outer",
     {"for i = 1 to 3", "for j = 1 to 2", "next", "if i = 2 then", "exit for", "end if", "next", "x = 1"},
     [](Lines l) { return FindLoopExit(l, 4, true); }, 7},
    {"exit_for_inside_an_inner_loop_leaves_the_inner",
     {"for i = 1 to 3", "for j = 1 to 2", "exit for", "next", "y = 1", "next"},
     [](Lines l) { return FindLoopExit(l, 2, true); }, 4},
    {"exit_do_passes_a_for_around_it",
     {"do until a = 1", "for i = 1 to 2", "exit do", "next", "loop", "x = 1"},
     [](Lines l) { return FindLoopExit(l, 2, false); }, 5},
    {"exit_for_outside_any_loop_leaves_the_function", {"for i = 1 to 2", "next", "exit for"},
     [](Lines l) { return FindLoopExit(l, 2, true); }, -1},
    {"exit_for_of_a_loop_that_ends_the_function", {"for i = 1 to 2", "exit for", "next"},
     [](Lines l) { return FindLoopExit(l, 1, true); }, -1},

    // ---- select case ----
    {"end_select_of_the_outer_select", kNestedSelect, [](Lines l) { return FindSelectCaseRealEnd(l, 0); }, 8},
    {"end_select_of_the_inner_select", kNestedSelect, [](Lines l) { return FindSelectCaseRealEnd(l, 2); }, 5},
    {"next_case_skips_the_inner_cases", kNestedSelect, [](Lines l) { return FindOneCaseNextShao(l, 1, 8); }, 6},
    {"last_case_has_no_next", kNestedSelect, [](Lines l) { return FindOneCaseNextShao(l, 6, 8); }, -1},
    {"branch_ends_before_the_next_case", kNestedSelect, [](Lines l) { return FindOneCaseShaoEnd(l, 1, 8); }, 5},
    {"last_branch_ends_before_end_select", kNestedSelect, [](Lines l) { return FindOneCaseShaoEnd(l, 6, 8); }, 7},
    {"failed_case_tries_the_next_case", kNestedSelect,
     [](Lines l) { return FindThisCaseOverNextRunHang(l, 1, 8); }, 6},
    {"failed_last_case_goes_past_the_select", kNestedSelect,
     [](Lines l) { return FindThisCaseOverNextRunHang(l, 6, 8); }, 9},
    {"after_the_select_past_closing_lines", {"select case a", "case 1", "end select", "end if", "x = 1"},
     [](Lines l) { return FindSelectCaseNextShao(l, 2); }, 4},
    {"compiling_goes_on_past_closing_lines",
     {"select case a", "case 1", "end select", "end if", "loop", "wend", "x = 1"},
     [](Lines l) { return FindSelectCaseFenXiEnd(l, 2); }, 6},
    {"select_without_end", {"select case a", "case 1", "x = 1"}, [](Lines l) { return FindSelectCaseRealEnd(l, 0); }, -1},
};

// The row's name becomes the last part of the test name, as in
// Scanners/BlockScanTest.FindsTheLine/for_without_next. Row names must therefore be unique and
// consist of letters, digits and underscores, or GoogleTest stops while registering the tests.
INSTANTIATE_TEST_SUITE_P(Scanners, BlockScanTest, ::testing::ValuesIn(kScanCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BlockScanTest, IfPartsAreThoseOfTheBlockItself) {
  struct Row {
    const char* name;
    std::vector<std::string_view> lines;
    int elseLine, endIf;
  };
  const Row rows[] = {
      {"then_only", {"if a = 1 then", "x = 1", "end if", "y = 1"}, -1, 2},
      {"nested_else_belongs_to_the_inner_if",
       {"if a = 1 then", "if b = 1 then", "x = 1", "else", "x = 2", "end if", "else", "x = 3", "end if"}, 6, 8},
      {"first_else_counts", {"if a = 1 then", "else", "x = 1", "else", "end if"}, 1, 4},
      {"unclosed", {"if a = 1 then", "x = 1", "else", "x = 2"}, 2, -1},
  };
  for (const Row& row : rows) {
    // All rows share one test, so the trace is what names the failing row. The EXPECT checks do
    // not stop the loop, and later rows still run after a failure.
    SCOPED_TRACE(row.name);
    const IfParts parts = FindIfParts(row.lines, 0);
    EXPECT_EQ(parts.elseLine, row.elseLine);
    EXPECT_EQ(parts.endIf, row.endIf);
  }
}

}  // namespace
