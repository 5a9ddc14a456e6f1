// The source loader: line structure, comments, case folding, the leading block of #include
// and dim lines, function splitting with its messages, and labels.
#include <gtest/gtest.h>

#include "compile_fixture.h"
#include "script/compiler/loader.h"
#include "test_support.h"

using xvc::test::CompileLog;
using xvc::test::CompileText;
using xvc::test::Script;

namespace {

// The loader stores statements as GBK bytes, while the expected text in this file is written in
// UTF-8; the stored side is converted before the two are compared.
std::string Utf8(const std::string& gbk) { return xvc::GbkToUtf8(gbk); }

// Compiles one text in a fresh system, so functions, globals and the error count of one case can't
// leak into the next.
struct Loaded {
  explicit Loaded(const std::string& gbkText, int trunks = 1) : system(0, trunks, false) {
    // The log is attached before the compile, because the messages are sent while it runs.
    log.Attach(system);
    // The capital in the path is deliberate: ParametersDropTheOutMarker expects the function's
    // file name back as "/scripts/main.xvc".
    CompileText(system, "/scripts/Main.xvc", gbkText);
  }
  CVSystem system;
  CompileLog log;
};

// ---- whole-file cases: what the loader reports and which functions it registers ----

struct FileCase {
  // Becomes the last part of the test's name, so it must be unique in its table and hold just
  // letters, digits and underscores, as GoogleTest requires.
  const char* name;
  std::string text;  // GBK bytes
  // Messages in the order they are reported, without the framing lines of the compile. Their
  // number must also equal the system's errorCount.
  std::vector<std::string> errors;
  // In the order GetSourceFuncNames gives them, which is by name and not by place in the file: the
  // first case defines voicemain before abc and gets abc first.
  std::vector<std::string> functions;
  // GoogleTest prints a failing parameter through this, so a report shows the case's name instead
  // of its contents.
  friend void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }
};

class LoaderFileTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(LoaderFileTest, ReportsAndRegisters) {
  const FileCase& c = GetParam();
  Loaded loaded(c.text);
  EXPECT_EQ(loaded.log.Errors(), c.errors);
  // The count is kept by the system apart from the message sink, so the two are checked against
  // each other.
  EXPECT_EQ(loaded.system.errorCount, int(c.errors.size()));
  CStringArray names;
  loaded.system.GetSourceFuncNames(names);
  EXPECT_EQ(names, c.functions);
}

const FileCase kFileCases[] = {
    {"two_functions_registered_in_name_order",
     Script({"function voicemain()", "x = 1", "end function", "function abc(p)", "end function"}),
     {},
     {"abc", "voicemain"}},
    {"lf_only_file_is_one_line",
     xvc::Utf8ToGbk("function voicemain()\nx = 1\nend function\n"),
     {"函数缺少end function:0"},
     {}},
    {"header_on_last_line", Script({"function f()"}), {"函数缺少end function:0"}, {}},
    {"header_without_open_paren", Script({"function f", "end function"}), {"函数缺少(在行:0"}, {}},
    {"header_without_close_paren",
     Script({"function f(a", "end function"}),
     {"函数f缺少)在行:0"},
     {}},
    {"trailing_comma_in_params",
     Script({"function f(a,)", "end function"}),
     {"函数f参数出错在行:0"},
     {}},
    {"empty_middle_param",
     Script({"function f(a,,b)", "end function"}),
     {"函数f参数出错在行:0"},
     {}},
    {"eleven_params",
     Script({"function f(a1,a2,a3,a4,a5,a6,a7,a8,a9,a10,a11)", "end function"}),
     {"函数f参数过多出错在行:0"},
     {}},
    {"ten_params_are_fine",
     Script({"function f(a1,a2,a3,a4,a5,a6,a7,a8,a9,a10)", "end function"}),
     {},
     {"f"}},
    {"stray_paren_in_param",
     Script({"function f(a, (b, c)", "end function"}),
     {"函数f参数扩号多余在行:0"},
     {}},
    {"missing_end_runs_out_of_lines",
     Script({"function f()", "x = 1"}),
     {"函数f缺少end在行:2"},
     {}},
    {"new_header_before_end",
     Script({"function f()", "x = 1", "function g()", "end function"}),
     {"函数f缺少end在行:2"},
     {}},
    {"end_after_function_word",
     Script({"function f()", "myfunction = 1 + endx", "end function"}),
     {"函数f缺少end在行:1"},
     {}},
    {"exit_after_function_word",
     Script({"function f()", "myfunction = exit", "end function"}),
     {"函数f exit 出错在行:1"},
     {}},
    {"exit_function_is_a_body_line",
     Script({"function f()", "exit function", "end function"}),
     {},
     {"f"}},
    {"duplicate_name_stops_the_file",
     Script({"function f()", "end function", "function f()", "end function", "function g()",
             "end function"}),
     {"函数f加入失败可能函数同名:4"},
     {"f"}},
    {"stray_statement_hides_later_functions",
     Script({"function f()", "end function", "x = 1", "function g()", "end function"}),
     {},
     {"f"}},
    {"missing_quote_keeps_line_and_counts",
     Script({"function f()", "X = \"abc", "end function"}),
     {"在行:1缺少后引号  X = \"abc"},
     {"f"}},
    {"unquoted_include",
     Script({"#include common.xvc", "function f()", "end function"}),
     {"在0行#include语句缺少引号"},
     {"f"}},
    {"quoted_include_without_xvc_is_ignored",
     Script({"#include \"common.txt\"", "function f()", "end function"}),
     {},
     {"f"}},
    {"function_name_over_19_bytes",
     Script({"function abcdefghijklmnopqrst()", "end function"}),
     {"函数名abcdefghijklmnopqrst超过19字节在行:0"},
     {}},
    {"param_name_over_19_bytes",
     Script({"function f(abcdefghijklmnopqrst)", "end function"}),
     {"函数f参数abcdefghijklmnopqrst超过19字节在行:0"},
     {}},
    {"line_over_399_bytes_is_refused",
     Script({"function f()", "x = \"" + std::string(400, 'a') + "\"", "y = 1", "end function"}),
     {"在行:1语句超过399字节,该行被忽略"},
     {"f"}},
    {"empty_text", "", {}, {}},
};

