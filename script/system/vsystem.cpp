/*
 * Builds the program that the trunks run from a main script and its includes, and answers queries
 * about it. A main load clears the current tables, reads the file and what it includes, links the
 * result, checks it as a whole and then points the trunks' cells at the new main functions. The
 * compiler fills the same tables that the queries read and the debug link's thread looks into, so
 * a main load holds m_programLock while it rebuilds them. Errors are counted and sent out as text;
 * they do not stop a load.
 */
#include "script/system/vsystem.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "platform/encoding.h"
#include "platform/script_path.h"
#include "platform/text_format.h"
#include "script/compiler/gbk_text.h"

using namespace xvc::lex;

namespace {

// Two of these texts spell out a limit (300 and 19 bytes) that the code tests through
// kMaxPathBytes and kMaxNameBytes, so a changed limit needs its text changed too.
const GbkText kCompileStart("开始编译...");
const GbkText kCompileDone("编译完毕 Error:%d个");
const GbkText kCompileDoneWarnings("编译完毕 Error:%d个 Warning:%d个");
const GbkText kPathTooLong("文件路径超过300字节:%s");
const GbkText kIncludeCycle("在%d行#include文件%s正在编译中,循环包含被拒绝");
const GbkText kIncludeUnreadable("在%d行#include文件%s无法打开");
const GbkText kGlobalTooLong("全局变量名%s超过19字节");

// The identity of a file for the include checks (a cycle, a file loaded twice): its real
// path when it exists.
std::string FileIdentity(const std::string& path) {
  // The real path makes two spellings of one file, or a symbolic link to it, compare equal. The
  // lowered path serves only where realpath fails.
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved)) return resolved;
  return xvc::AsciiLower(path);
}

std::string ForMessage(const std::string& fsPath) { return xvc::Utf8ToGbk(fsPath); }

}  // namespace

CVSystem::CVSystem(int /*firstTrunk*/, int trunks, bool debug, int, int, int, int, int, int)
    : debugLink(debug),
      m_compiler(CompileTarget{sourceTable, funcTable, lineIndex, voiceMain, freeMain, downMain, dbConnText,
                               m_run, this, trunkCount},
                 *this) {
  // Per-trunk state is sized by the trunk count; beyond the model's limit it is cut.
  trunkCount = trunks < 0 ? 0 : (trunks > kMaxTrunks ? kMaxTrunks : trunks);
  for (int t = 0; t < trunkCount; ++t) {
    globalLists[t] = std::make_unique<CVarList>();
    voiceCells[t] = {};
    freeCells[t] = {};
    downCells[t] = {};
  }
  // The raw pointers lead into nodes of the maps filled above. A std::map never moves its nodes,
  // so they hold as long as no trunk's entry is erased.
  for (int t = 0; t < trunkCount; ++t) {
    m_voiceCellOf.push_back(&voiceCells[t]);
    m_freeCellOf.push_back(&freeCells[t]);
    m_downCellOf.push_back(&downCells[t]);
    m_globalOf.push_back(globalLists[t].get());
  }
  // The context holds addresses, not values, so the module tables filled further down and every
  // later compile are seen through it without another set-up.
  m_run.globals = &m_globalOf;
  m_run.debugOn = &debugOn;
  m_run.debugTrunk = &debugTrunk;
  m_run.ivrFuncs = &ivrFuncs;
  m_run.normalFuncs = &normalFuncs;
  m_run.funcTable = &funcTable;
  m_run.host = this;
  InitVersions();
  LoadVCoreFunc();
  LoadNoreFunc();
  // The link opens last: a command may arrive on its thread at once, and the handler looks up the
  // trunk's version, which InitVersions has to set first.
  if (debugLink) StartDebugLink();
}

CVSystem::~CVSystem() {
  // The link's thread must not call the handler with this object once it is gone.
  if (debugLink) StopDebugLink();
  LearComplie();
  // Old programs go first, while the globals that lent them variables are still here.
  m_voiceOn.clear();
  // This cannot be left to the members' own destruction: a retired version's destructor still
  // walks the trunks' global lists through its owner.
  m_freeOn.clear();
  m_current.reset();
}

