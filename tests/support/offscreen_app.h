#pragma once
// A QApplication on Qt's offscreen platform for a GoogleTest suite. The private runtime folder
// Qt wants (mode 700) and the platform stay set for the rest of the process, so a suite can
// make a new application after deleting the last one.
#include <QApplication>

#include <cstring>

#include "scoped_env.h"
#include "temp_dir.h"

namespace xvc::test {

inline QApplication* NewOffscreenApplication(const char* name) {
  static TempDir runtimeDir;
  static ScopedEnv runtimeEnv("XDG_RUNTIME_DIR", runtimeDir.Dir().c_str());
  static ScopedEnv platformEnv("QT_QPA_PLATFORM", "offscreen");
  static char program[64];
  std::strncpy(program, name, sizeof program - 1);
  static int argc = 1;
  static char* argv[] = {program, nullptr};
  return new QApplication(argc, argv);
}

}  // namespace xvc::test
