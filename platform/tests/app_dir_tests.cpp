/*
 * Checks how the folder and file lookups of the program choose between places: the executable's
 * folder, XVC_HOME, and a data directory under share/xvc. Existing folders are compared as file
 * system objects, while chosen paths are compared as text, trailing '/' included. The lookups that
 * take their folders as arguments run on temporary trees, so those cases need nothing installed.
 */
#include "platform/app_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "scoped_env.h"
#include "temp_dir.h"

namespace xvc {
namespace {

using test::ScopedEnv;

TEST(AppDir, ExecutableDirectoryIsTheFolderOfThisTestProgram) {
  std::string dir = ExecutableDirectory();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.back(), '/');
  EXPECT_TRUE(std::filesystem::equivalent(dir, XVC_BIN_DIR));
}

struct HomeCase {
  const char* label;
  const char* home;  // nullptr: unset
  std::string expected;
};

TEST(AppDir, ApplicationDirectoryFollowsXvcHome) {
  // The result ends in exactly one '/': it is added to "/opt/xvc" and not doubled for "/opt/xvc/".
  // An empty variable counts as unset.
  const std::vector<HomeCase> cases = {
      {"set", "/opt/xvc", "/opt/xvc/"},
      {"set with slash", "/opt/xvc/", "/opt/xvc/"},
      {"empty", "", ExecutableDirectory()},
      {"unset", nullptr, ExecutableDirectory()},
  };
  for (const HomeCase& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedEnv home("XVC_HOME", c.home);
    EXPECT_EQ(ApplicationDirectory(), c.expected);
  }
}

TEST(AppDir, ABuildTreeHasNoDataDirectory) {
  EXPECT_EQ(DataDirectory(), "");
  ScopedEnv home("XVC_HOME", nullptr);
  EXPECT_EQ(ApplicationDirectory(), ExecutableDirectory());
}

TEST(AppDir, AnInstalledTreeHasItsDataDirectoryBesideBin) {
  test::TempDir prefix;
  std::filesystem::create_directories(prefix.Dir() + "bin");
  // With bin alone the answer is empty; the same call gives a folder once share/xvc exists, so the
  // directory itself decides.
  EXPECT_EQ(DataDirectoryFor(prefix.Dir() + "bin/"), "");
  std::filesystem::create_directories(prefix.Dir() + "share/xvc");
  const std::string found = DataDirectoryFor(prefix.Dir() + "bin/");
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.back(), '/');
  EXPECT_TRUE(std::filesystem::equivalent(found, prefix.Dir() + "share/xvc"));
}

struct FileCase {
  const char* label;
  bool own;      // the application directory holds the file
  bool shipped;  // the data directory holds it
  bool dataDir;  // there is a data directory at all
  const char* expectedIn;
};

TEST(AppDir, ApplicationFilePrefersTheOwnCopyThenTheShippedOne) {
  const std::vector<FileCase> cases = {
      {"both", true, true, true, "own"},
      {"own only", true, false, true, "own"},
      {"shipped only", false, true, true, "shipped"},
      {"neither", false, false, true, "own"},
      {"no data directory", false, false, false, "own"},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir own, shipped;
    if (c.own) own.Write("SysVox/1.vox", "a");
    if (c.shipped) shipped.Write("SysVox/1.vox", "b");
    const std::string dataDir = c.dataDir ? shipped.Dir() : "";
    // With the file in neither place the own path is still expected, so a returned path does not
    // prove that the file exists.
    const std::string expected =
        (std::string(c.expectedIn) == "own" ? own.Dir() : shipped.Dir()) + "SysVox/1.vox";
    EXPECT_EQ(ApplicationFileIn("SysVox/1.vox", own.Dir(), dataDir), expected);
  }
}

}  // namespace
}  // namespace xvc
