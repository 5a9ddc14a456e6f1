/*
 * Checks that a lock on one name excludes a second holder, in this process and in a forked one,
 * and where the lock file is put. Expected refusals come at once, since the lock is tried without
 * blocking.
 */
#include "platform/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "scoped_env.h"
#include "temp_dir.h"

namespace xvc {
namespace {

using test::ScopedEnv;
using test::TempDir;

class InstanceLockTest : public ::testing::Test {
protected:
  TempDir m_runtime;
  // Declared after m_runtime, whose path it needs, and so destroyed before it.
  ScopedEnv m_env{"XDG_RUNTIME_DIR", m_runtime.Path().c_str()};
};

TEST_F(InstanceLockTest, SecondLockOfOneNameWaitsForTheFirstToEnd) {
  auto first = std::make_unique<SingleInstanceLock>("xvc-ivr");
  ASSERT_TRUE(first->Acquired());
  EXPECT_EQ(first->Path(), m_runtime.Path("xvc-ivr.lock"));
  EXPECT_FALSE(SingleInstanceLock("xvc-ivr").Acquired());
  first.reset();
  EXPECT_TRUE(SingleInstanceLock("xvc-ivr").Acquired());
}

TEST_F(InstanceLockTest, DifferentNamesDoNotMeet) {
  SingleInstanceLock ivr("xvc-ivr");
  SingleInstanceLock monitor("xvc-monitor");
  EXPECT_TRUE(ivr.Acquired());
  EXPECT_TRUE(monitor.Acquired());
}

TEST_F(InstanceLockTest, LockHeldHereKeepsAnotherProcessOut) {
  SingleInstanceLock held("xvc-ivr");
  ASSERT_TRUE(held.Acquired());
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child opens the file anew, so the lock inherited through fork does not help it. _exit ends
  // it without running the parent's destructors or exit handlers a second time.
  if (child == 0) _exit(SingleInstanceLock("xvc-ivr").Acquired() ? 1 : 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other process took the lock";
}

struct FolderCase {
  const char* label;
  const char* runtimeDir;  // nullptr: unset
};

TEST(InstanceLock, WithoutRuntimeFolderTheLockIsInTmp) {
  const std::vector<FolderCase> cases = {{"unset", nullptr}, {"empty", ""}};
  std::string name = "xvc-lock-test-" + std::to_string(getpid());
  for (const FolderCase& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedEnv env("XDG_RUNTIME_DIR", c.runtimeDir);
    SingleInstanceLock lock(name);
    EXPECT_TRUE(lock.Acquired());
    EXPECT_EQ(lock.Path(), "/tmp/" + name + ".lock");
    // The lock leaves its file behind, and /tmp is shared, so the test removes it.
    std::remove(lock.Path().c_str());
  }
}

}  // namespace
}  // namespace xvc
