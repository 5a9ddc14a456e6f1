/*
 * Table tests for turning GBK script paths into UTF-8 file-system paths and for taking the file
 * name off a path.
 */
#include "platform/script_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace xvc {
namespace {

struct ScriptPathCase {
  std::string gbkPath;
  std::string expected;
};

TEST(ScriptPath, ConvertsScriptPathsToFileSystemPaths) {
  // Relative paths go under the root, while a leading slash of either kind keeps a path absolute.
  // An empty path gives the root itself.
  const std::vector<ScriptPathCase> cases = {
      {"\xD3\xEF\xD2\xF4\\\xBF\xAA\xCA\xBC.vox", "/srv/xvc/语音/开始.vox"},
      {"SysVox/a.vox", "/srv/xvc/SysVox/a.vox"},
      {"/var/lib/xvc/\xCE\xC4\xBC\xFE.wav", "/var/lib/xvc/文件.wav"},
      {"\\var\\lib\\a.wav", "/var/lib/a.wav"},
      {"", "/srv/xvc/"},
  };
  for (const ScriptPathCase& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(ScriptPathToFs(c.gbkPath, "/srv/xvc/"), c.expected);
  }
}

struct FileNameCase {
  const char* path;
  const char* name;
};

// Whichever separator comes last counts, so "a/b\c.vox" gives "c.vox"; a trailing one leaves an
// empty name.
TEST(ScriptPath, FileNameIsTheTextAfterTheLastSeparator) {
  const std::vector<FileNameCase> cases = {
      {"/srv/xvc/语音/开始.vox", "开始.vox"}, {"语音\\开始.vox", "开始.vox"},
      {"a/b\\c.vox", "c.vox"},             {"c.vox", "c.vox"},
      {"SysVox/", ""},
  };
  for (const FileNameCase& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(PathFileName(c.path), c.name);
  }
}

}  // namespace
}  // namespace xvc
