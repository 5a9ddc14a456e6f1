// Binding the function modules by name, against small fixture modules that the tests build
// under the real file names and find through XVC_MODULE_PATH.
#include <gtest/gtest.h>

#include "compile_fixture.h"

namespace {

TEST(ModuleBindingTest, ListedNamesWithExportsAreBound) {
  CVSystem system(0, 1, false);
  ASSERT_NE(system.coreModule, nullptr);
  // The exact count, with the lookups below, shows that a listed name gets an entry only when its
  // export is found, so "ghost" leaves no empty entry behind.
  EXPECT_EQ(system.ivrFuncs.size(), 2u);
  EXPECT_TRUE(system.ivrFuncs.count("playvox"));
  EXPECT_TRUE(system.ivrFuncs.count("waittime"));
  EXPECT_FALSE(system.ivrFuncs.count("ghost")) << "listed but not exported";
  EXPECT_NE(system.coreInit, nullptr);
  EXPECT_NE(system.coreModeFunc, nullptr);
  EXPECT_NE(system.coreStartTrunk, nullptr);
  EXPECT_NE(system.coreEndTrunk, nullptr);
  EXPECT_NE(system.coreTrunkState, nullptr);
  // One entry point that is not exported leaves just its own pointer null; the others in the same
  // module stay bound.
  EXPECT_EQ(system.coreFreeTrunk, nullptr) << "not exported by this module";
  ASSERT_NE(system.normalModule, nullptr);
  EXPECT_EQ(system.normalFuncs.size(), 2u);
}

TEST(ModuleBindingTest, BoundFunctionsAreCallable) {
  CVSystem system(0, 1, false);
  CScriptVar trunk, flag, arg, result;
  trunk = 0;
  flag = 0;
  // The list holds addresses, so a module function can write to the caller's variables. That is
  // how flag goes from 0 to 1 below.
  CParamList params{{&trunk, &flag, &arg}};
  system.ivrFuncs.at("playvox")(&params, &result);
  EXPECT_EQ(result.intValue, 3);
  EXPECT_EQ(flag.intValue, 1);
  system.normalFuncs.at("midstr")(&params, &result);
  EXPECT_EQ(result.textValue, "mid");
}

TEST(ModuleBindingTest, NormalNamesFollowTheScriptFunctions) {
  CVSystem system(0, 1, false);
  // The source declares voicemain before abc, yet abc is expected first: script names come back
  // sorted, and the normal module's names follow them.
  xvc::test::CompileText(system, "m.xvc",
                         xvc::Utf8ToGbk("function voicemain()\r\nend function\r\n"
                                        "function abc()\r\nend function\r\n"));
  CStringArray names;
  system.GetNormalFuncName(names);
  EXPECT_EQ(names, (CStringArray{"abc", "voicemain", "lenstr", "midstr"}));
}

TEST(ModuleBindingTest, ModuleFunctionsAreNotRecursion) {
  // A script function named like a module function is never the one called.
  CVSystem system(0, 1, false);
  xvc::test::CompileLog log;
  // Attached before compiling, because the check reads the errors that this compile reports.
  log.Attach(system);
  xvc::test::CompileText(system, "m.xvc",
                         xvc::Utf8ToGbk("function playvox()\r\nplayvox()\r\nend function\r\n"));
  EXPECT_TRUE(log.Errors().empty());
}

}  // namespace
