// A stand-in telephony module for binding tests: it lists one name twice, one name it does
// not export, and leaves out one of the trunk-control exports.
#include "value/param_list.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT void GetModeFunc(CStringArray* names) {
  names->clear();
  *names = {"playvox", "ghost", "playvox", "waittime"};
}

EXPORT void playvox(CParamList* params, CScriptVar* result) {
  if (result) *result = params->Count();
  if (CScriptVar* flag = params->At(1)) *flag = 1;
}

EXPORT void waittime(CParamList*, CScriptVar*) {}
EXPORT void InitHalyard() {}
EXPORT void SetStartTrunk(int, int) {}
EXPORT void SetEndTrunk(int) {}
EXPORT int GetTrunkRunState(int) { return 0; }
