// The interpreter step: one record of one function for one trunk. Every record costs one
// step, control records included, so every trunk advances one record per pass of the host's
// loop. The dispatch over record kinds is the one long function of the runtime.
#include "debuglink/sextant.h"
#include "script/program/program.h"
#include "script/program/run_context.h"
#include "script/runtime/flow_faults.h"

CRunFuncBase* CRunFuncBase::MoveTo(int t, const HangLink& to) {
  if (to.end && caller[size_t(t)]) return ReturnToCaller(t);
  curPos[size_t(t)] = to;
  return this;
}

bool CRunFuncBase::Compare(int t, const OneHangRunST& rec, const CScriptVar& left, uint8_t op,
                           bool& holds) {
  // A fresh temporary: the integer 0 when the expression yields nothing.
  CScriptVar& right = context->eval.compareRight;
  right.type = kVarInt;
  right.intValue = 0;
  right.floatValue = 0;
  right.textValue.clear();
  Evaluate(eval, rec.program, t, right);
  switch (op) {
    case kCmpGe: holds = left >= right; return true;
    case kCmpNe: holds = left != right; return true;
    case kCmpGt: holds = left > right; return true;
    case kCmpLe: holds = left <= right; return true;
    case kCmpLt: holds = left < right; return true;
    case kCmpEq: holds = left == right; return true;
    default: return false;
  }
}

// A bound of a loop or a range: the named variable itself (comparisons never change it), or
// the number beside an empty name. Null when the name finds no variable for the trunk.
const CScriptVar* CRunFuncBase::Bound(int t, const RecVar& bound, const CScriptVar& number) const {
  return bound.empty() ? &number : Resolve(t, bound.ref);
}

CRunFuncBase* CRunFuncBase::RunForTest(int t, OneHangRunST& rec) {
  const CScriptVar* var = Resolve(t, rec.name.ref);
  if (!var) return Fault(t, &rec, flow_fault::NoVariable(rec.name));
  const CScriptVar* limit = Bound(t, rec.limitName, *rec.constValue);
  if (!limit) return Fault(t, &rec, flow_fault::NoVariable(rec.limitName));
  if (!rec.stepName.empty()) {
    const CScriptVar* step = Resolve(t, rec.stepName.ref);
    if (!step) return Fault(t, &rec, flow_fault::NoVariable(rec.stepName));
    // A text step leaves the direction as it was.
    if (step->type == kVarInt) rec.stepNegative = step->intValue < 0;
    else if (step->type == kVarFloat) rec.stepNegative = step->floatValue < 0.0f;
  }
  // The body never runs with the variable at the limit.
  const bool runBody = rec.stepNegative ? *var > *limit : !(*var >= *limit);
  return MoveTo(t, runBody ? rec.bodyKey.link : rec.exitKey.link);
}

// The limit and step that a "for" line writes as expressions are computed once, when the loop
// starts and before its variable takes the start value, as BASIC does; the test then compares
// with these values however the variables in the expressions change in the body.
void CRunFuncBase::StartLoop(int t, const OneHangRunST& test) {
  auto computeOnce = [&](EvalSpan expression, const VarRef& into) {
    if (expression.count == 0) return;
    CScriptVar* value = Resolve(t, into);
    if (!value) return;
    *value = 0;  // what an expression that yields nothing leaves
    Evaluate(eval, expression, t, *value);
  };
  computeOnce(test.limitOnce, test.limitName.ref);
  computeOnce(test.stepOnce, test.stepName.ref);
}