// The lambda replaces GoogleTest's numeric suffixes with the case names, so one case can be picked
// by name in a filter.
INSTANTIATE_TEST_SUITE_P(Files, LoaderFileTest, ::testing::ValuesIn(kFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- lines, comments and case ----

struct LineCase {
  const char* name;
  std::string line;      // UTF-8, as written in the body of a function
  std::string stored;    // UTF-8 statement text after cleaning; empty means dropped
  friend void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }
};

class LoaderLineTest : public ::testing::TestWithParam<LineCase> {};

// Wraps the line in a function because statements are kept in the function that holds them; the
// header and the end line are not part of lineCount.
TEST_P(LoaderLineTest, CleansOneBodyLine) {
  const LineCase& c = GetParam();
  Loaded loaded(Script({"function f()", c.line, "end function"}));
  const CFunctionAct* f = loaded.system.FindSourceFunc("f");
  ASSERT_NE(f, nullptr);
  // A dropped line leaves the function registered with no lines at all, not with one empty line.
  if (c.stored.empty()) {
    EXPECT_EQ(f->lineCount, 0);
  } else {
    ASSERT_EQ(f->lineCount, 1);
    EXPECT_EQ(Utf8(std::string(f->lineText[0])), c.stored);
  }
}

// Just spaces are trimmed at the ends; a tab stays in the statement. An apostrophe inside a
// literal is text, and a quote behind a comment's apostrophe belongs to the comment, so it doesn't
// count as an unclosed literal. Folding leaves double-byte characters alone but goes on with the
// letters after them.
const LineCase kLineCases[] = {
    {"leading_and_trailing_spaces", "   x = 1   ", "x = 1"},
    {"tabs_are_not_blanks", "\tx = 1\t", "\tx = 1\t"},
    {"comment_after_statement", "x = 1   ' the rest", "x = 1"},
    {"whole_line_comment", "' nothing here", ""},
    {"apostrophe_inside_literal", "x = \"it's\"", "x = \"it's\""},
    {"comment_after_complete_literal", "x = \"a\" + \"b\"  'c\"", "x = \"a\" + \"b\""},
    {"upper_case_outside_literal_only", "MsgText = \"Hello World\" + Abc", "msgtext = \"Hello World\" + abc"},
    {"multibyte_outside_literal_unchanged", "X = 中文Ab", "x = 中文ab"},
};

INSTANTIATE_TEST_SUITE_P(Lines, LoaderLineTest, ::testing::ValuesIn(kLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The line scan reads eight bytes at a time until something needs a look; a capital, a
// quote, an apostrophe or a double-byte character at any place of a long line must be seen.
TEST(LoaderLexTest, EveryPlaceInALongLineIsScanned) {
  // 25 lower-case letters, with nothing in them that the scan would change. Being longer than
  // eight bytes, they make the scan go on past at least one whole block after the special byte.
  const std::string pad = "abcdefghijklmnopqrstuvwxy";
  // "x = " takes four bytes, so the special byte stands at offsets 4 to 24 of the line. That
  // covers each position in an eight-byte block at least twice.
  for (size_t at = 0; at <= 20; ++at) {
    SCOPED_TRACE(at);
    const std::string head = "x = " + pad.substr(0, at);
    struct Row {
      std::string line, stored;
    };
    // Input and expected result for one position. The last row ends in a capital Z: the 0x41
    // behind 0xB0 must stay, yet the Z must still be lowered, which shows that folding resumes
    // after a double-byte character.
    const Row rows[] = {
        {head + "Q" + pad, head + "q" + pad},
        {head + "'" + pad, at == 0 ? "x =" : head},  // trailing blanks go with the comment
        {head + "\"It's\"" + pad, head + "\"It's\"" + pad},
        {head + "\xB0\x41" + pad + "Z", head + "\xB0\x41" + pad + "z"},
    };
    for (const Row& row : rows) {
      // Built without Script, which converts from UTF-8: the pair 0xB0 0x41 is not valid UTF-8 and
      // would not come through as these two bytes.
      Loaded loaded("function f()\r\n" + row.line + "\r\nend function");  // GBK bytes as they are
      const CFunctionAct* f = loaded.system.FindSourceFunc("f");
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(f->lineCount, 1);
      EXPECT_EQ(f->lineText[0], row.stored);
    }
  }
}

// Folding byte by byte would turn 0x41 into 0x61 and so store a different character. The lead byte
// has to carry its trail byte past the case check.
TEST(LoaderLexTest, TrailByteThatLooksLikeACapitalIsKept) {
  // 0xB0 0x41 is one GBK character whose second byte is 'A'.
  const std::string text = "function f()\r\nx = \xB0\x41\r\nend function";
  Loaded loaded(text);
  const CFunctionAct* f = loaded.system.FindSourceFunc("f");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->lineText[0], "x = \xB0\x41");
}

// Source lines run from 0 to 7 here. Blank and comment lines are dropped, so the stored lines are
// the header (0), x = 1 (1), y = "z (2) and the end (3). The open quote is therefore reported at
// 2, while lineSource says 6 for the same statement. Code that maps statements back to the file
// must use lineSource, not the number in a message.
TEST(LoaderLexTest, SourceLinesCountEveryLineButMessagesCountStoredLines) {
  Loaded loaded(Script({"", "' header comment", "function f()", "", "x = 1", "   ", "y = \"z",
                        "end function"}));
  const CFunctionAct* f = loaded.system.FindSourceFunc("f");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->lineCount, 2);
  EXPECT_EQ(f->lineSource, (std::vector<int>{4, 6}));
  EXPECT_EQ(loaded.log.Errors(), (std::vector<std::string>{"在行:2缺少后引号  y = \"z"}));
}

TEST(LoaderLexTest, TextIsReadUpToTheFirstNulByte) {
  std::string text = Script({"function f()", "end function", "function g()", "end function"});
  // Overwrites the first letter of the second header, so the text ends right before g although the
  // string itself is longer.
  text[text.find("function g")] = '\0';
  Loaded loaded(text);
  CStringArray names;
  loaded.system.GetSourceFuncNames(names);
  EXPECT_EQ(names, (CStringArray{"f"}));
}

TEST(LoaderLexTest, MoreThan8000LinesAreRefusedOnce) {
  std::vector<std::string> lines = {"function f()"};
  for (int i = 0; i < 8100; ++i) lines.push_back("x = " + std::to_string(i));
  lines.push_back("end function");
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\r\n" : "") + lines[i];
  Loaded loaded(text);
  // The end line is beyond the limit, so the function has no end either.
  EXPECT_EQ(loaded.log.Errors(),
            (std::vector<std::string>{"文件超过8000行,第8000行起被忽略", "函数f缺少end在行:8000"}));
}

// ---- function headers, parameters and labels ----

TEST(LoaderFunctionTest, ParametersDropTheOutMarker) {
  // The header is folded before it is taken apart, so "Out" is recognised like "out". The marker
  // and the blanks around a name are removed, and the name alone is kept.
  Loaded loaded(Script({"Function Lookup(Out Result, code , out  n)", "end function"}));
  const CFunctionAct* f = loaded.system.FindSourceFunc("lookup");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->paramName, (std::vector<std::string>{"result", "code", "n"}));
  EXPECT_EQ(f->paramCount, 3);
  EXPECT_EQ(f->fileName, "/scripts/main.xvc");
}