void CVSystem::AddMsg(int, int, const char* text) {
  if (msgCallback && msgContext) msgCallback(msgContext, 0, 0, text);
}

void CVSystem::CompileError(const std::string& text) {
  ++errorCount;
  AddMsg(-1, -1, text.c_str());
}

void CVSystem::CompileWarning(const std::string& text) {
  ++warningCount;
  AddMsg(-1, -1, text.c_str());
}

void CVSystem::CompileNote(const std::string& text) { AddMsg(-1, -1, text.c_str()); }

// The text is complete before CompileError gets it, so a percent sign inside an argument is not
// expanded a second time.
void CVSystem::AddError(const char* gbkFormat, ...) {
  va_list args;
  va_start(args, gbkFormat);
  std::string text = xvc::FormatV(gbkFormat, args);
  va_end(args);
  CompileError(text);
}

void CVSystem::AddWarning(const char* gbkFormat, ...) {
  va_list args;
  va_start(args, gbkFormat);
  std::string text = xvc::FormatV(gbkFormat, args);
  va_end(args);
  CompileWarning(text);
}

// When nobody hears notes, the formatting is saved as well.
void CVSystem::AddInfo(const char* gbkFormat, ...) {
  if (!HearsNotes()) return;
  va_list args;
  va_start(args, gbkFormat);
  std::string text = xvc::FormatV(gbkFormat, args);
  va_end(args);
  CompileNote(text);
}

bool CVSystem::AddFunc(std::unique_ptr<CFunctionAct> func) {
  // Copied first, because the move in the next line may empty func before its name is read. A
  // duplicate name returns false, and the function already in the table stays.
  const std::string name = func->funcName;
  return sourceTable.emplace(name, std::move(func)).second;
}

