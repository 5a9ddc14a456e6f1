// Calls and returns. A module function gets a fresh parameter list on every call; an IVR
// function that has not finished keeps the trunk on its record, so the record runs again
// next pass. A script function has one activation per trunk: arguments are copied into its
// parameters (in ascending order of their names), "out " arguments are copied back when it
// returns, and its function-named local is its value.
#include "script/program/program.h"
#include "script/program/run_context.h"
#include "script/runtime/flow_faults.h"

namespace {

const CScriptVar kBlank;  // a variable as it is constructed

}  // namespace

bool CRunFuncBase::ActiveOnTrunk(int t, const CRunFuncBase* func) const {
  const CRunFuncBase* cur = this;
  for (size_t hops = 0; cur && hops <= context->funcTable->size(); ++hops) {
    if (cur == func) return true;
    cur = cur->caller[size_t(t)];
  }
  return false;
}

CRunFuncBase* CRunFuncBase::RunCall(int t, OneHangRunST& rec) {
  OutBinding& outs = outBindings[size_t(t)];
  outs.count = 0;
  retVar[size_t(t)] = rec.name.empty() ? nullptr : Resolve(t, rec.name.ref);

  if (rec.calleeKind == kCalleeIvr || rec.calleeKind == kCalleeNormal) {
    const bool ivr = rec.calleeKind == kCalleeIvr;
    // The copies and the list keep their memory from call to call: an IVR function runs again
    // on every pass until it finishes, and a text argument would otherwise cost an allocation
    // each time. Every copy is overwritten whole, so nothing of an earlier call shows through.
    CallScratch& scratch = context->call;  // only the scheduling thread runs records
    std::vector<CScriptVar>& copies = scratch.copies;
    const size_t needed = size_t(rec.argCount) + 2;
    if (copies.size() < needed) copies.resize(needed);  // before any pointer into it is taken
    CParamList& list = scratch.list;
    list.items.clear();
    size_t used = 0;
    CScriptVar* flag = nullptr;
    if (ivr) {
      copies[used].CopyWhole(kBlank);
      copies[used] = t;
      list.items.push_back(&copies[used++]);
      flag = &copies[used++];
      flag->CopyWhole(kBlank);
      *flag = 0;
      list.items.push_back(flag);
    }
    for (int i = 0; i < rec.argCount; ++i) {
      CScriptVar* source = rec.argMode[size_t(i)] == kArgConstant
                               ? rec.args[size_t(i)]
                               : Resolve(t, rec.argVars[size_t(i)]);
      if (rec.argMode[size_t(i)] == kArgOut && source) {
        list.items.push_back(source);  // the function writes straight into the variable
        continue;
      }
      copies[used].CopyWhole(source ? *source : kBlank);
      list.items.push_back(&copies[used++]);
    }
    rec.moduleFunc(&list, retVar[size_t(t)]);
    if (ivr && flag->intValue == 0) return this;  // not finished: run the record again
    return MoveTo(t, rec.nextKey.link);
  }

  CRunFuncBase* g = rec.calleeKind == kCalleeScript ? rec.callee : nullptr;
  if (!g) return Fault(t, &rec, flow_fault::NoFunction(rec.funcName));
  if (ActiveOnTrunk(t, g)) return Fault(t, &rec, flow_fault::Recursion(g->funcName));
  g->caller[size_t(t)] = this;
  for (int i = 0; i < rec.argCount; ++i) {
    CScriptVar* param = g->GetParamter(t, i);
    if (!param) break;  // more arguments than parameters: the rest are ignored
    const uint8_t mode = rec.argMode[size_t(i)];
    const CScriptVar* source =
        mode == kArgConstant ? rec.args[size_t(i)] : Resolve(t, rec.argVars[size_t(i)]);
    if (!source) continue;
    *param = *source;
    if (mode == kArgOut && outs.count < kMaxOutArgs) {
      outs.callerVar[size_t(outs.count)] = source->varName;
      outs.paramName[size_t(outs.count)] = param->varName;
      ++outs.count;
    }
  }
  g->Restart(t);
  curPos[size_t(t)] = rec.nextKey.link;  // taken as it is, the end key included
  return g;
}

CRunFuncBase* CRunFuncBase::ReturnToCaller(int t) {
  CRunFuncBase* c = caller[size_t(t)];
  Restart(t);
  if (CScriptVar* target = c->retVar[size_t(t)])
    if (CScriptVar* value = ownResult[size_t(t)]) *target = *value;
  const OutBinding& outs = c->outBindings[size_t(t)];
  for (int i = 0; i < outs.count; ++i) {
    CScriptVar* to = c->GetOneTrunkVar(t, outs.callerVar[size_t(i)]);
    CScriptVar* from = GetOneTrunkVar(t, outs.paramName[size_t(i)]);
    if (to && from) *to = *from;
  }
  return c;
}
