// Arbitrary bytes as a script file: the loader and the compiler must report, never crash,
// hang or read out of bounds. Both an owned load (messages, globals, includes, compile) and
// an ownerless parse run on every input.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "script/compiler/loader.h"
#include "script/system/vsystem.h"

namespace {

void CountMessage(void* context, int, int, const char* text) {
  *static_cast<size_t*>(context) += std::char_traits<char>::length(text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Includes resolve against an empty folder, so the input alone decides what is loaded.
  static char home[] = "/tmp/xvc-fuzz-home-XXXXXX";
  if (mkdtemp(home)) setenv("XVC_HOME", home, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  CLarkspurt parser(nullptr, "fuzz.xvc");
  parser.LoadScript(text, int(size));

  static size_t messageBytes = 0;
  CVSystem system(0, 2, false);
  system.msgContext = &messageBytes;
  system.msgCallback = &CountMessage;
  system.LoadScript("/tmp/fuzz/Main.xvc", text, int(size), true);
  CStringArray names;
  system.GetIVRFuncName(names);
  for (const std::string& name : names) {
    CStringArray vars;
    system.GetOneFuncVar(name.c_str(), vars);
  }
  return 0;
}
