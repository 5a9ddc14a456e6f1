// Binding the two function modules by name: the telephony core ("Halyard") and the standard
// functions ("Dovetail"). Each module lists its script functions through GetModeFunc; every
// listed name that the module really exports is entered in the module's table.
#include "platform/module_loader.h"
#include "script/system/vsystem.h"

namespace {

template <typename Fn>
Fn Resolve(void* module, const char* name) {
  return reinterpret_cast<Fn>(xvc::FindExport(module, name));
}

void FillTable(void* module, GetModeFuncFn modeFunc, std::map<std::string, ScriptModuleFunc>& table) {
  if (!modeFunc) return;
  CStringArray names;
  modeFunc(&names);
  for (const std::string& name : names)
    if (auto fn = Resolve<ScriptModuleFunc>(module, name.c_str()))
      table.emplace(name, fn);  // a name listed twice keeps its first entry
}

}  // namespace

void CVSystem::LoadVCoreFunc() {
  if (coreModule) return;
  coreModule = xvc::LoadModule("Halyard");
  if (!coreModule) return;
  coreInit = xvc::FindExport(coreModule, "InitHalyard");
  coreModeFunc = Resolve<GetModeFuncFn>(coreModule, "GetModeFunc");
  coreFreeTrunk = Resolve<void (*)(int)>(coreModule, "FreeOneTrunkCard");
  coreStartTrunk = Resolve<void (*)(int, int)>(coreModule, "SetStartTrunk");
  coreEndTrunk = Resolve<void (*)(int)>(coreModule, "SetEndTrunk");
  coreTrunkState = Resolve<int32_t (*)(int)>(coreModule, "GetTrunkRunState");
  FillTable(coreModule, coreModeFunc, ivrFuncs);
}

void CVSystem::LoadNoreFunc() {
  if (normalModule) return;
  normalModule = xvc::LoadModule("Dovetail");
  if (!normalModule) return;
  normalModeFunc = Resolve<GetModeFuncFn>(normalModule, "GetModeFunc");
  FillTable(normalModule, normalModeFunc, normalFuncs);
}