TEST(LoaderFunctionTest, EmptyParenthesesGiveNoParameters) {
  // Words before "function" are accepted. A blank between the parentheses means no parameters,
  // whereas an empty place next to a comma is an error, as in the file cases.
  Loaded loaded(Script({"sub function f( )", "end function"}));
  const CFunctionAct* f = loaded.system.FindSourceFunc("f");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->paramCount, 0);
}

TEST(LoaderFunctionTest, LabelsSplitOffBeforeTheFirstColon) {
  // The name must touch its colon: "again : y = 2" has a blank there and stays whole, without a
  // label. No blank is needed after the colon, so "n:m = 3" splits. A colon inside a literal
  // splits nothing. A line with just a label is kept with empty text, so the label still has a
  // line to stand on and lineCount is 5.
  Loaded loaded(Script({"function f()", "start: x = 1", "again : y = 2", "done:",
                        "t = \"a:b\"", "n:m = 3", "end function"}));
  const CFunctionAct* f = loaded.system.FindSourceFunc("f");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->lineCount, 5);
  // nullopt means the line has no label, which is kept apart from an empty one.
  struct Row { std::optional<std::string> label; std::string text; };
  const Row expected[] = {{"start", "x = 1"},
                          {std::nullopt, "again : y = 2"},
                          {"done", ""},
                          {std::nullopt, "t = \"a:b\""},
                          {"n", "m = 3"}};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(f->lineLabel[i], expected[i].label);
    EXPECT_EQ(f->lineText[i], expected[i].text);
  }
}

