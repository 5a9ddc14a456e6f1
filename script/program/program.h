#pragma once
// The compiled program: source functions, compiled functions with their per-trunk state, the
// keyed line records and the variable stores. A script is compiled in memory only. Every
// record names the key of its successor, so the interpreter needs no block stack: it looks up
// the current key, runs that one record and moves to the key the record gives.
#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "value/param_list.h"
#include "value/script_var.h"

class CVSystem;
class CRunFuncBase;
struct RunContext;

// Limits of the model. Names and keys live in 20-byte fields elsewhere in the system (the
// debug link, the variable report), so they hold at most 19 bytes.
inline constexpr int kMaxNameBytes = 19;
inline constexpr int kMaxFuncLines = 5000;
inline constexpr int kMaxParams = 10;
inline constexpr int kMaxCallArgs = 30;
inline constexpr int kMaxOutArgs = 10;
inline constexpr int kMaxCaseTextBytes = 49;
inline constexpr int kMaxTrunks = 360;

// The key that means "leave the function".
inline constexpr const char* kLeaveKey = "-1";

// The key of a line record. Every key is the number of a body line ("%d"), the loop test of
// a "for" line ("%d_ifbegin"), the end key ("-1") or none (""); it is kept as one integer,
// so that the thousands of keys a compile makes cost nothing to make, copy, compare or look
// up. Text() gives the key as the debug link and the messages write it.
class HangKey {
public:
  constexpr HangKey() = default;
  // The key of line `line`; the line -1 (what the block scanners return when nothing
  // follows) is the end key, as its text "-1" is.
  static constexpr HangKey Line(int line) { return line >= 0 ? HangKey(2 * line) : End(); }
  static constexpr HangKey LoopTest(int line) { return line >= 0 ? HangKey(2 * line + 1) : End(); }
  static constexpr HangKey End() { return HangKey(kEnd); }
  // Reads a key's text: a number or a number with "_ifbegin" names a record; a text whose
  // leading integer is -1 is the end key; any other text names nothing.
  static HangKey Parse(std::string_view text);

  bool empty() const { return m_code == kNone; }
  bool IsEnd() const { return m_code == kEnd; }
  bool IsRecord() const { return m_code >= 0; }
  bool IsLoopTest() const { return m_code >= 0 && (m_code & 1); }
  // The record table's slot: 2 * line, + 1 for a loop test; -1 when the key names no record.
  int32_t Slot() const { return m_code >= 0 ? m_code : -1; }
  int LineIndex() const { return m_code >= 0 ? m_code / 2 : -1; }
  std::string Text() const;

  friend bool operator==(HangKey a, HangKey b) { return a.m_code == b.m_code; }
  friend bool operator==(HangKey a, std::string_view text) { return a.Text() == text; }
  friend std::ostream& operator<<(std::ostream& os, HangKey key);

private:
  static constexpr int32_t kNone = INT32_MIN;      // no key
  static constexpr int32_t kUnknown = INT32_MIN + 1;  // a text that names no record
  static constexpr int32_t kEnd = -1;
  constexpr explicit HangKey(int32_t code) : m_code(code) {}
  int32_t m_code = kNone;
};

// One source function, as the loader split it off its file.
class CFunctionAct {
public:
  CFunctionAct() = default;
  CFunctionAct(const CFunctionAct&) = delete;  // the lines view the object's own text
  CFunctionAct& operator=(const CFunctionAct&) = delete;
  virtual ~CFunctionAct() = default;

  std::string fileName;  // lower-cased path of the file that holds the function
  std::string funcName;  // as written after "function", lower-cased
  int lineCount = 0;     // body lines, strictly between the header and its end line
  // The texts of the lines and labels, each followed by a NUL, in one block: a function's
  // lines cost one allocation, not one each. Set once by the loader; the views below point
  // into it.
  std::string body;
  std::vector<std::string_view> lineText;                // statement text, label removed
  std::vector<std::optional<std::string_view>> lineLabel;  // label written before ':', if any
  std::vector<int> lineSource;                           // zero-based line in the source file
  int paramCount = 0;
  std::vector<std::string> paramName;  // declaration order, without any "out " marker
};

