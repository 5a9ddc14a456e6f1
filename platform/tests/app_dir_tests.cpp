#include "platform/app_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "scoped_env.h"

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

}  // namespace
}  // namespace xvc
