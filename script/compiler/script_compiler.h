#pragma once
// The statement and expression compiler: the source functions that the loader registered
// become compiled functions of the program it is given, and what it finds on the way goes to
// the sink it is handed. It knows the script system only as the owner pointer that every
// compiled function carries; the system drives it (after each loaded file, and the checks of
// the whole program once the main file is in).
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "script/compiler/compile_sink.h"
#include "script/program/program.h"
#include "script/program/run_context.h"

// The parts of a script system's program that a compile reads and fills in. They belong to
// the system and outlive the compiler.
struct CompileTarget {
  std::map<std::string, std::unique_ptr<CFunctionAct>>& sourceTable;  // what the loader registered
  CompiledFuncTable& funcTable;
  std::map<std::string, SourceLineMap>& lineIndex;
  CRunFuncBase*& voiceMain;
  CRunFuncBase*& freeMain;
  CRunFuncBase*& downMain;
  std::string& dbConnText;  // the connection text of the last getdbconn call with a literal
  // Where the compiled functions run: the trunks' globals that names are checked against, and
  // the module tables that tell module calls from script calls.
  RunContext& run;
  CVSystem* owner;  // what each compiled function names as its owner
  const int32_t& trunkCount;
};

class ScriptCompiler {
public:
  ScriptCompiler(CompileTarget target, CompileSink& sink) : m_target(target), m_sink(sink) {}
  ScriptCompiler(const ScriptCompiler&) = delete;
  ScriptCompiler& operator=(const ScriptCompiler&) = delete;

  // ---- expressions ----
  // Fills the arrays with the postfix form of `text`. False (with a message) when the text
  // cannot be compiled; the function being compiled then stops.
  bool ChangZhongToHou(int line, CRunFuncBase* func, std::string_view text,
                       CStringArray& postfix, CUIntArray& codes, std::string* rendering = nullptr);
  static int GetFuHaoNo(std::string_view token);
  // ChangZhongToHou and HaveBiaoDaVar for a record's expression, through the compiler's
  // working arrays. Also appends the expression's evaluation tokens to the function and says
  // where.
  bool CompileExpression(int line, CRunFuncBase* func, std::string_view text, PostfixExpr& out,
                         EvalSpan& program);
  bool HaveBiaoDaVar(int line, CRunFuncBase* func, const CStringArray& postfix,
                     const CUIntArray& codes);
  bool HaveVar(const std::string& funcName, const std::string& varName) const;
  // The same for the function being compiled, without looking it up by name.
  bool HaveVar(const CRunFuncBase& func, std::string_view varName) const;
  static bool IsData(const std::string& text);
  static int GetDataType(const std::string& text);
  static bool IsNotInKuo2(std::string_view text);
  static bool IsNotInKuo(const std::string& text);
  static int GetKuoCount(const std::string& text);

  // ---- statements ----
  // Compiles every registered source function not compiled yet, in name order.
  void FenXiFunction();
  void FenXiOneFunc(const CFunctionAct& act);
  int FenXiOneHang(int i, CRunFuncBase* f, const CFunctionAct& act, HangInfo& info);
  int FenXiIF(int i, CRunFuncBase* f, const CFunctionAct& act);
  int FenXiFor(int i, CRunFuncBase* f, const CFunctionAct& act, HangInfo& info);
  int FenXiDoUntil(int i, CRunFuncBase* f, const CFunctionAct& act, HangInfo& info);
  int FenXiSelectCase(int i, CRunFuncBase* f, const CFunctionAct& act, HangInfo& info);
  int FenXiOneCase(int i, CRunFuncBase* f, const CFunctionAct& act, HangInfo& info);
  bool AddOneBiaoDaHang(int i, std::string_view text, CRunFuncBase* f, const CFunctionAct& act,
                        const HangInfo& info, const HangKey* nextOverride);
  void AddOneExit(int i, CRunFuncBase* f, const CFunctionAct& act);
  bool AddOneHang(CRunFuncBase* f, OneHangRunST* rec, HangKey key,
                  const CFunctionAct& act, int sourceLine);
  bool AddOneFuncVar(CRunFuncBase* f, std::string_view text, int i);

  // ---- the whole program, once every function is compiled ----
  // Reports calls of script functions that lead back to the caller: a function has one set
  // of per-trunk state, so it cannot be re-entered.
  void CheckRecursion();
  // Warns of names that records look up when they run and that no variable holds.
  void CheckNames();

private:
  void Error(const char* gbkFormat, ...) __attribute__((format(printf, 2, 3)));
  void Warning(const char* gbkFormat, ...) __attribute__((format(printf, 2, 3)));
  void Note(const char* gbkFormat, ...) __attribute__((format(printf, 2, 3)));
  CVarList* Globals() const { return m_target.run.Globals(0); }

  template <class Output>
  bool ToPostfix(int line, CRunFuncBase* func, std::string_view text, Output&& output);
  void CheckIntegers(int line, CRunFuncBase& func, std::string_view text, size_t first);
  // An integer written in a statement (a call argument, a case value), with a warning when it
  // is beyond the 32-bit range.
  int32_t ReadInteger(int line, const std::string& funcName, const std::string& text);
  static bool TokeniseExpression(std::string_view text, std::vector<std::string_view>& tokens);
  HangKey NextKeyFor(int i, const CFunctionAct& act, const HangInfo& info,
                     const HangKey* nextOverride) const;
  // Splits a condition at its comparison operator; false when it has none.
  static bool SplitCondition(std::string_view cond, uint8_t& op, std::string_view& left,
                             std::string_view& right);

  CompileTarget m_target;
  CompileSink& m_sink;
  // The line index of the file whose function is being compiled.
  SourceLineMap* m_fileLines = nullptr;
  // The expression compiler's working buffers, kept from expression to expression: a compile
  // runs on one thread at a time.
  std::string m_exprText;
  std::string m_exprPacked;
  std::vector<uint32_t> m_exprNameAt;
  std::vector<std::string_view> m_exprTokens;
  std::vector<int> m_exprStack;
  std::vector<std::string_view> m_exprNumbers;
};
