/*
 * Exercises the profile reader and writer through their public functions, on real files under a
 * TempDir. The read test runs one table of lookups over the same text in several encodings and
 * line ends. The write table compares the whole resulting file byte for byte, so a change to a
 * neighbouring line fails just as a wrong value does. Further tests cover failed writes, file
 * modes, leftover temporary files and concurrent writers.
 */
#include "platform/profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/encoding.h"
#include "temp_dir.h"

namespace xvc {
namespace {

using test::TempDir;

// Going byte by byte is enough, since no byte of a multi-byte UTF-8 character equals '\n'. GBK
// forms are converted after this step.
std::string WithCrlf(const std::string& text) {
  std::string converted;
  for (char c : text) converted += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return converted;
}

// Two rules meet here: of two equal keys the first wins, yet 备用, which stands only in the second
// [启动文件], must still be found. The first 文件 lies before any section and must match no lookup.
const std::string kStartupIni =
    "; 启动配置\n"
    "文件=outside any section\n"
    "[启动文件]\n"
    "文件=main.vox\n"
    "  路径 \t=  \t语音/开始.vox  \n"
    "空=\n"
    "等式=a=b\n"
    "文件=second.vox\n"
    "\t[ 系统 ]  \n"
    ";端口=commented\n"
    "# 端口=commented\n"
    "端口=5060\n"
    "Port=upper\n"
    "[启动文件]\n"
    "备用=backup.vox\n";

struct FileForm {
  const char* label;
  std::string bytes;
};

struct Lookup {
  const char* section;
  const char* key;
  const char* expected;
};

TEST(Profile, ReadsValuesFromEveryFormOfFile) {
  const std::vector<FileForm> forms = {
      {"LF", kStartupIni},
      {"CRLF", WithCrlf(kStartupIni)},
      {"GBK", Utf8ToGbk(kStartupIni)},
      {"GBK CRLF", Utf8ToGbk(WithCrlf(kStartupIni))},
      {"byte-order mark", "\xEF\xBB\xBF" + kStartupIni},
  };
  // "(default)" occurs nowhere in the file, so a key that is present but empty (空 gives "") is
  // told apart from a missing one.
  const std::vector<Lookup> lookups = {
      {"启动文件", "文件", "main.vox"},
      {"启动文件", "路径", "语音/开始.vox"},
      {"启动文件", "空", ""},
      {"启动文件", "等式", "a=b"},
      {"启动文件", "备用", "backup.vox"},
      {"系统", "端口", "5060"},
      {"系统", "port", "(default)"},
      {"系统", "Port", "upper"},
      {"系统", "文件", "(default)"},
      {"启动文件", "端口", "(default)"},
      {"缺少", "文件", "(default)"},
  };
  TempDir dir;
  for (const FileForm& form : forms) {
    std::string path = dir.Write("CTI.ini", form.bytes);
    for (const Lookup& lookup : lookups) {
      SCOPED_TRACE(std::string(form.label) + " [" + lookup.section + "] " + lookup.key);
      EXPECT_EQ(ReadProfileString(path, lookup.section, lookup.key, "(default)"), lookup.expected);
    }
  }
}

TEST(Profile, MissingFileGivesTheDefault) {
  TempDir dir;
  EXPECT_EQ(ReadProfileString(dir.Path("none.ini"), "启动文件", "文件", "main.vox"), "main.vox");
  EXPECT_EQ(ReadProfileInt(dir.Path("none.ini"), "系统", "端口", 5060), 5060);
}

struct IntCase {
  const char* key;
  int expected;
};

TEST(Profile, ReadsIntegersLikeAtoi) {
  TempDir dir;
  std::string path = dir.Write("CTI.ini",
                               "[数值]\n正=42\n负=-7\n加=+5\n前导=  12abc\n文字=abc\n空=\n"
                               "大=99999999999\n小=-99999999999\n");
  // 空 is empty and gives the default 99, while 文字 has text but no digits and gives 0. 前导 loses its
  // spaces in parsing and stops at 'a', giving 12.
  const std::vector<IntCase> cases = {
      {"正", 42},       {"负", -7},         {"加", 5},         {"前导", 12},  {"文字", 0},
      {"空", 99},       {"缺少", 99},       {"大", INT_MAX},   {"小", INT_MIN},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(ReadProfileInt(path, "数值", c.key, 99), c.expected);
  }
}

struct WriteCase {
  const char* label;
  std::optional<std::string> before;  // nullopt: no file yet
  const char* section;
  const char* key;
  const char* value;
  std::string after;
};

TEST(Profile, WriteChangesOnlyTheOneKey) {
  // A new key goes after the section's last non-blank line, comments included: with "; 结束" at
  // index 2 and a blank line at 3, 路径 is inserted at 3 and the blank line still separates the
  // sections. The undecodable bytes survive because only the changed line is encoded anew.
  const std::vector<WriteCase> cases = {
      {"in place, keeping comments, spacing and CRLF",
       "; 配置\r\n[启动文件]\r\n文件 = old.vox\r\n# 说明\r\n[系统]\r\n端口=1\r\n",
       "启动文件", "文件", "new.vox",
       "; 配置\r\n[启动文件]\r\n文件 = new.vox\r\n# 说明\r\n[系统]\r\n端口=1\r\n"},
      {"first of two equal keys", "[系统]\n端口=1\n端口=2\n", "系统", "端口", "9",
       "[系统]\n端口=9\n端口=2\n"},
      {"empty value", "[系统]\n端口=\n", "系统", "端口", "7", "[系统]\n端口=7\n"},
      {"missing key after the section's last line",
       "[启动文件]\n文件=a.vox\n; 结束\n\n[系统]\n端口=1\n", "启动文件", "路径", "语音",
       "[启动文件]\n文件=a.vox\n; 结束\n路径=语音\n\n[系统]\n端口=1\n"},
      {"missing key takes the file's CRLF", "[系统]\r\n端口=1\r\n", "系统", "线路", "4",
       "[系统]\r\n端口=1\r\n线路=4\r\n"},
      {"missing key after a last line without line end", "[系统]\n端口=1", "系统", "线路", "4",
       "[系统]\n端口=1\n线路=4\n"},
      {"missing section at the end", "[系统]\n端口=1\n", "启动文件", "文件", "main.vox",
       "[系统]\n端口=1\n\n[启动文件]\n文件=main.vox\n"},
      {"missing file", std::nullopt, "启动文件", "文件", "main.vox", "[启动文件]\n文件=main.vox\n"},
      {"GBK file in place", Utf8ToGbk("[启动文件]\r\n文件=旧.vox\r\n"), "启动文件", "文件",
       "开始.vox", Utf8ToGbk("[启动文件]\r\n文件=开始.vox\r\n")},
      {"GBK file, new section", Utf8ToGbk("[系统]\n端口=1\n"), "启动文件", "文件", "开始",
       Utf8ToGbk("[系统]\n端口=1\n\n[启动文件]\n文件=开始\n")},
      {"GBK file, undecodable line kept", Utf8ToGbk("[系统]\n") + "bad=\xFF\x80\n" + Utf8ToGbk("端口=1\n"),
       "系统", "端口", "2", Utf8ToGbk("[系统]\n") + "bad=\xFF\x80\n" + Utf8ToGbk("端口=2\n")},
      {"byte-order mark kept", "\xEF\xBB\xBF[系统]\n端口=1\n", "系统", "端口", "2",
       "\xEF\xBB\xBF[系统]\n端口=2\n"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Made anew for each case, so the missing-file case does not find the CTI.ini of the case
    // before it.
    TempDir dir;
    if (c.before) dir.Write("CTI.ini", *c.before);
    ASSERT_TRUE(WriteProfileString(dir.Path("CTI.ini"), c.section, c.key, c.value));
    EXPECT_EQ(dir.Read("CTI.ini"), c.after);
    // The value comes back as UTF-8 even where the file holds it as GBK.
    EXPECT_EQ(ReadProfileString(dir.Path("CTI.ini"), c.section, c.key, "(default)"), c.value);
  }
}

TEST(Profile, WriteFailsWhenTheFolderCannotHoldTheFile) {
  TempDir dir;
  dir.Write("plain-file", "");
  // The two paths fail at different steps. A missing folder gives ENOENT, which counts as a
  // missing file, so only creating the temporary file fails; a plain file used as a folder gives
  // ENOTDIR and already stops the read.
  for (std::string path : {dir.Path("missing/CTI.ini"), dir.Path("plain-file/CTI.ini")}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(WriteProfileString(path, "系统", "端口", "1"));
  }
}

TEST(Profile, WriteReplacesTheFileKeepingItsPermissionsAndNoLeftovers) {
  TempDir dir;
  std::string path = dir.Write("CTI.ini", "[系统]\n端口=1\n");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  // One write replaces a value and the next adds a key; both put a new file in place of the old,
  // with the old mode copied to it.
  ASSERT_TRUE(WriteProfileString(path, "系统", "端口", "2"));
  ASSERT_TRUE(WriteProfileString(path, "系统", "线路", "4"));

  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
    names.push_back(entry.path().filename().string());
  // A leftover would show here as a second name beginning with "CTI.ini.tmp.".
  EXPECT_EQ(names, std::vector<std::string>{"CTI.ini"});
}

TEST(Profile, NewFileIsPrivateWhateverTheUmask) {
  TempDir dir;
  const mode_t saved = umask(0);
  const bool written = WriteProfileString(dir.Path("CTI.ini"), "SIP驱动", "内线1密码", "s3cret");
  // The umask belongs to the whole process, so it is restored before the assertion, which leaves
  // the test at once on failure.
  umask(saved);
  ASSERT_TRUE(written);
  struct stat info {};
  ASSERT_EQ(stat(dir.Path("CTI.ini").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST(Profile, WritesFromManyThreadsAreAllKept) {
  TempDir dir;
  std::string path = dir.Path("CTI.ini");
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // Each write reads and replaces the whole file, so two unserialized writers starting from the
    // same content would lose one of the keys. Keys don't overlap between threads: thread 2 writes
    // 20 to 29.
    writers.emplace_back([&path, t] {
      for (int k = 0; k < 10; ++k)
        WriteProfileString(path, "线路", std::to_string(t * 10 + k), std::to_string(k));
    });
  }
  for (std::thread& writer : writers) writer.join();
  for (int key = 0; key < 40; ++key) {
    SCOPED_TRACE(key);
    // Key 23 was written by thread 2 with k = 3, hence key % 10; -1 is never written, so it marks
    // a lost key.
    EXPECT_EQ(ReadProfileInt(path, "线路", std::to_string(key), -1), key % 10);
  }
}

}  // namespace
}  // namespace xvc