CRunFuncBase* CRunFuncBase::RunCase(int t, OneHangRunST& rec) {
  const CScriptVar* selector = Resolve(t, rec.name.ref);
  if (!selector) return Fault(t, &rec, flow_fault::NoVariable(rec.name));
  bool match = false;
  switch (rec.caseForm) {
    case kCaseLiteral:
      match = *selector == *rec.constValue;
      break;
    case kCaseVariable: {
      const CScriptVar* other = Resolve(t, rec.caseVar.ref);
      if (!other) return Fault(t, &rec, flow_fault::NoVariable(rec.caseVar));
      match = *selector == *other;
      break;
    }
    case kCaseRange: {
      // Both ends belong to the range, unlike a loop's limit.
      const CScriptVar* low = Bound(t, rec.lowName, *rec.constValue);
      const CScriptVar* high = Bound(t, rec.highName, *rec.highConst);
      if (!low) return Fault(t, &rec, flow_fault::NoVariable(rec.lowName));
      if (!high) return Fault(t, &rec, flow_fault::NoVariable(rec.highName));
      match = *selector >= *low && *selector <= *high;
      break;
    }
    case kCaseIs:
      if (!Compare(t, rec, *selector, rec.compareOp, match))
        return Fault(t, &rec, flow_fault::BadRecord());
      break;
    case kCaseElse:
      match = true;
      break;
    default:
      return Fault(t, &rec, flow_fault::BadRecord());
  }
  return MoveTo(t, match ? rec.matchKey.link : rec.nextCaseKey.link);
}

// One step. This is the dispatch over record kinds, deliberately kept in one place.
namespace {
// Read at every step; only a flow-test runner, before its trunks run, turns it on.
bool g_lineCoverage = false;
}  // namespace

void SetLineCoverage(bool on) { g_lineCoverage = on; }

CRunFuncBase* CRunFuncBase::RunOneHang(int t, OneTrunkRunState* /*cell*/) {
  if (t < 0 || t >= trunkCount) return nullptr;
  OneHangRunST* rec = curPos[size_t(t)].rec;

  if (rec && context && context->Follows(t)) {
    VB_CTISetRunMode(rec->sourceLine, fileName.c_str());
    if (rec->breakpoint) {
      context->host->PostQuiver(t, rec->sourceLine);
      return this;  // stays on the breakpoint and reports again next pass
    }
  }
  if (AtFirst(t)) InitFuncData(t);
  if (!rec) return caller[size_t(t)] ? ReturnToCaller(t) : nullptr;
  if (g_lineCoverage) rec->hit = 1;

  switch (rec->kind) {
    case kHangAssign: {
      CScriptVar* target = Resolve(t, rec->name.ref);
      if (!target) return Fault(t, rec, flow_fault::NoVariable(rec->name));
      if (rec->startsLoop) StartLoop(t, *rec->startsLoop);
      Evaluate(eval, rec->program, t, *target);
      return MoveTo(t, rec->nextKey.link);
    }
    case kHangIf:
    case kHangDoUntil: {
      const CScriptVar* left = Resolve(t, rec->name.ref);
      bool holds = false;
      if (!left) return Fault(t, rec, flow_fault::NoVariable(rec->name));
      if (!Compare(t, *rec, *left, rec->compareOp, holds))
        return Fault(t, rec, flow_fault::BadRecord());
      if (rec->kind == kHangIf) return MoveTo(t, holds ? rec->trueKey.link : rec->falseKey.link);
      return MoveTo(t, holds ? rec->exitKey.link : rec->bodyKey.link);
    }
    case kHangForTest:
      return RunForTest(t, *rec);
    case kHangExit:
    case kHangSelect:
      return MoveTo(t, rec->nextKey.link);
    case kHangCase:
      return RunCase(t, *rec);
    case kHangGoto:
      // A missing label keeps the trunk on this record, retried every pass for a while; a
      // label that never comes ends the flow and says so.
      if (rec->labelTarget) {
        curPos[size_t(t)] = {rec->labelTarget, false};
      } else if (!context->host->LabelMayWait(t, rec)) {
        return Fault(t, rec, flow_fault::NoLabel(rec->name));
      }
      return this;
    case kHangCall:
      if (rec->startsLoop) StartLoop(t, *rec->startsLoop);
      return RunCall(t, *rec);
    default:
      return Fault(t, rec, flow_fault::BadRecord());
  }
}
