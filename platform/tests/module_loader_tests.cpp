/*
 * Loads a probe library by way of the module path, the copy already in the process and the
 * executable's folder, and checks what failed loads and lookups give back. Modules are not
 * unloaded, so within one process a test may meet the probe that an earlier one loaded.
 */
#include "platform/module_loader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/app_dir.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace xvc {
namespace {

using test::ScopedEnv;
using test::TempDir;

using AnswerFn = int (*)();

int CallProbe(ModuleHandle module) {
  auto answer = reinterpret_cast<AnswerFn>(FindExport(module, "PlatformProbeAnswer"));
  return answer != nullptr ? answer() : -1;
}

struct FileNameCase {
  const char* name;
  const char* file;
};

TEST(ModuleLoader, ModuleNamesBecomeSharedLibraryFileNames) {
  // "library.dll" keeps its own "lib" and gains another: only the ending ".so" marks a finished
  // file name.
  const std::vector<FileNameCase> cases = {
      {"Halyard", "libHalyard.so"},
      {"Halyard.dll", "libHalyard.so"},
      {"Halyard.DLL", "libHalyard.so"},
      {"libHalyard.so", "libHalyard.so"},
      {"library.dll", "liblibrary.so"},
  };
  for (const FileNameCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ModuleFileName(c.name), c.file);
  }
}

TEST(ModuleLoader, LoadsFromModulePathSkippingEmptyAndMissingFolders) {
  // The doubled ':' at the front gives two empty entries, which are dropped; the missing folder
  // has no file to find, so the search goes on to the probe's folder.
  ScopedEnv path("XVC_MODULE_PATH", "::/nonexistent/xvc:" XVC_TEST_MODULE_DIR ":");
  std::string error;
  ModuleHandle module = LoadModule("PlatformProbe", &error);
  ASSERT_NE(module, nullptr) << error;
  EXPECT_EQ(CallProbe(module), 42);
}

TEST(ModuleLoader, ModuleAlreadyLoadedIsReused) {
  ModuleHandle first;
  {
    ScopedEnv path("XVC_MODULE_PATH", XVC_TEST_MODULE_DIR);
    first = LoadModule("PlatformProbe.dll");
    ASSERT_NE(first, nullptr);
  }
  // The module path no longer leads to it: only the loaded copy can be found.
  ScopedEnv path("XVC_MODULE_PATH", nullptr);
  EXPECT_EQ(LoadModule("libPlatformProbe.so"), first);
}

TEST(ModuleLoader, MissingExportIsNull) {
  ScopedEnv path("XVC_MODULE_PATH", XVC_TEST_MODULE_DIR);
  ModuleHandle module = LoadModule("PlatformProbe");
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(FindExport(module, "NoSuchExport"), nullptr);
  EXPECT_EQ(FindExport(nullptr, "PlatformProbeAnswer"), nullptr);
}

TEST(ModuleLoader, MissingModuleIsNullWithTheReason) {
  ScopedEnv path("XVC_MODULE_PATH", XVC_TEST_MODULE_DIR);
  std::string error;
  EXPECT_EQ(LoadModule("NoSuchXvcModule", &error), nullptr);
  // No searched folder holds the file, so the message is the one dlopen leaves after the last try
  // by bare name.
  EXPECT_NE(error.find("libNoSuchXvcModule.so"), std::string::npos) << error;
}

TEST(ModuleLoader, BrokenFileOnTheModulePathIsReported) {
  TempDir dir;
  dir.Write("libBrokenProbe.so", "not a shared library");
  ScopedEnv path("XVC_MODULE_PATH", dir.Path().c_str());
  std::string error;
  EXPECT_EQ(LoadModule("BrokenProbe", &error), nullptr);
  // The full path in the message shows that the file found there was tried and the search stopped
  // at it.
  EXPECT_NE(error.find(dir.Path("libBrokenProbe.so")), std::string::npos) << error;
}

// A copy of the probe placed beside the test program for the length of one test.
class ModuleBesideExecutable {
public:
  // The process id keeps test runs side by side from sharing a file, and the new name keeps
  // LoadModule from answering with a probe already loaded.
  ModuleBesideExecutable()
      : m_name("PlatformProbeBeside" + std::to_string(getpid())),
        m_file(ExecutableDirectory() + "lib" + m_name + ".so") {
    std::filesystem::copy_file(XVC_TEST_MODULE_DIR "/libPlatformProbe.so", m_file);
  }
  // A loaded module stays mapped after its file is removed.
  ~ModuleBesideExecutable() { std::filesystem::remove(m_file); }
  const std::string& Name() const { return m_name; }

private:
  // Must come before m_file, whose initializer reads it.
  std::string m_name;
  std::string m_file;
};

TEST(ModuleLoader, LoadsFromBesideTheExecutable) {
  ModuleBesideExecutable beside;
  ScopedEnv path("XVC_MODULE_PATH", nullptr);
  std::string error;
  ModuleHandle module = LoadModule(beside.Name(), &error);
  ASSERT_NE(module, nullptr) << error;
  EXPECT_EQ(CallProbe(module), 42);
}

}  // namespace
}  // namespace xvc