// ---- the leading block: globals and includes ----

TEST(LoaderGlobalsTest, DimBeforeFunctionsDeclaresLowerCaseGlobalsForEveryTrunk) {
  // The trailing comma after Count and the double blank after dim are accepted without a message,
  // unlike a trailing comma in a parameter list. Three trunks are made, so that the loop sees more
  // than the first one.
  Loaded loaded(Script({"DIM Caller, Count ,", "dim  total", "function f()", "end function"}), 3);
  for (int t = 0; t < 3; ++t) {
    CVarList* globals = loaded.system.GlobalList(t);
    ASSERT_NE(globals, nullptr);
    for (const char* name : {"caller", "count", "total"}) {
      CScriptVar* v = globals->Find(name);
      ASSERT_NE(v, nullptr) << name << " trunk " << t;
      EXPECT_EQ(v->type, kVarInt);
      EXPECT_EQ(v->intValue, 0);
    }
  }
  // Each trunk must hold a variable of its own; with a shared one, a script on one trunk would
  // change the value seen on another.
  EXPECT_NE(loaded.system.GlobalList(0)->Find("caller"), loaded.system.GlobalList(1)->Find("caller"));
  EXPECT_TRUE(loaded.log.Errors().empty());
}

TEST(LoaderGlobalsTest, RedeclaredGlobalKeepsItsValueAcrossCompiles) {
  CVSystem system(0, 1, false);
  // One system for both compiles, unlike Loaded, since the test is about what survives in it.
  CompileText(system, "a.xvc", Script({"dim n", "function f()", "end function"}));
  *system.GlobalList(0)->Find("n") = 42;
  // n exists already, so this dim must leave it at 42 instead of making a new zero; m is new and
  // is added beside it.
  CompileText(system, "a.xvc", Script({"dim n, m", "function g()", "end function"}));
  EXPECT_EQ(system.GlobalList(0)->Find("n")->intValue, 42);
  EXPECT_NE(system.GlobalList(0)->Find("m"), nullptr);
}

TEST(LoaderGlobalsTest, DimAfterAnotherLineIsNotAGlobal) {
  Loaded loaded(Script({"x = 1", "dim late", "function f()", "end function"}));
  EXPECT_EQ(loaded.system.GlobalList(0)->Find("late"), nullptr);
  CStringArray names;
  loaded.system.GetSourceFuncNames(names);
  EXPECT_TRUE(names.empty());  // the stray first line ends the file's functions
}

class LoaderIncludeTest : public ::testing::Test {
protected:
  // The order of these members matters: env takes its value from home, so home must be built
  // first, and it is destroyed after env.
  xvc::test::TempDir home;
  xvc::test::ScopedEnv env{"XVC_HOME", home.Dir().c_str()};
  CVSystem system{0, 1, false};
  CompileLog log;
  void SetUp() override { log.Attach(system); }
};

