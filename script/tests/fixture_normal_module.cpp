// A stand-in standard function module for running scripts in tests.
#include <string>
#include <vector>

#include "value/param_list.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::vector<std::string> g_seen;
}

EXPORT std::vector<std::string>* FixtureNormalEvents() { return &g_seen; }
EXPORT void GetModeFunc(CStringArray* names) { *names = {"first"}; }

// Returns its first argument and records how many it got.
EXPORT void first(CParamList* params, CScriptVar* result) {
  g_seen.push_back(std::to_string(params->Count()));
  if (result && params->At(0)) *result = *params->At(0);
}
