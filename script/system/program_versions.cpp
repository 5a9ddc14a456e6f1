// Program versions: a reload makes the new program current for the calls that start from then
// on, while every call in progress, its down flow included, finishes on the program it began
// with. The current program's code lives in the system's own fields (where the compiler and
// the queries find it); a program that is replaced while calls still run it moves into a
// ProgramVersion that those trunks hold, and is freed with the last of them.
#include <algorithm>
#include <utility>

#include "script/system/vsystem.h"

struct CVSystem::ProgramVersion {
  CVSystem* owner = nullptr;
  uint64_t number = 0;
  // Set when the version was retired: the code below is then its own.
  bool retired = false;
  CompiledFuncTable funcTable;
  std::map<std::string, SourceLineMap> lineIndex;
  std::map<std::string, std::unique_ptr<CFunctionAct>> sourceTable;
  CStringArray scriptFiles;
  CRunFuncBase* voiceMain = nullptr;
  CRunFuncBase* freeMain = nullptr;
  CRunFuncBase* downMain = nullptr;
  // The context its functions run in: the system's, but with this version's functions as the
  // callees.
  RunContext run;

  ~ProgramVersion() {
    if (!retired || !owner) return;
    --owner->m_retiredAlive;
    // Trunks that moved on took their loans back already; one destroyed with the system may not have.
    for (int t = 0; t < owner->trunkCount; ++t) owner->TakeBackLocals(*this, t);
    if (!funcTable.empty()) owner->Notice("程序版本 " + std::to_string(number) + " 已释放");
  }
};

void CVSystem::InitVersions() {
  // Version 0: no program yet; every trunk is on it.
  m_current = std::make_shared<ProgramVersion>();
  m_current->owner = this;
  m_voiceOn.assign(size_t(trunkCount), m_current);
  m_freeOn.assign(size_t(trunkCount), m_current);
  m_callRuns.assign(size_t(trunkCount), 0);
}

CVSystem::ProgramVersion& CVSystem::VoiceVersion(int t) const { return *m_voiceOn[size_t(t)]; }
CVSystem::ProgramVersion& CVSystem::FreeVersion(int t) const { return *m_freeOn[size_t(t)]; }

CVSystem::Mains CVSystem::MainsOf(const ProgramVersion& version) const {
  if (!version.retired) return {voiceMain, freeMain, downMain, &funcTable, &lineIndex};
  return {version.voiceMain, version.freeMain, version.downMain, &version.funcTable, &version.lineIndex};
}

uint64_t CVSystem::ProgramNumber() const { return m_current ? m_current->number : 0; }

uint64_t CVSystem::TrunkProgramNumber(int t) const {
  if (t < 0 || size_t(t) >= m_voiceOn.size()) return 0;
  return VoiceVersion(t).number;
}

// Every version but the current one is retired (AdoptProgram retires the one it replaces), and
// only the trunks hold a retired one once AdoptProgram has returned.
size_t CVSystem::RetiredPrograms() const { return m_retiredAlive; }

void CVSystem::Notice(const std::string& utf8Line) const {
  if (noticeSink) noticeSink(noticeContext, utf8Line.c_str());
}

// The locals of a program's voicemain are globals of the trunk that runs it (a script reads
// them from every function); the trunk's list borrows them.
void CVSystem::LendLocals(const ProgramVersion& version, int t) {
  CVarList* globals = GlobalList(t);
  if (!globals) return;
  for (const auto& [name, func] : *MainsOf(version).table) {
    if (name.rfind("voicemain", 0) != 0 || size_t(t) >= func->locals.size()) continue;
    for (const auto& [varName, var] : func->locals[size_t(t)]) globals->AddBorrowed(var.get());
  }
}

void CVSystem::TakeBackLocals(const ProgramVersion& version, int t) {
  CVarList* globals = GlobalList(t);
  if (!globals) return;
  std::vector<const CScriptVar*> lent;
  for (const auto& [name, func] : *MainsOf(version).table) {
    if (name.rfind("voicemain", 0) != 0 || size_t(t) >= func->locals.size()) continue;
    for (const auto& [varName, var] : func->locals[size_t(t)]) lent.push_back(var.get());
  }
  std::sort(lent.begin(), lent.end());
  globals->ForgetVariables(lent);
}

void CVSystem::MoveVoiceToCurrent(int t) {
  if (size_t(t) >= m_voiceOn.size() || m_voiceOn[size_t(t)] == m_current) return;
  std::shared_ptr<ProgramVersion> previous = std::move(m_voiceOn[size_t(t)]);
  TakeBackLocals(*previous, t);
  m_voiceOn[size_t(t)] = m_current;
  LendLocals(*m_current, t);
  const Mains now = MainsOf(*m_current);
  voiceCells[t].func = now.voice;
  downCells[t].func = now.down;
  for (CRunFuncBase* main : {now.voice, now.down})
    if (main) main->Restart(t);
  previous.reset();  // the last call of an old program: it goes now
}

