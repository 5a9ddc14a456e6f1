// The script checker as a user runs it: a real process, real files, its output and status.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "platform/encoding.h"
#include "test_support.h"

namespace {

// The exit status and the merged output of one run; status is -1 when the process could not be
// started or did not exit normally.
struct ToolRun {
  int status;
  std::string output;
};

// Runs through the shell, which splits args into words, so a path with a space would become two
// arguments. Redirecting stderr puts the usage text and read failures into the same output.
ToolRun Xvcc(const std::string& args) {
  std::string command = std::string(XVC_BIN_DIR) + "/xvcc " + args + " 2>&1";
  ToolRun run{-1, {}};
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
  // Output is read to its end before this call, so the tool cannot block on a full pipe. pclose
  // returns a wait status, from which the exit code still has to be extracted.
  int raw = pclose(pipe);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// GoogleTest makes a new fixture for each test, so each one has its own directory.
class XvccTest : public ::testing::Test {
protected:
  xvc::test::TempDir dir;
  // Scripts are stored as GBK, while expected messages stay in UTF-8 because xvcc converts what it
  // prints.
  std::string Gbk(const std::string& name, const std::string& utf8) {
    return dir.Write(name, xvc::Utf8ToGbk(utf8));
  }
};

TEST_F(XvccTest, CleanScriptExitsZeroWithItsMessages) {
  std::string file = Gbk("ok.xvc", "function voicemain()\r\n  dim a\r\n  a = 1\r\nend function\r\n");
  ToolRun run = Xvcc(file);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(Has(run.output, "开始编译...")) << run.output;
  // The progress message gives 2 for the second body line, whereas the errors and warnings in the
  // tests below count body lines from 0.
  EXPECT_TRUE(Has(run.output, "正在编译文件:ok.xvc 函数voicemain 2行 a = 1")) << run.output;
  EXPECT_TRUE(Has(run.output, "编译完毕 Error:0个")) << run.output;
  EXPECT_TRUE(Has(run.output, "0 error(s)")) << run.output;
}

TEST_F(XvccTest, ErrorsAreCountedAndSetTheStatus) {
  std::string file = Gbk("bad.xvc", "function voicemain()\r\n  a = 1\r\n  b = 中文 + c\r\nend function\r\n");
  ToolRun run = Xvcc("--quiet " + file);
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_TRUE(Has(run.output, "函数voicemain在行1,表达式变量中文未定义")) << run.output;
  EXPECT_FALSE(Has(run.output, "正在编译文件")) << run.output;
  EXPECT_TRUE(Has(run.output, "2 error(s)")) << run.output;
}

TEST_F(XvccTest, WarningsArePrintedAndCountedAndFailOnlyWhenStrict) {
  std::string file = Gbk("warn.xvc", "function voicemain()\r\n  ghost = 1\r\n  select case sel\r\n  case 1\r\n"
                                     "  end select\r\nend function\r\n");
  ToolRun run = Xvcc("--quiet " + file);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(Has(run.output, "警告:函数voicemain在行0变量ghost未定义\n")) << run.output;
  EXPECT_TRUE(Has(run.output, "警告:函数voicemain在行1变量sel未定义\n")) << run.output;
  EXPECT_TRUE(Has(run.output, "0 error(s), 2 warning(s)")) << run.output;
  // The same file and the same counts, with only the status changing from 0 to 1.
  ToolRun strict = Xvcc("--strict --quiet " + file);
  EXPECT_EQ(strict.status, 1) << strict.output;
  EXPECT_TRUE(Has(strict.output, "0 error(s), 2 warning(s)")) << strict.output;
  std::string clean = Gbk("ok.xvc", "function voicemain()\r\n  dim a\r\n  a = 1\r\nend function\r\n");
  // With nothing to warn about, --strict leaves the status at 0.
  EXPECT_EQ(Xvcc("--strict " + clean).status, 0);
}

TEST_F(XvccTest, UnreadableFileOrBadArgumentsExitTwo) {
  EXPECT_EQ(Xvcc(dir.File("missing.xvc")).status, 2);
  EXPECT_EQ(Xvcc("").status, 2);
  // The unknown option is rejected while arguments are parsed, so x.xvc need not exist.
  EXPECT_EQ(Xvcc("--bogus x.xvc").status, 2);
}

TEST_F(XvccTest, ListShowsFilesFunctionsAndVariables) {
  std::string file = Gbk("Main.xvc",
                         "function voicemain()\r\n  dim key\r\nend function\r\n"
                         "function helper(p)\r\nend function\r\n");
  ToolRun run = Xvcc("--quiet --list " + file);
  EXPECT_EQ(run.status, 0) << run.output;
  // The file name comes back in lower case, helper precedes voicemain although it is declared
  // second, and each function's own name appears among its variables. The parameter p is not
  // listed.
  EXPECT_TRUE(Has(run.output, "文件 " + xvc::AsciiLower(file) + "\n  函数 helper\n    变量 helper\n"
                              "  函数 voicemain\n    变量 key\n    变量 voicemain\n"))
      << run.output;
}

}  // namespace
