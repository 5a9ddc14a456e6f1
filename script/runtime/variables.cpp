// Per-trunk variables: every trunk owns its own copy of every variable. A name resolves to
// the function's locals, then its parameters, then the trunk's globals.
#include "script/program/program.h"
#include "script/program/run_context.h"

// Yields null both when the function has no context yet and when the trunk has no global list, so
// callers see one "not found" result.
CScriptVar* CRunFuncBase::ResolveGlobal(int t, const char* name) const {
  CVarList* globals = context ? context->Globals(t) : nullptr;
  return globals ? globals->Find(name) : nullptr;
}

CScriptVar* CRunFuncBase::GetOneTrunkVar(int t, int index) const {
  if (t < 0 || t >= trunkCount || index < 0 || size_t(index) >= locals[size_t(t)].size())
    return nullptr;
  return std::next(locals[size_t(t)].begin(), index)->second.get();
}

CScriptVar* CRunFuncBase::GetParamter(int t, int index) const {
  if (t < 0 || t >= trunkCount || index < 0) return nullptr;
  // Once Link has filled the slots, the index is a direct lookup. Before that the map is walked,
  // and both give the same parameter because Link pushes the slots in map order.
  if (size_t(t) < paramSlots.size()) {
    const auto& slots = paramSlots[size_t(t)];
    return size_t(index) < slots.size() ? slots[size_t(index)] : nullptr;
  }
  if (size_t(index) >= params[size_t(t)].size()) return nullptr;
  return std::next(params[size_t(t)].begin(), index)->second.get();
}

// Clears just the locals that share a name with a parameter. Their type stays, and other locals
// keep the values of the previous run.
void CRunFuncBase::InitFuncData(int t) {
  for (int slot : shadowingLocals) {
    CScriptVar* v = localSlots[size_t(t)][size_t(slot)];
    v->intValue = 0;
    v->floatValue = 0;
    v->textValue.clear();
  }
}

int CRunFuncBase::GetVarSize(int t, int& ints, int& floats, int& texts) const {
  ints = floats = texts = 0;
  if (t < 0 || t >= trunkCount) return 0;
  for (const auto& [name, var] : locals[size_t(t)]) {
    ints += var->type == kVarInt;
    floats += var->type == kVarFloat;
    texts += var->type == kVarText;
  }
  return int(locals[size_t(t)].size());
}

// The slots and ownResult hold raw pointers into the locals, so they must be dropped together with
// them. Link fills both again.
void CRunFuncBase::ClearFuncVar() {
  for (auto& trunkLocals : locals) trunkLocals.clear();
  for (auto& slots : localSlots) slots.clear();
  std::fill(ownResult.begin(), ownResult.end(), nullptr);
  std::fill(retVar.begin(), retVar.end(), nullptr);
}

std::string CRunFuncBase::CurKey(int t) const {
  const HangLink& pos = curPos[size_t(t)];
  // The end mark is tested first, so it wins even if a record is set. With neither, the key is
  // empty.
  if (pos.end) return kLeaveKey;
  return pos.rec ? pos.rec->key.Text() : std::string();
}

void CRunFuncBase::SetCurKey(int t, const std::string& key) { curPos[size_t(t)] = LinkKey(HangKey::Parse(key)); }
