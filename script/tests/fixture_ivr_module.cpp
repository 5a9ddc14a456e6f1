// A stand-in for the telephony core, for running scripts in tests. Its functions finish
// after a number of calls, record the parameter lists they receive, and write "out "
// arguments; its trunk-control exports record what the runtime tells them.
#include <map>
#include <string>
#include <vector>

#include "value/param_list.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::vector<std::string> g_events;
std::map<int, int> g_calls;
std::map<int, int> g_runState;
bool g_quiet = false;

std::string Describe(const CScriptVar* v) {
  if (!v) return "null";
  switch (v->type) {
    case 0: return "i" + std::to_string(v->intValue);
    case 1: return "f" + std::to_string(v->floatValue).substr(0, 4);
    case 2: return "t'" + v->textValue + "'";
    default: return "unset";
  }
}

void Log(const std::string& name, CParamList* params) {
  if (g_quiet) return;
  std::string line = name + "(";
  for (int i = 0; i < params->Count(); ++i) line += (i ? "," : "") + Describe(params->At(i));
  g_events.push_back(line + ")");
}

}  // namespace

EXPORT std::vector<std::string>* FixtureEvents() { return &g_events; }
EXPORT void FixtureSetRunState(int trunk, int state) { g_runState[trunk] = state; }
// Benchmarks turn the call log off: it would measure the log, not the runtime.
EXPORT void FixtureQuiet(int quiet) { g_quiet = quiet != 0; }
EXPORT void FixtureReset() {
  g_events.clear();
  g_calls.clear();
  g_runState.clear();
}

EXPORT void GetModeFunc(CStringArray* names) { *names = {"countdown", "probe", "setout", "bump"}; }

// Finishes on its n-th call on a trunk (n is the first script argument); the result is the
// number of calls it took.
EXPORT void countdown(CParamList* params, CScriptVar* result) {
  Log("countdown", params);
  const int trunk = params->At(0)->intValue;
  const int wanted = params->At(2) ? params->At(2)->intValue : 1;
  if (++g_calls[trunk] < wanted) return;
  if (result) *result = g_calls[trunk];
  g_calls[trunk] = 0;
  *params->At(1) = 1;
}

EXPORT void probe(CParamList* params, CScriptVar* result) {
  Log("probe", params);
  if (result) *result = params->Count();
  *params->At(1) = 1;
}

// Writes its second script argument into its first, which the script passes with "out ".
EXPORT void setout(CParamList* params, CScriptVar* result) {
  Log("setout", params);
  if (params->At(2) && params->At(3)) *params->At(2) = *params->At(3);
  *params->At(1) = 1;
}

// Changes the copy it was given of its argument; the script's variable must not change.
EXPORT void bump(CParamList* params, CScriptVar*) {
  if (params->At(2)) *params->At(2) = 999;
  *params->At(1) = 1;
}

EXPORT void SetStartTrunk(int trunk, int state) {
  g_events.push_back("start " + std::to_string(trunk) + " " + std::to_string(state));
}
EXPORT void SetEndTrunk(int trunk) { g_events.push_back("end " + std::to_string(trunk)); }
EXPORT void FreeOneTrunkCard(int trunk) { g_events.push_back("free " + std::to_string(trunk)); }
EXPORT int GetTrunkRunState(int trunk) {
  if (g_runState.empty()) return 0;
  auto it = g_runState.find(trunk);
  return it == g_runState.end() ? 0 : it->second;
}
