#pragma once
// CVSystem: the script engine as the two programs see it. It owns the compiled program and
// every variable of every trunk, binds the two function modules, drives compiles and answers
// the studio's queries. One thread compiles and queries; the debug link's thread only touches
// the debug switches and breakpoint flags.
//
// The compiler (script/compiler/) is driven from here and knows this object only through the
// interfaces it implements for it: the loader's owner, which takes the functions, globals and
// includes of a file, and the message sink, which counts errors and warnings and forwards
// every message to the callback.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "script/compiler/loader.h"
#include "script/compiler/script_compiler.h"
#include "script/program/program.h"
#include "script/program/run_context.h"
#include "value/param_list.h"

#if defined(__GNUC__)
#define TESSEL_API __attribute__((visibility("default")))
#else
#define TESSEL_API
#endif

// Where compile messages go: (context, 0, 0, GBK text).
using VSMsgCallback = void (*)(void* context, int, int, const char* text);

class TESSEL_API CVSystem : public RunHost, public CLarkspurtOwner {
public:
  CVSystem(int firstTrunk = 0, int trunkCount = 1, bool debugLink = true, int r1 = 0, int r2 = 0,
           int r3 = 0, int r4 = 0, int r5 = 0, int r6 = 0);
  virtual ~CVSystem();
  CVSystem(const CVSystem&) = delete;
  CVSystem& operator=(const CVSystem&) = delete;

  // ---- compile driver ----
  // False when the file cannot be read. A main load clears the program first.
  bool LoadFile(const char* path, bool main);
  // Compiles `text` under the name `name` (the studio passes the editor's text).
  bool LoadScript(const char* name, const char* text, int length, bool main);
  // Forwards a GBK text to the message sink when both sink and context are set.
  void AddMsg(int, int, const char* text);
  bool AddFunc(std::unique_ptr<CFunctionAct> func) override;
  bool AddQuanVar(const char* text) override;
  // An #include of the loader at stored line `lineIndex`: refuses a file that is already
  // being loaded (a cycle), skips one that this compile has loaded already (two files that
  // include one library) and reports a file that cannot be read.
  void LoadIncludeFile(const std::string& fsPath, int lineIndex) override;
  void LearComplie();
  // Takes over the program of a main compile that `compiled` (a system of the same trunk
  // count, usually without a debug link) has made, as the current program: globals this
  // system already has keep their values, the new ones are added. `compiled` is left with no
  // program. This lets a host compile on a thread of its own while its trunks go on running.
  //
  // Programs are versioned: a trunk whose call is in progress (its voice flow has run since
  // the call began, or its down flow is still running) finishes that call, down flow
  // included, on the program it started with, which stays alive (a ProgramVersion) until the
  // last such call has ended; its voicemain locals stay the trunk's globals meanwhile. Every
  // other trunk moves to the new program at once; a free flow that is running moves at its
  // next start.
  void AdoptProgram(CVSystem& compiled);
  // The number of the current program (each adoption counts one) and of the program trunk
  // t's call runs.
  uint64_t ProgramNumber() const;
  uint64_t TrunkProgramNumber(int t) const;
  // How many programs besides the current one calls still run.
  size_t RetiredPrograms() const;
  // Where the engine says what happens to program versions (a trunk's call takes a newer
  // program, an old one is released): one UTF-8 line each, on the scheduling thread (or in
  // AdoptProgram). Without a sink nothing is said.
  void (*noticeSink)(void* context, const char* utf8Line) = nullptr;
  void* noticeContext = nullptr;
  void SaveComplie(const char*) {}
  void LoadComplie(const char*, int) {}

  // Counts one error and sends the message built from a GBK printf format.
  void AddError(const char* gbkFormat, ...) __attribute__((format(printf, 2, 3)));
  // Counts one warning and sends its message.
  void AddWarning(const char* gbkFormat, ...) __attribute__((format(printf, 2, 3)));
  // Sends a message without counting it.
  void AddInfo(const char* gbkFormat, ...) __attribute__((format(printf, 2, 3)));
  // The compiler's messages: errors and warnings counted, everything sent through AddMsg.
  void CompileError(const std::string& text) override;
  void CompileWarning(const std::string& text) override;
  void CompileNote(const std::string& text) override;
  bool HearsNotes() const override { return msgCallback && msgContext; }

  // ---- module binding ----
  void LoadVCoreFunc();
  void LoadNoreFunc();

