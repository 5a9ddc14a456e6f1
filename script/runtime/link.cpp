// Linking a compiled program: every key a record names is resolved to the record it leads
// to, every variable name to a slot of the function (or to a global looked up by name), every
// expression operand is parsed once, and every call to the function it reaches. The
// interpreter then runs without text lookups, and behaves exactly as if it looked keys and
// names up on every step: locals and parameters never change once a function is compiled.
#include <algorithm>
#include <cstdlib>

#include "script/program/program.h"
#include "script/program/run_context.h"

VarRef CRunFuncBase::LinkVar(const char* name) const { return LinkVar(std::string_view(name)); }

VarRef CRunFuncBase::LinkVar(std::string_view key) const {
  VarRef ref;
  ref.name = key.data();
  if (trunkCount == 0) return ref;
  // Slots are positions in name order. A function has a handful of variables, so a scan
  // that rejects on length and first letter beats any search structure.
  auto slotIn = [&key](const std::vector<std::string_view>& names) {
    for (size_t k = 0; k < names.size(); ++k)
      if (names[k].size() == key.size() && !key.empty() && names[k][0] == key[0] &&
          std::char_traits<char>::compare(names[k].data(), key.data(), key.size()) == 0)
        return int32_t(k);
    return int32_t(-1);
  };
  if (int32_t slot = slotIn(m_localNames); slot >= 0) {
    ref.scope = VarRef::kLocal;
    ref.slot = slot;
  } else if (int32_t p = slotIn(m_paramNames); p >= 0) {
    ref.scope = VarRef::kParam;
    ref.slot = p;
  } else if (int v = LoopValueSlot(key); v >= 0) {
    ref.scope = VarRef::kLoopValue;
    ref.slot = v;
  } else {
    ref.scope = VarRef::kGlobal;
    ref.name = m_globalNames.emplace(key).first->c_str();
  }
  return ref;
}

void CRunFuncBase::LinkRecord(OneHangRunST& rec) {
  for (RecJump* jump : rec.Jumps()) jump->link = LinkKey(*jump);
  if (rec.kind == kHangGoto) {
    auto label = labels.find(rec.name.str());
    rec.labelTarget = label == labels.end() ? nullptr : label->second;
  }
  for (RecVar* var : rec.Vars())
    if (!var->empty()) var->ref = LinkVar(*var);
  if (rec.kind != kHangCall) return;
  if (rec.argVars.size() != rec.args.size())
    rec.argVars = ArenaSpan<VarRef>(arena.Allocate<VarRef>(rec.args.size()), rec.args.size());
  for (size_t i = 0; i < rec.args.size(); ++i)
    if (rec.args[i] && rec.argMode[i] != kArgConstant) rec.argVars[i] = LinkVar(rec.args[i]->varName);
  // The module tables come first, then the script's own functions.
  rec.calleeKind = kCalleeNone;
  const std::string callee = rec.funcName.str();
  if (auto it = context->ivrFuncs->find(callee); it != context->ivrFuncs->end()) {
    rec.calleeKind = kCalleeIvr;
    rec.moduleFunc = it->second;
  } else if (auto n = context->normalFuncs->find(callee); n != context->normalFuncs->end()) {
    rec.calleeKind = kCalleeNormal;
    rec.moduleFunc = n->second;
  } else if (auto f = context->funcTable->find(callee); f != context->funcTable->end()) {
    rec.calleeKind = kCalleeScript;
    rec.callee = f->second.get();
  }
}

void CRunFuncBase::Link(RunContext& runIn) {
  context = &runIn;
  localSlots.assign(size_t(trunkCount), {});
  paramSlots.assign(size_t(trunkCount), {});
  ownResult.assign(size_t(trunkCount), nullptr);
  m_localNames.clear();
  m_paramNames.clear();
  if (trunkCount > 0) {
    for (auto& [name, var] : locals[0]) m_localNames.push_back(name);
    for (auto& [name, var] : params[0]) m_paramNames.push_back(name);
  }
  for (int t = 0; t < trunkCount; ++t) {
    for (auto& [name, var] : locals[size_t(t)]) localSlots[size_t(t)].push_back(var.get());
    for (auto& [name, var] : params[size_t(t)]) paramSlots[size_t(t)].push_back(var.get());
    auto own = locals[size_t(t)].find(funcName);
    ownResult[size_t(t)] = own == locals[size_t(t)].end() ? nullptr : own->second.get();
  }
  // Made once: a program linked again keeps the values its loops computed.
  if (loopValues.size() != size_t(trunkCount)) {
    loopValues.clear();
    for (int t = 0; t < trunkCount; ++t)
      loopValues.push_back(std::make_unique<CScriptVar[]>(m_loopValueNames.size()));
  }
  shadowingLocals.clear();
  if (trunkCount > 0) {
    int slot = 0;
    for (auto& [name, var] : locals[0]) {
      if (params[0].count(name)) shadowingLocals.push_back(slot);
      ++slot;
    }
  }
  // The variables of the expressions: the compiler marked each with the own variable it
  // named, which gets its slot here; any other name is looked up (a global, or a local
  // declared further down the function).
  std::vector<VarRef> ownRefs(m_ownNames.size());
  for (size_t k = 0; k < m_ownNames.size(); ++k) ownRefs[k] = LinkVar(m_ownNames[k]);
  for (EvalToken& token : eval.tokens) {
    if (token.what != EvalToken::kVariable) continue;
    token.var = token.own >= 0 && size_t(token.own) < ownRefs.size() ? ownRefs[size_t(token.own)]
                                                                     : LinkVar(token.var.name);
  }
  for (const auto& [key, rec] : lines) LinkRecord(*rec);
  firstRec = lines.Find(firstKey);
  if (!linked) {
    for (int t = 0; t < trunkCount; ++t) Restart(t);
    linked = true;
  }
}