enum HangKind : uint8_t {
  kHangAssign = 0,
  kHangNever = 1,  // never produced; the interpreter stops the trunk on it
  kHangIf = 2,
  kHangForTest = 3,
  kHangExit = 4,
  kHangDoUntil = 5,
  kHangSelect = 6,
  kHangCase = 7,
  kHangGoto = 8,
  kHangCall = 9,
};

// ORDER compare-ops: the compiler searches a condition for these texts in this order, so
// ">=" is found before ">" and "<>" before "<".
enum CompareOp : uint8_t { kCmpGe = 0, kCmpNe = 1, kCmpGt = 2, kCmpLe = 3, kCmpLt = 4, kCmpEq = 5 };
inline constexpr std::array<const char*, 6> kCompareOpText = {">=", "<>", ">", "<=", "<", "="};

enum CaseForm : uint8_t { kCaseLiteral = 0, kCaseVariable = 1, kCaseRange = 2, kCaseIs = 3, kCaseElse = 4 };

// Token codes of a compiled expression. 4 and 5 exist only while compiling; readers treat 7
// like 6.
enum TokenCode : uint32_t {
  kTokPlus = 0, kTokMinus = 1, kTokMul = 2, kTokDiv = 3,
  kTokClose = 4, kTokOpen = 5, kTokOperand = 6, kTokOther = 7,
};

enum ArgMode : uint8_t { kArgConstant = 0, kArgByValue = 1, kArgOut = 2 };

struct OneHangRunST;

// Memory of one function's compiled program that never moves and is dropped whole with the
// function: its records, their texts (each stored once with a NUL after it) and their
// argument arrays. A compile makes a few blocks per function instead of an allocation per
// record or text.
class FunctionArena {
public:
  // A stable copy of `text` (which may hold NULs of its own), NUL-terminated.
  const char* Store(std::string_view text);
  // Stable room for `count` objects of type T (trivially destructible), default-initialised.
  template <class T>
  T* Allocate(size_t count) {
    static_assert(std::is_trivially_destructible_v<T>);
    if (count == 0) return nullptr;
    char* at = Reserve(count * sizeof(T), alignof(T));
    return new (at) T[count];
  }

private:
  char* Reserve(size_t bytes, size_t align);
  static constexpr size_t kBlockBytes = 16384;
  std::vector<std::unique_ptr<char[]>> m_blocks;
  size_t m_used = kBlockBytes;  // in the last block; a full block asks for a new one
};

// A text of a record (a name, a case text, a callee): NUL-terminated, kept by the function's
// text arena, never null.
class RecText {
public:
  RecText() = default;
  explicit RecText(const char* stored) : m_text(stored) {}
  bool empty() const { return m_text[0] == '\0'; }
  size_t size() const { return std::char_traits<char>::length(m_text); }
  const char* c_str() const { return m_text; }
  operator std::string_view() const { return m_text; }
  std::string str() const { return m_text; }
  friend bool operator==(RecText a, std::string_view b) { return std::string_view(a) == b; }

private:
  const char* m_text = "";
};

// A run of objects in the function's text arena, sized once.
template <class T>
class ArenaSpan {
public:
  ArenaSpan() = default;
  ArenaSpan(T* data, size_t size) : m_data(data), m_size(uint32_t(size)) {}
  size_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }
  T& operator[](size_t k) const { return m_data[k]; }
  T* begin() const { return m_data; }
  T* end() const { return m_data + m_size; }

private:
  T* m_data = nullptr;
  uint32_t m_size = 0;
};

