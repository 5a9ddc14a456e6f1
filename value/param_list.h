#pragma once
// The contract between the script runtime and a function module. A module exports
// GetModeFunc, which lists its functions, and one extern "C" function per listed name taking
// the parameter list and the result reference (null when the script line has no target).
// For the telephony functions position 0 holds the trunk number and position 1 the
// completion flag; the script's arguments follow.
#include <vector>

#include "value/script_var.h"

struct CParamList {
  std::vector<CScriptVar*> items;

  int Count() const { return int(items.size()); }
  CScriptVar* At(int i) const { return i >= 0 && i < Count() ? items[size_t(i)] : nullptr; }
};

using ScriptModuleFunc = void (*)(CParamList* params, CScriptVar* result);
using GetModeFuncFn = void (*)(CStringArray* names);
