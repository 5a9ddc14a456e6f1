#pragma once
// What a compiled function reaches outside itself: the trunks' globals, the working storage of
// evaluation and module calls, the debug switches, the callee tables, and where a flow that
// ends for a fault says so. The script system that runs the program owns one context; the
// compiler and linking point each function at it (and an adopting system points the functions
// it takes over at its own), so the interpreter needs nothing of the system object.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "value/param_list.h"
#include "value/script_var.h"

class CRunFuncBase;
class CVarList;
struct OneHangRunST;

// Working storage of expression evaluation, reused by every step of one script system.
struct EvalScratch {
  std::vector<const CScriptVar*> stack;
  std::vector<CScriptVar> results;
  CScriptVar compareRight;  // the right side of a comparison
};

// The copies handed to a module function and the list that points at them, kept from call
// to call so that their memory is reused.
struct CallScratch {
  std::vector<CScriptVar> copies;
  CParamList list;
};

// How long a goto whose label does not exist is retried before its flow is ended.
inline constexpr uint32_t kMissingLabelMs = 10000;

// What the interpreter asks of the system that runs it, on the rare paths: the variable report
// of a trunk that stands on a breakpoint, and a flow that cannot go on. Called on the
// scheduling thread.
class RunHost {
public:
  // Sends the locals of trunk t to the debugger, tagged with a source line.
  virtual void PostQuiver(int t, int line) = 0;
  // Says why trunk t's flow ends (once per trunk and call) and gives the null that ends it.
  virtual CRunFuncBase* FlowFault(int t, const CRunFuncBase& func, const OneHangRunST* rec,
                                  const std::string& reason) = 0;
  // True while trunk t's goto `rec` may still wait for its label; false once it waited too long.
  virtual bool LabelMayWait(int t, const OneHangRunST* rec) = 0;

protected:
  ~RunHost() = default;
};

using ModuleFuncTable = std::map<std::string, ScriptModuleFunc>;
using CompiledFuncTable = std::map<std::string, std::unique_ptr<CRunFuncBase>>;

struct RunContext {
  // By trunk: the trunk's global variables. Set once; the lists live as long as the system.
  const std::vector<CVarList*>* globals = nullptr;
  // Only the scheduling thread runs records, so one set of buffers serves every trunk.
  EvalScratch eval;
  CallScratch call;
  // Written by the debug link's receiving thread, read at every step.
  const std::atomic<int32_t>* debugOn = nullptr;
  const std::atomic<int32_t>* debugTrunk = nullptr;
  // The functions a call can reach: the two modules' first, then the script's own.
  const ModuleFuncTable* ivrFuncs = nullptr;
  const ModuleFuncTable* normalFuncs = nullptr;
  const CompiledFuncTable* funcTable = nullptr;
  RunHost* host = nullptr;

  CVarList* Globals(int t) const {
    return globals && t >= 0 && size_t(t) < globals->size() ? (*globals)[size_t(t)] : nullptr;
  }
  // The debugger follows trunk t.
  bool Follows(int t) const { return debugOn && *debugOn == 1 && *debugTrunk == t; }
};