// A compiled expression as the compiler leaves it: postfix tokens with their token codes,
// each stored as its code byte, its text and a NUL in the function's text arena.
class PostfixExpr {
public:
  PostfixExpr() = default;
  PostfixExpr(const char* packed, uint32_t count) : m_packed(packed), m_count(count) {}
  size_t size() const { return m_count; }
  bool empty() const { return m_count == 0; }
  // Calls f(token, code) for every token in order; a token's data is NUL-terminated and
  // lives as long as the function.
  template <class F>
  void ForEach(F&& f) const {
    const char* p = m_packed;
    for (uint32_t k = 0; k < m_count; ++k) {
      const uint32_t code = uint8_t(*p++);
      const std::string_view token(p);
      f(token, code);
      p += token.size() + 1;
    }
  }

private:
  const char* m_packed = nullptr;
  uint32_t m_count = 0;
};

// Where a key leads, resolved once after compiling: the record it names, or the end key
// ("-1", which leaves the function), or neither (a key that names no record, which also
// ends the function but is not the end key).
struct HangLink {
  OneHangRunST* rec = nullptr;
  bool end = false;
};

// A variable name as a record uses it, resolved after compiling. Locals and parameters of
// the record's own function are fixed once compiled, so they resolve to a slot; any other
// name is looked up in the trunk's globals when the record runs, since globals can be added
// while the program runs. A loop value (a "for" limit or step computed when the loop starts)
// is a slot of its function too.
struct VarRef {
  enum Scope : uint8_t { kNone, kLocal, kParam, kGlobal, kLoopValue };
  Scope scope = kNone;
  int32_t slot = 0;
  // Looked up in the globals when the scope is kGlobal: then it points at the function's own
  // copy of the name (CRunFuncBase::LinkVar), which lives as long as the compiled program.
  const char* name = nullptr;
};

// A successor key as the compiler writes it, and where it leads once linked. A record's jump
// fields are of this type, so linking resolves them all in one loop.
struct RecJump : HangKey {
  HangLink link;
  RecJump& operator=(HangKey key) {
    HangKey::operator=(key);
    return *this;
  }
};

// A variable name as a record writes it, and the variable it resolves to once linked (an empty
// name resolves to nothing). A record's variable names are of this type, so linking resolves
// them all in one loop.
struct RecVar : RecText {
  VarRef ref;
  RecVar& operator=(RecText text) {
    RecText::operator=(text);
    return *this;
  }
};

// One item of a compiled expression, with its operand already parsed.
struct EvalToken {
  enum What : uint8_t { kAdd = 0, kSub = 1, kMul = 2, kDiv = 3, kLiteral, kVariable, kSkip };
  What what = kSkip;
  // kVariable, until linked: the index of the function's own variable the compiler found
  // under the name (CRunFuncBase::OwnIndex), or -1 to look the name up when linking.
  int16_t own = -1;
  const CScriptVar* literal = nullptr;  // kLiteral: the number or text, among the literals
  VarRef var;                           // kVariable
};

// Values that never move once made, kept in blocks of 64.
class LiteralStore {
public:
  LiteralStore() = default;
  LiteralStore(const LiteralStore&) = delete;
  LiteralStore& operator=(const LiteralStore&) = delete;
  ~LiteralStore() { clear(); }
  CScriptVar& emplace_back() {
    if (m_size == m_blocks.size() * kBlock) m_blocks.push_back(std::make_unique_for_overwrite<Block>());
    CScriptVar* value = new (m_blocks.back()->at(m_size % kBlock)) CScriptVar();
    ++m_size;
    return *value;
  }
  size_t size() const { return m_size; }
  void clear() {
    for (size_t k = 0; k < m_size; ++k) m_blocks[k / kBlock]->at(k % kBlock)->~CScriptVar();
    m_blocks.clear();
    m_size = 0;
  }

private:
  static constexpr size_t kBlock = 64;
  struct Block {
    alignas(CScriptVar) std::byte bytes[kBlock * sizeof(CScriptVar)];
    CScriptVar* at(size_t k) { return reinterpret_cast<CScriptVar*>(bytes) + k; }
  };
  std::vector<std::unique_ptr<Block>> m_blocks;
  size_t m_size = 0;
};

