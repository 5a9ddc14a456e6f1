// A stand-in standard function module for binding tests.
#include "value/param_list.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT void GetModeFunc(CStringArray* names) { *names = {"midstr", "lenstr"}; }
EXPORT void midstr(CParamList*, CScriptVar* result) {
  if (result) *result = "mid";
}
EXPORT void lenstr(CParamList*, CScriptVar*) {}