void CVSystem::MoveFreeToCurrent(int t) {
  if (size_t(t) >= m_freeOn.size() || m_freeOn[size_t(t)] == m_current) return;
  std::shared_ptr<ProgramVersion> previous = std::move(m_freeOn[size_t(t)]);
  m_freeOn[size_t(t)] = m_current;
  freeCells[t].func = MainsOf(*m_current).free;
  if (freeCells[t].func) freeCells[t].func->Restart(t);
  previous.reset();
}

void CVSystem::RetireCurrent() {
  ProgramVersion& version = *m_current;
  version.funcTable = std::exchange(funcTable, {});
  version.lineIndex = std::exchange(lineIndex, {});
  version.sourceTable = std::exchange(sourceTable, {});
  version.scriptFiles = std::exchange(scriptFiles, {});
  version.voiceMain = std::exchange(voiceMain, nullptr);
  version.freeMain = std::exchange(freeMain, nullptr);
  version.downMain = std::exchange(downMain, nullptr);
  version.run.globals = m_run.globals;
  version.run.debugOn = m_run.debugOn;
  version.run.debugTrunk = m_run.debugTrunk;
  version.run.ivrFuncs = m_run.ivrFuncs;
  version.run.normalFuncs = m_run.normalFuncs;
  version.run.host = m_run.host;
  version.run.funcTable = &version.funcTable;
  for (auto& [name, func] : version.funcTable) func->context = &version.run;
  version.retired = true;
  ++m_retiredAlive;
  m_loaded.clear();
}

void CVSystem::AdoptProgram(CVSystem& compiled) {
  std::lock_guard guard(m_programLock);
  RetireCurrent();
  std::shared_ptr<ProgramVersion> previous = m_current;
  m_current = std::make_shared<ProgramVersion>();
  m_current->owner = this;
  m_current->number = ++m_programNumber;
  // A compile here would have met the globals this system already holds: those keep their
  // values and hide a new variable of the same name, as the lists refuse a taken name. The
  // locals of "voicemain" that the other system's globals borrow are lent again here, to each
  // trunk when it moves to this program.
  std::vector<const CScriptVar*> lent;
  for (int t = 0; t < trunkCount && t < compiled.trunkCount; ++t) {
    CVarList& from = *compiled.globalLists[t];
    CVarList& to = *globalLists[t];
    for (const auto& [varName, var] : from.Vars()) {
      if (from.Owns(var)) {
        to.AddOwned(std::make_unique<CScriptVar>(*var));
      } else {
        lent.push_back(var);
      }
    }
  }
  std::sort(lent.begin(), lent.end());
  for (auto& [trunk, list] : compiled.globalLists) list->ForgetVariables(lent);
  std::swap(scriptFiles, compiled.scriptFiles);
  std::swap(sourceTable, compiled.sourceTable);
  std::swap(funcTable, compiled.funcTable);
  std::swap(lineIndex, compiled.lineIndex);
  voiceMain = std::exchange(compiled.voiceMain, nullptr);
  freeMain = std::exchange(compiled.freeMain, nullptr);
  downMain = std::exchange(compiled.downMain, nullptr);
  dbConnText = compiled.dbConnText;
  errorCount = compiled.errorCount;
  warningCount = compiled.warningCount;
  // Records reach the globals, the module tables and the working storage through their
  // function's context, which is this system's from now on.
  for (auto& [name, func] : funcTable) {
    func->owner = this;
    func->context = &m_run;
  }
  compiled.PointTrunkCells();
  for (CRunFuncBase* main : {voiceMain, freeMain, downMain})
    if (main) std::fill(main->caller.begin(), main->caller.end(), nullptr);
  // Trunks without a call move now; a free flow that stands at its top has not started.
  size_t staying = 0;
  for (int t = 0; t < trunkCount; ++t) {
    if (m_callRuns[size_t(t)]) {
      ++staying;
    } else {
      MoveVoiceToCurrent(t);
    }
    const CRunFuncBase* free = freeCells[t].func;
    const CRunFuncBase* freeTop = MainsOf(FreeVersion(t)).free;
    if (!free || (free == freeTop && free->AtFirst(t))) MoveFreeToCurrent(t);
  }
  const uint64_t before = previous->number;
  const bool kept = previous.use_count() > 1;
  const bool hadProgram = !previous->funcTable.empty();
  previous.reset();
  if (hadProgram)
    Notice("程序版本 " + std::to_string(m_current->number) + " 已启用" +
           (kept ? ", " + std::to_string(staying) + " 个通话仍用版本 " + std::to_string(before) : ""));
}