// The compiled expressions of one function: the tokens of all its records in one array and
// their literals beside them, made as the records are compiled. The literals never move, so
// a token points at its own.
struct EvalProgram {
  std::vector<EvalToken> tokens;
  LiteralStore literals;
};

// The integer a number literal stands for: an optional "-" and the leading decimal digits; a
// value beyond the 32-bit range stops at its nearer end (2147483647 or -2147483648) instead of
// wrapping, and *beyondRange says so, for the compiler to warn. The compiler (call arguments,
// case values, negative numbers in expressions) and the evaluator (expression operands) both
// read integers with it, so a literal has one value wherever it is written.
int32_t ReadIntLiteral(std::string_view text, bool* beyondRange = nullptr);

// Appends the token for one postfix item (a number or text operand parsed, an operator's
// code taken); a variable's token gets its name and is left for the caller to resolve.
// `text` is NUL-terminated and must outlive the token when it names a variable.
EvalToken& AppendEvalToken(std::string_view text, uint32_t code, EvalProgram& into);

// Where one expression's tokens stand in its function's EvalProgram.
struct EvalSpan {
  uint32_t first = 0;
  uint32_t count = 0;
};

// How a call record reaches its function, resolved after compiling.
enum CalleeKind : uint8_t { kCalleeNone, kCalleeIvr, kCalleeNormal, kCalleeScript };

// One compiled line. Only the fields of the record's own kind are meaningful; the record owns
// its expression arrays and the constants among its call arguments.
struct OneHangRunST {
  OneHangRunST() = default;
  OneHangRunST(const OneHangRunST&) = delete;
  OneHangRunST& operator=(const OneHangRunST&) = delete;

  // Written by the debug link's receiving thread, read by the scheduling thread.
  std::atomic<uint8_t> breakpoint{0};
  uint8_t kind = kHangNever;
  uint8_t compareOp = kCmpEq;  // kinds 2, 5 and case form 3
  uint8_t caseForm = kCaseElse;
  uint8_t litIsText = 0;
  uint8_t argCount = 0;
  std::atomic<uint8_t> stepNegative{0};
  // Set when the record has run while line coverage is counted (SetLineCoverage).
  uint8_t hit = 0;
  int32_t sourceLine = 0;  // -1 for the loop-test record of a "for" line
  HangKey key;
  RecJump nextKey;
  RecVar name;  // target, condition variable, loop variable, selector, label or exit text

  // Compiled right side: kinds 0, 2, 5 and case form 3.
  PostfixExpr postfix;

  RecJump trueKey, falseKey;  // kind 2

  // kind 3 (for test); bodyKey and exitKey also serve kind 5
  RecVar limitName, stepName;
  float limitValue = 0;
  RecJump exitKey, bodyKey;
  // A limit or step written as an expression: computed, when the loop starts, into the loop
  // value that limitName or stepName names (empty spans otherwise).
  EvalSpan limitOnce, stepOnce;
  // The record that starts a "for" loop (its first assignment) points at the loop's test when
  // that has expressions to compute.
  const OneHangRunST* startsLoop = nullptr;

  HangKey endKey;  // kinds 6 and 7

  // kind 7 (case)
  RecJump matchKey, nextCaseKey;
  RecText litText;
  int32_t litInt = 0;
  RecVar caseVar;
  RecVar lowName, highName;
  float lowValue = 0, highValue = 0;

  // kind 9 (call): one entry per argument, at most 30. A constant argument is one of the
  // function's literals.
  RecText funcName;
  ArenaSpan<CScriptVar*> args;
  ArenaSpan<uint8_t> argMode;

  // ---- resolved after compiling, read by the interpreter (and the links and refs above) ----
  OneHangRunST* labelTarget = nullptr;  // kind 8
  EvalSpan program;  // the expression, operands parsed, in the function's `eval`
  // Numbers and literals as values, among the function's literals (eval.literals): the loop
  // limit, the case literal or the range's low bound in the first, the range's high bound in
  // the second. Set for the records of those kinds when they are made.
  const CScriptVar* constValue = nullptr;
  const CScriptVar* highConst = nullptr;
  CalleeKind calleeKind = kCalleeNone;
  ScriptModuleFunc moduleFunc = nullptr;
  CRunFuncBase* callee = nullptr;
  ArenaSpan<VarRef> argVars;