  // ---- the compiler's operations on this system's program (script/compiler/script_compiler.h) ----
  // Compiles every registered source function not compiled yet.
  void FenXiFunction() { m_compiler.FenXiFunction(); }
  bool ChangZhongToHou(int line, CRunFuncBase* func, std::string_view text,
                       CStringArray& postfix, CUIntArray& codes, std::string* rendering = nullptr) {
    return m_compiler.ChangZhongToHou(line, func, text, postfix, codes, rendering);
  }
  bool HaveBiaoDaVar(int line, CRunFuncBase* func, const CStringArray& postfix,
                     const CUIntArray& codes) {
    return m_compiler.HaveBiaoDaVar(line, func, postfix, codes);
  }
  bool HaveVar(const std::string& funcName, const std::string& varName) const {
    return m_compiler.HaveVar(funcName, varName);
  }
  static int GetFuHaoNo(std::string_view token) { return ScriptCompiler::GetFuHaoNo(token); }
  static bool IsData(const std::string& text) { return ScriptCompiler::IsData(text); }
  static int GetDataType(const std::string& text) { return ScriptCompiler::GetDataType(text); }
  static bool IsNotInKuo2(std::string_view text) { return ScriptCompiler::IsNotInKuo2(text); }
  static bool IsNotInKuo(const std::string& text) { return ScriptCompiler::IsNotInKuo(text); }
  static int GetKuoCount(const std::string& text) { return ScriptCompiler::GetKuoCount(text); }

  // ---- running trunks (one scheduling thread) ----
  void InitOneTrunk(int t);
  void RunTrunk(int t);
  void InitOneFreeTrunk(int t);
  bool RunFreeTrunk(int t);
  void InitOneDownTrunk(int t);
  bool RunDownTrunk(int t);
  // The end of trunk t's call: runs downmain as far as it goes now. True when it has ended
  // (the core has been told); false while a record waits for a function that completes later
  // (an SQL call, a prompt), and then ContinueEndTrunk runs it on, once per pass, until it
  // ends or downLimitMs has passed (the flow is then ended and says so).
  bool EndTrunk(int t);
  bool ContinueEndTrunk(int t);
  uint32_t downLimitMs = 30000;
  // Sends the locals of trunk t to the debugger, tagged with a source line.
  void PostQuiver(int t, int line) override;
  // The global of trunk t with that name, or null.
  CScriptVar* GetOneTrunkVar(int t, const std::string& name) const;
  // Enters a variable (not owned) in the globals of t; false when t has none or the name is taken.
  bool AddSysOneTrunkVar(int t, CScriptVar* var);
  // The debug link's command handler (context: the CVSystem).
  static void DebugCommand(void* context, int32_t type, const char* detail, const void* data,
                           int32_t reserved);

  // ---- queries ----
  void GetIVRFuncName(CStringArray& out) const;
  void GetNormalFuncName(CStringArray& out) const;
  void GetOneScriptFunc(const char* path, CStringArray& out) const;
  void GetOneFuncVar(const char* funcName, CStringArray& out) const;
  void GetOneFuncVarEx(const char* funcName, CStringArray& funcs, CStringArray& vars) const;
  void GetNowScript(CStringArray& out) const;
  void GetScripFileName(CStringArray& out) const;
  int GetScriptCount() const;
  const SourceLineMap* GetOneScript(int index, std::string& path) const;
  const SourceLineMap* GetOneScript2(const char* path) const;

  // Registered (not yet compiled) source functions, in name order.
  void GetSourceFuncNames(CStringArray& out) const;
  const CFunctionAct* FindSourceFunc(const std::string& name) const;

  // Trimming as the loader does it: only the space character is blank.
  static const char* DelLeftKong(const char* text);
  static void DelRightKong(char* text);

  // ---- faults that end a flow ----
  // Where the runtime says that it ended a trunk's flow for a fault rather than at its end
  // (a missing variable, a recursive call, a missing function or label, a downmain that does
  // not end): one UTF-8 line with the trunk, file, line, function and reason, at most once
  // per trunk and call. The host shows it in the debug list window; without a sink nothing
  // is said. Called on the scheduling thread.
  void (*faultSink)(void* context, const char* utf8Line) = nullptr;
  void* faultContext = nullptr;
  // Says why trunk t's flow ends (once per trunk and call) and gives the null that ends it.
  CRunFuncBase* FlowFault(int t, const CRunFuncBase& func, const OneHangRunST* rec,
                          const std::string& reason) override;
  // How long a goto whose label does not exist is retried before its flow is ended.
  static constexpr uint32_t kMissingLabelMs = ::kMissingLabelMs;
  // True while trunk t's goto `rec` may still wait for its label; false once it waited too long.
  bool LabelMayWait(int t, const OneHangRunST* rec) override;

  // ---- state ----
  std::string dbConnText;
  // Written by the debug link's receiving thread, read by the scheduling thread.
  std::atomic<int32_t> debugOn{0};
  std::atomic<int32_t> debugTrunk{-1};
  int32_t errorCount = 0;
  // Counted apart from errors: a warning never makes a compile fail.
  int32_t warningCount = 0;
  bool debugLink = false;
  // Set when the link was started: whether its command socket opened, and the address and
  // port it was told to bind, so the host can say where it could not listen.
  bool debugLinkOpen = false;
  std::string debugLinkAddress;
  int debugLinkPort = 0;
  CStringArray scriptFiles;
  // Exports of the telephony module resolved by name; null when missing.
  void* coreInit = nullptr;
  GetModeFuncFn coreModeFunc = nullptr;
  void (*coreFreeTrunk)(int trunk) = nullptr;
  void (*coreStartTrunk)(int trunk, int state) = nullptr;
  void (*coreEndTrunk)(int trunk) = nullptr;
  int32_t (*coreTrunkState)(int trunk) = nullptr;
  ModuleFuncTable ivrFuncs;
  ModuleFuncTable normalFuncs;
  GetModeFuncFn normalModeFunc = nullptr;
  void* coreModule = nullptr;
  void* normalModule = nullptr;
  std::map<std::string, SourceLineMap> lineIndex;
  CRunFuncBase* voiceMain = nullptr;
  CRunFuncBase* freeMain = nullptr;
  CRunFuncBase* downMain = nullptr;
  std::map<int, OneTrunkRunState> voiceCells, freeCells, downCells;
  CompiledFuncTable funcTable;
  int32_t trunkCount = 0;
  std::map<int, std::unique_ptr<CVarList>> globalLists;
  void* msgContext = nullptr;
  VSMsgCallback msgCallback = nullptr;
  std::map<std::string, std::unique_ptr<CFunctionAct>> sourceTable;

