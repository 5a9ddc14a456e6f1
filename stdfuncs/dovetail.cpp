// Dovetail, the standard function module: the exported C surface that the script engine binds
// by name. GetModeFunc lists the script functions; each export forwards to its implementation
// in this folder. The runtime on the other side is plain C calls, so no exception may leave.
#include <iterator>

#include "stdfuncs/standard_functions.h"

#define DOVETAIL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// ORDER dovetail-functions
// The names every script system binds, in the order they are listed; each has an export below
// spelled exactly the same.
constexpr const char* kFunctionNames[] = {
    "cstr",         "cint",          "clng",             "cdbl",
    "getnowdaystr", "getnowtimestr", "getnowalltimestr", "getnowtimedata", "timestrtodata",
    "leftstr",      "rightstr",      "midstr",           "findstr",        "lenstr",
    "delfile",      "copyfile",
    "msgbox",
};
static_assert(std::size(kFunctionNames) == 17, "one name per exported script function");

void Call(dovetail::Function function, CParamList* params, CScriptVar* result) noexcept {
  try {
    function(*params, result);
  } catch (...) {
    // Functions report only through their results; a failure leaves what was written so far.
  }
}

}  // namespace

DOVETAIL_EXPORT void GetModeFunc(CStringArray* names) {
  try {
    names->clear();
    for (const char* name : kFunctionNames) names->emplace_back(name);
  } catch (...) {
  }
}

// ORDER dovetail-functions
DOVETAIL_EXPORT void cstr(CParamList* p, CScriptVar* r) { Call(dovetail::Cstr, p, r); }
DOVETAIL_EXPORT void cint(CParamList* p, CScriptVar* r) { Call(dovetail::Cint, p, r); }
DOVETAIL_EXPORT void clng(CParamList* p, CScriptVar* r) { Call(dovetail::Cint, p, r); }
DOVETAIL_EXPORT void cdbl(CParamList* p, CScriptVar* r) { Call(dovetail::Cint, p, r); }
DOVETAIL_EXPORT void getnowdaystr(CParamList* p, CScriptVar* r) { Call(dovetail::GetNowDayStr, p, r); }
DOVETAIL_EXPORT void getnowtimestr(CParamList* p, CScriptVar* r) { Call(dovetail::GetNowTimeStr, p, r); }
DOVETAIL_EXPORT void getnowalltimestr(CParamList* p, CScriptVar* r) { Call(dovetail::GetNowAllTimeStr, p, r); }
DOVETAIL_EXPORT void getnowtimedata(CParamList* p, CScriptVar* r) { Call(dovetail::GetNowTimeData, p, r); }
DOVETAIL_EXPORT void timestrtodata(CParamList* p, CScriptVar* r) { Call(dovetail::TimeStrToData, p, r); }
DOVETAIL_EXPORT void leftstr(CParamList* p, CScriptVar* r) { Call(dovetail::LeftStr, p, r); }
DOVETAIL_EXPORT void rightstr(CParamList* p, CScriptVar* r) { Call(dovetail::RightStr, p, r); }
DOVETAIL_EXPORT void midstr(CParamList* p, CScriptVar* r) { Call(dovetail::MidStr, p, r); }
DOVETAIL_EXPORT void findstr(CParamList* p, CScriptVar* r) { Call(dovetail::FindStr, p, r); }
DOVETAIL_EXPORT void lenstr(CParamList* p, CScriptVar* r) { Call(dovetail::LenStr, p, r); }
DOVETAIL_EXPORT void delfile(CParamList* p, CScriptVar* r) { Call(dovetail::DelFile, p, r); }
DOVETAIL_EXPORT void copyfile(CParamList* p, CScriptVar* r) { Call(dovetail::CopyFile, p, r); }
DOVETAIL_EXPORT void msgbox(CParamList* p, CScriptVar* r) { Call(dovetail::MsgBox, p, r); }
// Not a script function: a flow-test runner hears msgbox's texts through it.
DOVETAIL_EXPORT void DovetailObserveMessages(void (*observer)(void*, const char*), void* context) {
  dovetail::ObserveMessages(observer, context);
}