  // The fields that linking resolves, whatever the record's kind.
  std::array<RecJump*, 7> Jumps() { return {&nextKey, &trueKey, &falseKey, &bodyKey, &exitKey, &matchKey, &nextCaseKey}; }
  std::array<RecVar*, 6> Vars() { return {&name, &limitName, &stepName, &caseVar, &lowName, &highName}; }
};
// Whether running a record marks it `hit`: off unless a flow-test runner asks, so that a
// host's trunks never write to their program's records.
void SetLineCoverage(bool on);

// A record and everything it refers to live in its function's arena, so records are dropped
// with the arena's blocks, without being visited.
static_assert(std::is_trivially_destructible_v<OneHangRunST>);

// A function's line records, found by key. Every key the compiler gives a record is a line's
// number ("%d") or the loop test of a "for" line ("%d_ifbegin"), so records sit in one array
// indexed by line and kind, and a key is found by reading its number rather than by comparing
// texts: a compile makes thousands of records and the link pass looks up every key they name.
// Iteration runs in line order, a loop test right after the record of its own line.
class HangTable {
public:
  struct Entry {
    HangKey first;  // the key
    OneHangRunST* second;
  };
  class Iterator {
  public:
    Iterator(const std::vector<OneHangRunST*>* slots, size_t at) : m_slots(slots), m_at(at) { Skip(); }
    Entry operator*() const { return {(*m_slots)[m_at]->key, (*m_slots)[m_at]}; }
    Iterator& operator++() {
      ++m_at;
      Skip();
      return *this;
    }
    bool operator!=(const Iterator& other) const { return m_at != other.m_at; }
    bool operator==(const Iterator& other) const { return m_at == other.m_at; }

  private:
    void Skip() {
      while (m_at < m_slots->size() && !(*m_slots)[m_at]) ++m_at;
    }
    const std::vector<OneHangRunST*>* m_slots;
    size_t m_at;
  };

  HangTable() = default;
  HangTable(const HangTable&) = delete;
  HangTable& operator=(const HangTable&) = delete;
  ~HangTable();

  // Stores the record (made by CRunFuncBase::NewRecord) under rec->key; false when the key
  // is taken or is no record key. The table does not own its records: the function's arena
  // does.
  bool Add(OneHangRunST* rec) {
    const int32_t slot = rec->key.Slot();
    if (slot < 0) return false;
    if (size_t(slot) >= m_slots.size()) m_slots.resize(std::max(size_t(slot) + 1, m_slots.size() * 2), nullptr);
    if (m_slots[size_t(slot)]) return false;
    m_slots[size_t(slot)] = rec;
    ++m_count;
    return true;
  }
  OneHangRunST* Find(HangKey key) const {
    const int32_t slot = key.Slot();
    return slot >= 0 && size_t(slot) < m_slots.size() ? m_slots[size_t(slot)] : nullptr;
  }
  OneHangRunST* Find(std::string_view key) const { return Find(HangKey::Parse(key)); }
  OneHangRunST* at(std::string_view key) const { return Find(key); }
  size_t size() const { return m_count; }
  bool empty() const { return m_count == 0; }
  void clear();
  // Room for the records of a function of `lines` lines, made before compiling it.
  void reserve(int lines) { m_slots.reserve(size_t(std::max(lines, 0)) * 2 + 2); }
  Iterator begin() const { return {&m_slots, 0}; }
  Iterator end() const { return {&m_slots, m_slots.size()}; }

private:
  std::vector<OneHangRunST*> m_slots;  // 2 * line, + 1 for a loop test
  size_t m_count = 0;
};

// A trunk's global variables. File-level globals are owned by the list; the locals of
// "voicemain" (and variables a module enters) are only referenced.
class CVarList {
public:
  virtual ~CVarList();