TEST_F(LoaderIncludeTest, QuotedXvcNameLoadsFromTheApplicationDirectory) {
  // Main.xvc lies in another directory than the library, so the include is found only if it is
  // looked up under XVC_HOME and not beside the including file. The backslash in the script must
  // also match a slash on disk.
  home.Write("Lib/Common.xvc", Script({"dim shared", "function helper()", "end function"}));
  std::string main = home.Write("elsewhere/main.xvc",
                                Script({"#include \"Lib\\Common.xvc\"", "function voicemain()",
                                        "end function"}));
  ASSERT_TRUE(system.LoadFile(main.c_str(), true));
  // The message is streamed only when the expectation fails, that is, when there is at least one
  // entry, so the index is valid.
  EXPECT_TRUE(log.Errors().empty()) << log.Errors()[0];
  CStringArray names, files;
  system.GetSourceFuncNames(names);
  EXPECT_EQ(names, (CStringArray{"helper", "voicemain"}));
  system.GetNowScript(files);
  ASSERT_EQ(files.size(), 2u);
  // The including file is listed before the one it includes, and both paths are in lower case. The
  // file itself was written with capitals, so opening it needs the path as spelled.
  EXPECT_EQ(files[0], xvc::AsciiLower(main));
  EXPECT_EQ(files[1], xvc::AsciiLower(home.Dir() + "Lib/Common.xvc"));
  EXPECT_NE(system.GlobalList(0)->Find("shared"), nullptr);
  EXPECT_EQ(system.FindSourceFunc("helper")->fileName, files[1]);
}

TEST_F(LoaderIncludeTest, ChineseIncludeNameIsConvertedToUtf8) {
  // The name on disk is UTF-8, but the script is written as GBK, so the include name has to be
  // converted before the file is opened.
  home.Write("公共.xvc", Script({"function helper()", "end function"}));
  std::string main = home.Write("main.xvc", Script({"#include \"公共.xvc\"", "function f()",
                                                    "end function"}));
  ASSERT_TRUE(system.LoadFile(main.c_str(), true));
  EXPECT_NE(system.FindSourceFunc("helper"), nullptr);
  EXPECT_TRUE(log.Errors().empty());
}

TEST_F(LoaderIncludeTest, CyclesAreRefused) {
  home.Write("a.xvc", Script({"#include \"b.xvc\"", "function fa()", "end function"}));
  home.Write("b.xvc", Script({"#include \"a.xvc\"", "#include \"b.xvc\"", "function fb()",
                              "end function"}));
  ASSERT_TRUE(system.LoadFile(home.File("a.xvc").c_str(), true));
  EXPECT_EQ(log.Errors(),
            (std::vector<std::string>{"在0行#include文件" + home.File("a.xvc") + "正在编译中,循环包含被拒绝",
                                      "在1行#include文件" + home.File("b.xvc") + "正在编译中,循环包含被拒绝"}));
  CStringArray names;
  system.GetSourceFuncNames(names);
  EXPECT_EQ(names, (CStringArray{"fa", "fb"}));
}

// Two files that include one library: the library is loaded once, by the first include met;
// the second (also when it reaches the same file by another path) is skipped without a
// message.
TEST_F(LoaderIncludeTest, DiamondIncludeLoadsTheSharedFileOnce) {
  home.Write("c.xvc", Script({"dim shared", "function fc()", "end function"}));
  home.Write("sub/d.xvc", Script({"function fd()", "end function"}));
  home.Write("a.xvc", Script({"#include \"c.xvc\"", "function fa()", "end function"}));
  // The first include names the same file as a.xvc's, by a detour through sub, so comparing the
  // paths as written would miss it. Loading it again would define fc twice and report a same-name
  // error.
  home.Write("b.xvc", Script({"#include \"sub\\..\\c.xvc\"", "#include \"sub\\d.xvc\"", "function fb()",
                              "end function"}));
  std::string main = home.Write("main.xvc", Script({"#include \"a.xvc\"", "#include \"b.xvc\"", "function voicemain()",
                                                    "fa()", "fb()", "fc()", "end function"}));
  ASSERT_TRUE(system.LoadFile(main.c_str(), true));
  EXPECT_EQ(log.Errors(), std::vector<std::string>{});
  EXPECT_EQ(system.errorCount, 0);
  CStringArray names, files;
  system.GetIVRFuncName(names);
  EXPECT_EQ(names, (CStringArray{"fa", "fb", "fc", "fd", "voicemain"}));
  system.GetNowScript(files);
  auto lower = [this](const char* name) { return xvc::AsciiLower(home.File(name)); };
  // Files are listed as they are entered: a.xvc brings in c.xvc before b.xvc is reached.
  EXPECT_EQ(files, (CStringArray{lower("main.xvc"), lower("a.xvc"), lower("c.xvc"), lower("b.xvc"), lower("sub/d.xvc")}));
  // A new compile starts with nothing loaded.
  log.Clear();
  // If the record of loaded files outlived the compile, the second run would skip them.
  ASSERT_TRUE(system.LoadFile(main.c_str(), true));
  EXPECT_EQ(log.Errors(), std::vector<std::string>{});
  // names still holds the five entries from above, so a size of 5 also shows that the call refills
  // the list rather than adding to it.
  system.GetIVRFuncName(names);
  EXPECT_EQ(names.size(), 5u);
}