// Adds each name of a comma-separated list to every trunk. "a,,b" adds a and b but returns false
// for the empty piece, as do null and a trailing comma. A name that is too long only raises an
// error and leaves the result true.
bool CVSystem::AddQuanVar(const char* text) {
  bool allNamed = true;
  std::string_view rest = text ? text : "";
  while (true) {
    size_t comma = rest.find(',');
    std::string_view piece = Trim(rest.substr(0, comma));
    if (piece.empty()) {
      allNamed = false;
    } else if (int(piece.size()) > kMaxNameBytes) {
      AddError(kGlobalTooLong.c_str(), std::string(piece).c_str());
    } else {
      for (int t = 0; t < trunkCount; ++t) {
        auto var = std::make_unique<CScriptVar>();
        var->SetName(std::string(piece).c_str());
        var->type = kVarInt;  // file-level globals start as the integer 0
        globalLists[t]->AddOwned(std::move(var));
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return allNamed;
}

void CVSystem::LearComplie() {
  scriptFiles.clear();
  sourceTable.clear();
  // The trunks' global lists may borrow these locals, so they must forget them before
  // funcTable.clear() destroys them. Globals that the lists own are not collected here and outlive
  // the program.
  std::vector<const CScriptVar*> dying;
  for (auto& [name, func] : funcTable)
    for (auto& trunkLocals : func->locals)
      for (auto& [varName, var] : trunkLocals) dying.push_back(var.get());
  std::sort(dying.begin(), dying.end());
  for (auto& [trunk, list] : globalLists) list->ForgetVariables(dying);
  funcTable.clear();
  voiceMain = freeMain = downMain = nullptr;
  lineIndex.clear();
  m_loaded.clear();
  PointTrunkCells();
}

void CVSystem::LinkProgram() {
  for (auto& [name, func] : funcTable) func->Link(m_run);
}

// Voice and down cells are set together, the free cell apart, since a trunk's free flow can be on
// another version than its call. With null mains, as after LearComplie, this also removes pointers
// to destroyed functions.
void CVSystem::PointTrunkCells() {
  // Only the trunks on the current program: the others run a version of their own.
  for (int t = 0; t < trunkCount; ++t) {
    if (size_t(t) >= m_voiceOn.size() || m_voiceOn[size_t(t)] == m_current) {
      voiceCells[t].func = voiceMain;
      downCells[t].func = downMain;
    }
    if (size_t(t) >= m_freeOn.size() || m_freeOn[size_t(t)] == m_current) freeCells[t].func = freeMain;
  }
  for (CRunFuncBase* main : {voiceMain, freeMain, downMain})
    if (main) std::fill(main->caller.begin(), main->caller.end(), nullptr);
}

bool CVSystem::LoadFile(const char* path, bool main) {
  if (main) {
    // The lock ends with this block: LoadScript takes the same std::mutex again, and holding it
    // until then would deadlock. The old program is cleared even when the file then cannot be
    // opened.
    std::lock_guard program(m_programLock);  // see LoadScript
    LearComplie();
  }
  std::ifstream in(path ? path : "", std::ios::binary);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return false;
  // The result is dropped: true means that the file was read, and errorCount tells how the compile
  // went.
  LoadScript(path, text.c_str(), int(text.size()), main);
  return true;
}

void CVSystem::LoadIncludeFile(const std::string& fsPath, int lineIndex) {
  const std::string identity = FileIdentity(fsPath);
  // This test must come before the one on m_loaded, which also holds files still being loaded. If
  // a includes b and b includes a, m_loading is {a, b} and the second a is reported; the other
  // order would skip it silently.
  for (const std::string& loading : m_loading) {
    if (loading == identity) {
      AddError(kIncludeCycle.c_str(), lineIndex, ForMessage(fsPath).c_str());
      return;
    }
  }
  // Its functions and globals are in the program already; loading it again would only
  // report them as duplicates.
  if (m_loaded.count(identity)) return;
  if (!LoadFile(fsPath.c_str(), false))
    AddError(kIncludeUnreadable.c_str(), lineIndex, ForMessage(fsPath).c_str());
}

bool CVSystem::LoadScript(const char* name, const char* text, int length, bool main) {
  // A compile in place rebuilds the line records that the debug link's thread marks with
  // breakpoints; the two take turns. The includes run inside the main file's compile.
  std::unique_lock<std::mutex> program(m_programLock, std::defer_lock);
  // An include runs on the thread that already holds the lock for the main file, so it must not
  // lock again.
  if (main) program.lock();
  if (main) {
    errorCount = 0;
    warningCount = 0;
    AddMsg(-1, -1, kCompileStart.c_str());
    LearComplie();
  }
  const std::string path = name ? name : "";
  bool loaded = false;
  if (int(path.size()) > CLarkspurt::kMaxPathBytes) {
    AddError(kPathTooLong.c_str(), ForMessage(path).c_str());
  } else {
    const std::string lowered = xvc::AsciiLower(path);
    scriptFiles.push_back(lowered);
    m_loading.push_back(FileIdentity(path));
    m_loaded.insert(m_loading.back());
    CLarkspurt loader(this, lowered);
    loaded = loader.LoadScript(text, length);
    m_loading.pop_back();
    m_compiler.FenXiFunction();
    // An include still finds its includer on the stack, so linking happens once, after the
    // outermost file.
    if (m_loading.empty()) LinkProgram();
  }
  if (main) {
    m_compiler.CheckNames();
    m_compiler.CheckRecursion();
    // A compile without warnings ends with the line it always had.
    if (warningCount > 0)
      AddInfo(kCompileDoneWarnings.c_str(), errorCount, warningCount);
    else
      AddInfo(kCompileDone.c_str(), errorCount);
    // The cells were emptied by LearComplie and get the new mains only now, when the program is
    // linked.
    PointTrunkCells();
  }
  return loaded;
}

// ---- queries ----

void CVSystem::GetIVRFuncName(CStringArray& out) const {
  out.clear();
  for (const auto& [name, func] : funcTable) out.push_back(name);
}

// Script functions come first, then the standard module's; the first call also clears out. A name
// in both tables is listed twice.
void CVSystem::GetNormalFuncName(CStringArray& out) const {
  GetIVRFuncName(out);
  for (const auto& [name, fn] : normalFuncs) out.push_back(name);
}

void CVSystem::GetOneScriptFunc(const char* path, CStringArray& out) const {
  out.clear();
  const std::string wanted = path ? path : "";
  for (const auto& [name, func] : funcTable)
    if (func->fileName == wanted) out.push_back(name);
}

void CVSystem::GetOneFuncVar(const char* funcName, CStringArray& out) const {
  out.clear();
  auto it = funcTable.find(funcName ? funcName : "");
  // Names are read from trunk 0, so a function without trunks has none to give.
  if (it == funcTable.end() || it->second->trunkCount == 0) return;
  for (const auto& [name, var] : it->second->locals[0]) out.push_back(name);
}

// The two lists run in parallel: funcs[i] owns vars[i], so a function with three locals appears
// three times. A null or empty name selects every function.
void CVSystem::GetOneFuncVarEx(const char* funcName, CStringArray& funcs, CStringArray& vars) const {
  funcs.clear();
  vars.clear();
  const std::string wanted = funcName ? funcName : "";
  for (const auto& [name, func] : funcTable) {
    if (!wanted.empty() && name != wanted) continue;
    if (func->trunkCount == 0) continue;
    for (const auto& [varName, var] : func->locals[0]) {
      funcs.push_back(name);
      vars.push_back(varName);
    }
  }
}

void CVSystem::GetNowScript(CStringArray& out) const { out = scriptFiles; }

void CVSystem::GetScripFileName(CStringArray& out) const {
  out.clear();
  for (const auto& [path, lines] : lineIndex) out.push_back(path);
}

int CVSystem::GetScriptCount() const { return int(lineIndex.size()); }

// The index follows the map's path order, not the load order of GetNowScript. The result points
// into lineIndex, so a compile in place ends its life; path is left alone when the index is out of
// range.
const SourceLineMap* CVSystem::GetOneScript(int index, std::string& path) const {
  if (index < 0 || index >= GetScriptCount()) return nullptr;
  auto it = std::next(lineIndex.begin(), index);
  path = it->first;
  return &it->second;
}

const SourceLineMap* CVSystem::GetOneScript2(const char* path) const {
  auto it = lineIndex.find(path ? path : "");
  return it == lineIndex.end() ? nullptr : &it->second;
}

void CVSystem::GetSourceFuncNames(CStringArray& out) const {
  out.clear();
  for (const auto& [name, func] : sourceTable) out.push_back(name);
}

const CFunctionAct* CVSystem::FindSourceFunc(const std::string& name) const {
  auto it = sourceTable.find(name);
  return it == sourceTable.end() ? nullptr : it->second.get();
}

const char* CVSystem::DelLeftKong(const char* text) {
  while (text && *text == ' ') ++text;
  return text;
}

// Cuts in place and only spaces, not tabs. A GBK trail byte is never 0x20, so scanning bytes
// backwards cannot split a character.
void CVSystem::DelRightKong(char* text) {
  if (!text) return;
  size_t n = strlen(text);
  while (n > 0 && text[n - 1] == ' ') text[--n] = '\0';
}

CScriptVar* CVSystem::GetOneTrunkVar(int t, const std::string& name) const {
  CVarList* globals = GlobalList(t);
  return globals ? globals->Find(name) : nullptr;
}

// The list only borrows var, so the caller keeps ownership and must keep it alive while the list
// holds it. AdoptProgram copies owned globals only, so a borrowed one does not pass to another
// system.
bool CVSystem::AddSysOneTrunkVar(int t, CScriptVar* var) {
  CVarList* globals = GlobalList(t);
  return globals && var && globals->AddBorrowed(var);
}