  CScriptVar* Find(std::string_view name) const;
  // False (and the variable is deleted) when the name is taken.
  bool AddOwned(std::unique_ptr<CScriptVar> var);
  // False when the name is taken.
  bool AddBorrowed(CScriptVar* var);
  // Drops every borrowed entry that points at one of `dying` (sorted).
  void ForgetVariables(const std::vector<const CScriptVar*>& dying);
  // True when the list owns `var` (a file-level global) rather than borrowing it.
  bool Owns(const CScriptVar* var) const { return m_owned.count(var) != 0; }
  const std::map<std::string, CScriptVar*, std::less<>>& Vars() const { return m_vars; }

private:
  std::map<std::string, CScriptVar*, std::less<>> m_vars;
  std::set<const CScriptVar*> m_owned;
};

// A flow cell: the function a trunk currently runs in one of its three flows.
class OneTrunkRunState {
public:
  CRunFuncBase* func = nullptr;
};

// Ordered by name (slots are positions in this order); found by any text without a copy.
using VarMap = std::map<std::string, std::unique_ptr<CScriptVar>, std::less<>>;

// The "out " arguments of the call in progress on one trunk.
struct OutBinding {
  int count = 0;
  std::array<std::string, kMaxOutArgs> callerVar;
  std::array<std::string, kMaxOutArgs> paramName;
};

// One compiled function together with its per-trunk state.
class CRunFuncBase {
public:
  CRunFuncBase(int trunkCount);
  virtual ~CRunFuncBase();
  CRunFuncBase(const CRunFuncBase&) = delete;
  CRunFuncBase& operator=(const CRunFuncBase&) = delete;

  // Creates a local named like `templ` for every trunk; false when trunk 0 already has one.
  // A local of a function whose name begins with "voicemain" is also offered to its trunk's
  // globals; with `isReturn` every trunk's retVar points at its new local.
  bool AddOneFuncVar(const CScriptVar& templ, bool isReturn);
  // Creates parameter `name` for every trunk (a repeated name keeps one parameter).
  void AddParam(const std::string& name);
  // The index of the function's local or parameter of that name in declaration order, or -1.
  int OwnIndex(std::string_view name) const;
  // A value of trunk t that a "for" line computes once when its loop starts. Its name holds
  // capitals, which no name in a script can (the loader lower-cases everything outside
  // quotes), so records reach it by name like a variable and no script sees it.
  void AddLoopValue(const std::string& name) { m_loopValueNames.push_back(name); }
  int LoopValueSlot(std::string_view name) const;
  // A new, empty record of this function; it lives as long as the function, added to `lines`
  // or not.
  OneHangRunST* NewRecord() { return arena.Allocate<OneHangRunST>(1); }
  // A record's text, kept by the function (an empty text needs no room).
  RecText Text(std::string_view text) { return text.empty() ? RecText() : RecText(arena.Store(text)); }
  // A new constant among the function's literals, which `slot` then points at.
  CScriptVar& NewLiteral(const CScriptVar*& slot) {
    CScriptVar& value = eval.literals.emplace_back();
    slot = &value;
    return value;
  }
  // Name lookup for trunk t: locals, then params, then the trunk's globals.
  CScriptVar* GetOneTrunkVar(int t, const std::string& name) const;
  // The local at `index` in ascending name order, or null.
  CScriptVar* GetOneTrunkVar(int t, int index) const;
  // The parameter at `index` in ascending name order, or null.
  CScriptVar* GetParamter(int t, int index) const;
  // The first-record reset: locals that share a name with a parameter are zeroed.
  void InitFuncData(int t);
  // Number of locals of t; how many hold an integer, a float and a text.
  int GetVarSize(int t, int& ints, int& floats, int& texts) const;
  void ClearFuncVar();
  bool HasRecords() const { return !lines.empty(); }
  const OneHangRunST* FindRecord(const std::string& key) const { return lines.Find(key); }

