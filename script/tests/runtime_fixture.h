#pragma once
// Running compiled scripts on a few trunks against the fixture modules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compile_fixture.h"
#include "platform/module_loader.h"

namespace xvc::test {

// A variable as the tests compare it: type letter and value ("i7", "f2.50", "t'ab'"), "unset",
// or "missing" for no variable.
inline std::string Describe(const CScriptVar* v) {
  if (!v) return "missing";
  switch (v->type) {
    case kVarInt: return "i" + std::to_string(v->intValue);
    case kVarFloat: return "f" + v->Render();
    case kVarText: return "t'" + v->textValue + "'";
    default: return "unset";
  }
}

class ScriptRun {
public:
  ScriptRun(const std::string& utf8Script, int trunks = 2) : system(0, trunks, false) {
    log.Attach(system);
    const std::string gbk = xvc::Utf8ToGbk(utf8Script);
    CompileText(system, "/t/run.xvc", gbk);
    if (auto reset = reinterpret_cast<void (*)()>(xvc::FindExport(system.coreModule, "FixtureReset")))
      reset();
    for (int t = 0; t < trunks; ++t) system.InitOneTrunk(t);
    Events().clear();
  }

  std::vector<std::string>& Events() {
    auto fn = reinterpret_cast<std::vector<std::string>* (*)()>(
        xvc::FindExport(system.coreModule, "FixtureEvents"));
    static std::vector<std::string> none;
    return fn ? *fn() : none;
  }
  void SetRunState(int t, int state) {
    reinterpret_cast<void (*)(int, int)>(xvc::FindExport(system.coreModule, "FixtureSetRunState"))(t, state);
  }

  void Steps(int t, int n) {
    for (int i = 0; i < n; ++i) system.RunTrunk(t);
  }
  CRunFuncBase* Func(const std::string& name) {
    auto it = system.funcTable.find(name);
    return it == system.funcTable.end() ? nullptr : it->second.get();
  }
  // A variable as trunk t sees it from inside `func`.
  CScriptVar* Var(int t, const std::string& name, const std::string& func = "voicemain") {
    CRunFuncBase* f = Func(func);
    return f ? f->GetOneTrunkVar(t, name) : nullptr;
  }
  // The numeric value: a declared variable starts unset, and unset plus an integer is a
  // float, so counters in these scripts are often floats.
  int Int(int t, const std::string& name, const std::string& func = "voicemain") {
    CScriptVar* v = Var(t, name, func);
    return v ? int(v->Number()) : -12345;
  }
  std::string Key(int t, const std::string& func = "voicemain") { return Func(func)->CurKey(t); }
  CRunFuncBase* VoiceCell(int t) { return system.voiceCells.at(t).func; }

  CVSystem system;
  CompileLog log;
};

}  // namespace xvc::test