TEST_F(LoaderIncludeTest, MissingIncludeIsReported) {
  std::string main = home.Write("main.xvc", Script({"#include \"gone.xvc\"", "function f()",
                                                    "end function"}));
  // A missing include is an error inside the compile, so LoadFile still returns true. It returns
  // false when the main file can't be read.
  ASSERT_TRUE(system.LoadFile(main.c_str(), true));
  EXPECT_EQ(log.Errors(),
            (std::vector<std::string>{"在0行#include文件" + home.File("gone.xvc") + "无法打开"}));
  EXPECT_EQ(system.errorCount, 1);
}

// ---- the compile driver around the loader ----

TEST(LoaderDriverTest, MainCompileIsFramedAndResetsTheErrorCount) {
  CVSystem system(0, 1, false);
  CompileLog log;
  log.Attach(system);
  // A header on the last line gives exactly one error, which the next compile must not carry over:
  // without the reset, errorCount would still be 1 after the correct text.
  CompileText(system, "x.xvc", Script({"function f("}));
  EXPECT_EQ(system.errorCount, 1);
  log.Clear();
  CompileText(system, "x.xvc", Script({"function f()", "end function"}));
  EXPECT_EQ(log.All(), (std::vector<std::string>{"开始编译...", "编译完毕 Error:0个"}));
  EXPECT_EQ(system.errorCount, 0);
}

TEST(LoaderDriverTest, UnreadableFileYieldsFalseWithoutAMessage) {
  CVSystem system(0, 1, false);
  CompileLog log;
  log.Attach(system);
  // The file is read before the compile is announced, so not even the opening message is sent.
  EXPECT_FALSE(system.LoadFile("/nonexistent/dir/none.xvc", true));
  EXPECT_TRUE(log.All().empty());
}

TEST(LoaderDriverTest, OverlongPathIsRefused) {
  CVSystem system(0, 1, false);
  CompileLog log;
  log.Attach(system);
  // 305 bytes in all. The refusal counts as one error, and the file must not show up in the script
  // list.
  std::string path = "/" + std::string(300, 'p') + ".xvc";
  CompileText(system, path, Script({"function f()", "end function"}));
  EXPECT_EQ(system.errorCount, 1);
  CStringArray files;
  system.GetNowScript(files);
  EXPECT_TRUE(files.empty());
}

TEST(LoaderDriverTest, NoSinkMeansMessagesAreDropped) {
  CVSystem system(0, 1, false);
  CompileText(system, "x.xvc", Script({"function f("}));
  EXPECT_EQ(system.errorCount, 1);
  // A callback without a context counts as no sink: the message is dropped, and calling the lambda
  // would fail the test.
  system.msgCallback = [](void*, int, int, const char*) { FAIL() << "context is not set"; };
  CompileText(system, "x.xvc", Script({"function f("}));
}

TEST(LoaderDriverTest, OwnerlessLoaderOnlyParses) {
  // Without an owner there is no system to take globals, functions or messages, so the include,
  // the dim and the broken header must all pass without using one.
  CLarkspurt loader(nullptr, "x.xvc");
  std::string text = Script({"#include \"a.xvc\"", "dim g", "function f(", "x"});
  EXPECT_TRUE(loader.LoadScript(text.c_str(), int(text.size())));
  EXPECT_EQ(loader.StoredCount(), 4);
  EXPECT_EQ(loader.LoadInclude(), 2);
  EXPECT_FALSE(loader.LoadScript("", 0));
}

}  // namespace