  // Runs one record for trunk t; returns the function the trunk runs next, or null when the
  // trunk's flow has ended.
  CRunFuncBase* RunOneHang(int t, OneTrunkRunState* cell);
  // Evaluates a compiled expression for trunk t into `result` (unchanged when the expression
  // yields nothing or an unset value).
  void JiSuanExpress(CScriptVar* result, const CStringArray& tokens, const CUIntArray& kinds, int t);

  // The key trunk t stands at: a record's key, "-1" at the end key, "" at a key that names
  // no record. Setting looks the key up.
  std::string CurKey(int t) const;
  void SetCurKey(int t, const std::string& key);
  bool AtFirst(int t) const { return curPos[size_t(t)].rec == firstRec && !curPos[size_t(t)].end; }
  bool AtEnd(int t) const { return curPos[size_t(t)].end; }
  void Restart(int t) { curPos[size_t(t)] = {firstRec, false}; }

  // Resolves keys, variables and callees of every record; run once the program is compiled.
  // The function runs in `context` from then on.
  void Link(RunContext& context);
  // How this function sees a variable name: a local or parameter slot, or a global. The
  // name must outlive the reference.
  VarRef LinkVar(const char* name) const;
  // The same for a name whose data is NUL-terminated (a std::string's, say).
  VarRef LinkVar(std::string_view name) const;

  std::vector<OutBinding> outBindings;
  HangKey firstKey;
  HangTable lines;
  std::map<std::string, OneHangRunST*> labels;
  std::vector<CRunFuncBase*> caller;
  // Per trunk: the record to run next (the function's position on that trunk).
  std::vector<HangLink> curPos;
  OneHangRunST* firstRec = nullptr;
  bool linked = false;
  CVSystem* owner = nullptr;
  // What the function reaches outside itself: the globals, the working storage, the debug
  // switches and the callees of the system that runs it. The compiler sets it with `owner`
  // (a voicemain local is offered to the globals as it is declared), linking sets it, and a
  // system that adopts the program points it at its own.
  RunContext* context = nullptr;
  int trunkCount = 0;
  std::vector<VarMap> locals;
  std::vector<VarMap> params;
  std::vector<CScriptVar*> retVar;
  std::string funcName;
  std::string fileName;

  // Per trunk, in ascending name order: the same variables as `locals` and `params`, by slot.
  std::vector<std::vector<CScriptVar*>> localSlots, paramSlots;
  std::vector<std::unique_ptr<CScriptVar[]>> loopValues;  // per trunk, by loop-value slot
  std::vector<CScriptVar*> ownResult;  // per trunk: the function-named local
  std::vector<int> shadowingLocals;    // slots of locals named like a parameter
  EvalProgram eval;                    // the expressions of every record
  FunctionArena arena;                 // the records, their expressions, names and arguments

private:
  CScriptVar* Resolve(int t, const VarRef& ref) const {
    if (ref.scope == VarRef::kLocal) return localSlots[size_t(t)][size_t(ref.slot)];
    if (ref.scope == VarRef::kParam) return paramSlots[size_t(t)][size_t(ref.slot)];
    if (ref.scope == VarRef::kGlobal) return ResolveGlobal(t, ref.name);
    return ref.scope == VarRef::kLoopValue ? &loopValues[size_t(t)][size_t(ref.slot)] : nullptr;
  }
  CScriptVar* ResolveGlobal(int t, const char* name) const;
  // Hands trunk t's flow to the context's fault sink; null, which ends the flow.
  CRunFuncBase* Fault(int t, const OneHangRunST* rec, const std::string& reason);
  // The names of the locals and parameters in slot order, for LinkVar; they view the keys of
  // trunk 0's maps.
  std::vector<std::string_view> m_localNames, m_paramNames;
  // The names of the locals and parameters in the order they were declared (keys of trunk 0's
  // maps), for the compiler's checks.
  std::vector<std::string_view> m_ownNames;
  std::vector<std::string> m_loopValueNames;  // by slot
  // The names that global references look up, owned by the function: the variable that
  // named one when compiling may belong to another system's globals (a host compiles a
  // reload apart and adopts the program), and those go when that system does.
  mutable std::set<std::string, std::less<>> m_globalNames;
  HangLink LinkKey(HangKey key) const {
    if (key.IsEnd()) return {nullptr, true};
    return {lines.Find(key), false};
  }
  void LinkRecord(OneHangRunST& rec);
  bool Evaluate(const EvalProgram& program, EvalSpan span, int t, CScriptVar& result);
  bool Compare(int t, const OneHangRunST& rec, const CScriptVar& left, uint8_t op, bool& holds);
  CRunFuncBase* MoveTo(int t, const HangLink& to);
  CRunFuncBase* ReturnToCaller(int t);
  CRunFuncBase* RunCall(int t, OneHangRunST& rec);
  CRunFuncBase* RunForTest(int t, OneHangRunST& rec);
  void StartLoop(int t, const OneHangRunST& test);
  const CScriptVar* Bound(int t, const RecVar& bound, const CScriptVar& number) const;
  CRunFuncBase* RunCase(int t, OneHangRunST& rec);
  bool ActiveOnTrunk(int t, const CRunFuncBase* func) const;
  friend class CVSystem;
};