  CVarList* GlobalList(int trunk) const {
    return trunk >= 0 && size_t(trunk) < m_globalOf.size() ? m_globalOf[size_t(trunk)] : nullptr;
  }

  struct ProgramVersion;

private:
  // The program trunk t's call (voice and down flows) runs, and the one its free flow runs;
  // never null.
  ProgramVersion& VoiceVersion(int t) const;
  ProgramVersion& FreeVersion(int t) const;
  // The functions of a version: the system's own fields for the current one.
  struct Mains {
    CRunFuncBase* voice;
    CRunFuncBase* free;
    CRunFuncBase* down;
    const CompiledFuncTable* table;
    const std::map<std::string, SourceLineMap>* lines;
  };
  Mains MainsOf(const ProgramVersion& version) const;
  // Moves trunk t's call, or its free flow, to the current program (program lock held).
  void MoveVoiceToCurrent(int t);
  void MoveFreeToCurrent(int t);
  void InitVersions();
  // The current program's code moves into its version (m_current), for the calls that run it.
  void RetireCurrent();
  // The lent voicemain locals of `version` for trunk t (into t's globals) and out again.
  void LendLocals(const ProgramVersion& version, int t);
  void TakeBackLocals(const ProgramVersion& version, int t);
  void Notice(const std::string& utf8Line) const;
  void PointTrunkCells();
  void StartDebugLink();
  void StopDebugLink();
  void LinkProgram();
  bool TrunkReserved(int t) const;
  OneTrunkRunState* Cell(std::map<int, OneTrunkRunState>& cells, int t);
  static OneTrunkRunState* CellOf(const std::vector<OneTrunkRunState*>& byTrunk, int t) {
    return t >= 0 && size_t(t) < byTrunk.size() ? byTrunk[size_t(t)] : nullptr;
  }
  void ResetFlow(std::map<int, OneTrunkRunState>& cells, CRunFuncBase* main, int t);
  bool StepFlow(OneTrunkRunState& cell, CRunFuncBase* main, int t);
  // The flow cells by trunk number, for the scheduling thread's every step.
  std::vector<OneTrunkRunState*> m_voiceCellOf, m_freeCellOf, m_downCellOf;
  std::vector<CVarList*> m_globalOf;
  // What the program reaches of this system while it runs; every function points at it.
  RunContext m_run;
  // Files being loaded right now, outermost first: an include of one of them is a cycle.
  std::vector<std::string> m_loading;
  // Every file loaded since the compile began, by the same identity.
  std::set<std::string> m_loaded;
  // The line index of the file whose function is being compiled.
  SourceLineMap* m_fileLines = nullptr;
  // The debug link's thread looks records up in the line index to set breakpoints; an
  // adopted program replaces the index while that thread may be running.
  std::mutex m_programLock;
  // Per trunk: the fault of this call was said; the goto that waits for a missing label, and
  // since when.
  std::vector<uint8_t> m_faultShown;
  // Per trunk: when the end of its call began.
  std::vector<uint32_t> m_downSince;
  enum class DownProgress { kEnded, kWaiting };
  DownProgress StepDownFlow(int t, int budget);
  bool FinishEndTrunk(int t, DownProgress progress);
  std::vector<const OneHangRunST*> m_labelWait;
  std::vector<uint32_t> m_labelWaitSince;
  // Program versions. The current program's code is in this system's fields; m_current only
  // stands for it (and takes the code when it is retired). Per trunk: the version of its call
  // and of its free flow, and whether a call runs (its voice flow has stepped since the call
  // began, or its down flow has not ended).
  // Retired versions still alive: a version counts itself out when it goes, so that a call's
  // start asks a number instead of walking every trunk's versions. Declared before the
  // versions, which may still count out while the system is destroyed.
  size_t m_retiredAlive = 0;
  std::shared_ptr<ProgramVersion> m_current;
  std::vector<std::shared_ptr<ProgramVersion>> m_voiceOn, m_freeOn;
  std::vector<uint8_t> m_callRuns;
  uint64_t m_programNumber = 0;
  // Compiles into this system's tables and reports here; last, so that everything it refers
  // to is there before it.
  ScriptCompiler m_compiler;
};
