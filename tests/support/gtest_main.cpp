// The main of every GoogleTest program. As GoogleTest's own, except that a run that selects no
// test fails: a filter that matches nothing (a renamed case, a typing error in `ctest -R` or
// `--gtest_filter`) must not pass as if every test it meant had passed.
#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  if (GTEST_FLAG_GET(list_tests)) return result;  // test discovery lists, it runs nothing
  if (testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
    std::fprintf(stderr, "No test matches the filter \"%s\".\n", GTEST_FLAG_GET(filter).c_str());
    return 1;
  }
  return result;
}