// Turns a postfix token list into evaluation tokens for one function (operands parsed,
// variables resolved as that function sees them), appended to `into`.
EvalSpan CompileEvalProgram(const CStringArray& tokens, const CUIntArray& kinds,
                            const CRunFuncBase& func, EvalProgram& into);

// Compile-time block context, passed down the recursion of the statement compiler so that the
// last statement of a block knows where control continues. Never stored.
struct HangInfo {
  enum Kind : int32_t { kBody = 0, kIf = 1, kFor = 2, kDo = 3, kSelect = 4, kCase = 5 };
  int32_t blockKind = kBody;
  // if
  int32_t inElse = 0;
  int32_t nestedIfs = 0;
  int thenStart = -1, thenEnd = -1, elseStart = -1, elseEnd = -1;
  // for, do, case
  int32_t depth = 0;
  HangKey headKey;
  int lastLine = -1;
  // select, case
  std::string selector;
  HangKey endKey;
  int selectEnd = -1;  // index of the "end select" line
};

// Source line -> first record compiled from it, for one script file. Filled once per record
// on every compile, so it is an array by line; a line far down a file of mostly empty lines
// goes to a map instead of stretching the array, as does line -1 (the loop tests of "for"
// lines).
class SourceLineMap {
public:
  // Keeps the first record given for a line.
  void emplace(int line, OneHangRunST* rec) {
    if (!rec) return;
    if (line < 0 || line >= kArrayLines) {
      m_far.try_emplace(line, rec);
      return;
    }
    if (size_t(line) >= m_byLine.size()) m_byLine.resize(std::max(size_t(line) + 1, m_byLine.size() * 2), nullptr);
    if (!m_byLine[size_t(line)]) m_byLine[size_t(line)] = rec;
  }
  OneHangRunST* Find(int line) const {
    if (line < 0 || line >= kArrayLines) {
      auto it = m_far.find(line);
      return it == m_far.end() ? nullptr : it->second;
    }
    return size_t(line) < m_byLine.size() ? m_byLine[size_t(line)] : nullptr;
  }
  OneHangRunST* at(int line) const { return Find(line); }
  // Calls f(line, record) for every line that has a record, in line order.
  template <class F>
  void ForEach(F&& f) const {
    for (const auto& [line, rec] : m_far)
      if (line < 0) f(line, rec);
    for (size_t line = 0; line < m_byLine.size(); ++line)
      if (m_byLine[line]) f(int(line), m_byLine[line]);
    for (const auto& [line, rec] : m_far)
      if (line >= 0) f(line, rec);
  }

private:
  static constexpr int kArrayLines = 1 << 20;
  std::vector<OneHangRunST*> m_byLine;
  std::map<int, OneHangRunST*> m_far;
};
