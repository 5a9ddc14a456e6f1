// The statement compiler. Every source function becomes a compiled function whose line
// records each carry the key of their successor: structured statements are lowered here
// into records with explicit jump keys, so the interpreter keeps no block stack. The
// compiler is line-oriented: a statement is recognised by the first word of its line, the
// end of a block is found by scanning for the matching closing word, and block bodies are
// compiled by recursion with a HangInfo that tells the last statement where control goes.
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/encoding.h"
#include "platform/script_path.h"
#include "platform/text_format.h"
#include "script/compiler/blocks.h"
#include "script/compiler/gbk_text.h"
#include "script/compiler/keywords.h"
#include "script/compiler/text_scan.h"
#include "script/compiler/script_compiler.h"

using namespace xvc::lex;
using namespace xvc::blocks;

namespace {

// This message gets the line's place in the file, whereas the errors below get an index among the
// function's body lines, counted from 0. The order of name and line also differs between messages,
// so check the text before changing a call.
const GbkText kProgress("正在编译文件:%s 函数%s %d行 %s");
const GbkText kDimFailed("DIM加入函数%s变量队列失败在函数%d行");
const GbkText kTargetQuote("函数%s在行%d表达式错");
const GbkText kCallTargetUndefined("函数%s在行%d表达式错变量%s未定义");
const GbkText kCallNoParen("函数%s在行%d函数缺少)");
const GbkText kCallArgUndefined("函数%s在行%d函数调用错,变量%s未定义");
const GbkText kDuplicateLabel("函数%s在行%d 标识%s重复");
const GbkText kIfNoThen("函数%s在行:%d if语句缺少then");
const GbkText kIfNoOperator("函数%s在if 表达式缺少比较符在行%d");
const GbkText kIfUndefined("函数%s在if 表达式变量%s未定义在行%d");
const GbkText kDoNoOperator("函数%s在do while 表达式缺少比较符在行%d");
const GbkText kDoUndefined("函数%s在do while 表达式变量%s未定义在行%d");
const GbkText kSelectNoCase("函数%s在行:%d select 语句缺少case ");
const GbkText kSelectNoVar("函数%s在行:%d select 语句缺少case变量");
const GbkText kBranchNoCase("函数%s在行:%d case分支 语句缺少case ");
const GbkText kCaseNoExpr("函数%s case 分支缺少表达式%d行");
const GbkText kCaseNoQuote("函数%s case 分支字符串缺少引号%d行");
const GbkText kIsNoOperator("函数%s在is 表达式缺少比较符在行%d");
const GbkText kCaseToEmpty("函数%s在case to  缺少变量或数值行%d");
const GbkText kCaseBad("函数%s在case 语句有错行%d");
const GbkText kGotoNoLabel("函数%s goto 语句后缺少行标 在%d行");
const GbkText kWhile("函数%s %d行出错不支持while语句");
const GbkText kWend("函数%s %d行出错不支持wend语句");
// Cases the language never defined. Each stops the function rather than loop or guess.
const GbkText kStrayWord("函数%s在行%d多余的%s语句");
const GbkText kNotAStatement("函数%s在行%d语句既不是赋值也不是函数调用");
const GbkText kIfNoEnd("函数%s在行:%d if语句缺少end if");
const GbkText kForNoTo("函数%s在行:%d for语句缺少to");
const GbkText kForNoAssign("函数%s在行:%d for语句缺少=");
const GbkText kForNoNext("函数%s在行:%d for语句缺少next");
const GbkText kForNoStep("函数%s在行:%d for语句step后缺少步长");
const GbkText kDoNoUntil("函数%s在行:%d do语句只支持do until 条件");
const GbkText kDoNoLoop("函数%s在行:%d do语句缺少loop");
const GbkText kSelectNoEnd("函数%s在行:%d select 语句缺少end select");
const GbkText kNameTooLong("函数%s在行%d名字%s超过19字节");
const GbkText kCaseTextTooLong("函数%s case 分支字符串超过49字节%d行");
const GbkText kTooManyArgs("函数%s在行%d函数调用参数超过30个");
const GbkText kTooManyOutArgs("函数%s在行%d函数调用out参数超过10个");
const GbkText kRecursion("函数%s在行%d调用%s形成递归调用");
const GbkText kUndeclaredName("警告:函数%s在行%d变量%s未定义");

bool TooLong(std::string_view name) { return int(name.size()) > kMaxNameBytes; }

std::string_view Line(const CFunctionAct& act, int i) { return act.lineText[size_t(i)]; }

bool LineBegins(const CFunctionAct& act, int i, std::string_view word) {
  return StartsWith(Line(act, i), word);
}

// Paths are held in UTF-8 but the messages are GBK text, so the file name is converted before it
// is put into one.
std::string DisplayFileName(const std::string& path) {
  return xvc::Utf8ToGbk(xvc::PathFileName(path));
}

// How a "for" line gives its limit or its step: a number (signed or not), a variable, or an
// expression that is computed once, when the loop starts.
enum class BoundForm { kNumber, kName, kExpression };

// `magnitude` is the number without its sign; an empty text is the number 0, as an empty
// limit always was.
BoundForm ClassifyBound(const std::string& text, float& number, std::string& magnitude) {
  const bool signedNumber = text.size() > 1 && (text[0] == '-' || text[0] == '+');
  magnitude = signedNumber ? text.substr(1) : text;
  if (ScriptCompiler::IsData(magnitude)) {
    number = float(std::atof(magnitude.c_str()));
    if (text[0] == '-') number = -number;
    return BoundForm::kNumber;
  }
  return text.find_first_of(" +-*/()\"") == std::string::npos ? BoundForm::kName : BoundForm::kExpression;
}

bool IsDeclaration(const CFunctionAct& act, int j) {
  // The range test comes first, so callers may pass i + 1 for the last line and get false.
  return j >= 0 && j < act.lineCount && MatchKeyword(Line(act, j)) == kKwDim;
}

// Where control goes when it reaches line j: line j itself, or, when j declares locals (which
// makes no record), the statement after the declarations, as FindEnd finds it.
int SkipDeclarations(const CFunctionAct& act, int j) {
  return IsDeclaration(act, j) ? FindEnd(act.lineText, j) : j;
}

}  // namespace

// ---- messages ----

void ScriptCompiler::Error(const char* gbkFormat, ...) {
  va_list args;
  va_start(args, gbkFormat);
  const std::string text = xvc::FormatV(gbkFormat, args);
  va_end(args);
  m_sink.CompileError(text);
}

void ScriptCompiler::Warning(const char* gbkFormat, ...) {
  va_list args;
  va_start(args, gbkFormat);
  const std::string text = xvc::FormatV(gbkFormat, args);
  va_end(args);
  m_sink.CompileWarning(text);
}

void ScriptCompiler::Note(const char* gbkFormat, ...) {
  if (!m_sink.HearsNotes()) return;
  va_list args;
  va_start(args, gbkFormat);
  const std::string text = xvc::FormatV(gbkFormat, args);
  va_end(args);
  m_sink.CompileNote(text);
}

// ---- driving the compile ----

void ScriptCompiler::FenXiFunction() {
  for (const auto& [name, act] : m_target.sourceTable)
    if (!m_target.funcTable.count(name)) FenXiOneFunc(*act);
}

void ScriptCompiler::FenXiOneFunc(const CFunctionAct& act) {
  if (m_target.funcTable.count(act.funcName)) return;
  auto owned = std::make_unique<CRunFuncBase>(m_target.trunkCount);
  CRunFuncBase* f = owned.get();
  f->owner = m_target.owner;
  f->context = &m_target.run;
  f->funcName = act.funcName;
  f->fileName = act.fileName;
  m_target.funcTable[act.funcName] = std::move(owned);
  CScriptVar ret;
  ret.SetName(act.funcName.c_str());
  f->AddOneFuncVar(ret, true);
  if (Contains(act.funcName, "voicemain"))
    m_target.voiceMain = f;
  else if (Contains(act.funcName, "freemain"))
    m_target.freeMain = f;
  else if (Contains(act.funcName, "downmain"))
    m_target.downMain = f;
  for (const std::string& p : act.paramName) f->AddParam(p);
  m_fileLines = &m_target.lineIndex[act.fileName];
  f->lines.reserve(act.lineCount);
  f->eval.tokens.reserve(size_t(act.lineCount) * 2);
  HangInfo info;
  for (int i = 0; i >= 0 && i < act.lineCount;) i = FenXiOneHang(i, f, act, info);
}

int ScriptCompiler::FenXiOneHang(int i, CRunFuncBase* f, const CFunctionAct& act, HangInfo& info) {
  const std::string_view text = Line(act, i);
  if (m_sink.HearsNotes())
    Note(kProgress.c_str(), DisplayFileName(act.fileName).c_str(), act.funcName.c_str(),
            act.lineSource[size_t(i)], std::string(text).c_str());
  const StatementKeyword keyword = MatchKeyword(text);
  switch (keyword) {
    case kKwDim:
      AddOneFuncVar(f, text.substr(3), i);
      return i + 1;
    case kKwIf:
      return FenXiIF(i, f, act);
    case kKwDo:
      return FenXiDoUntil(i, f, act, info);
    case kKwFor:
      return FenXiFor(i, f, act, info);
    case kKwSelect:
      return FenXiSelectCase(i, f, act, info);
    case kKwExit:
      AddOneExit(i, f, act);
      return i + 1;
    case kKwLoop:
      return i + 1;  // closes a do loop; its records were made by the "do" line
    case kKwWhile:
      Error(kWhile.c_str(), act.funcName.c_str(), i);
      return -1;
    case kKwWend:
      Error(kWend.c_str(), act.funcName.c_str(), i);
      return -1;
    case kKwCase:
      if (info.blockKind == HangInfo::kCase) return FenXiOneCase(i, f, act, info);
      [[fallthrough]];
    case kKwEnd:
    case kKwElse:
    case kKwUntil:
    case kKwNext:
      // A closing word that no enclosing block consumed.
      Error(kStrayWord.c_str(), act.funcName.c_str(), i,
               std::string(kStatementKeywords[keyword]).c_str());
      return -1;
    case kKwGoto: {
      std::string label(Trim(std::string_view(text).substr(4)));
      if (label.empty()) {
        Error(kGotoNoLabel.c_str(), act.funcName.c_str(), i);
        return -1;
      }
      if (TooLong(label)) {
        Error(kNameTooLong.c_str(), act.funcName.c_str(), i, label.c_str());
        return -1;
      }
      OneHangRunST* rec = f->NewRecord();
      rec->kind = kHangGoto;
      rec->name = f->Text(label);
      AddOneHang(f, rec, HangKey::Line(i), act, act.lineSource[size_t(i)]);
      return i + 1;
    }
    case kKwNone:
      break;
  }
  return AddOneBiaoDaHang(i, text, f, act, info, nullptr) ? i + 1 : -1;
}

// ---- successors ----

HangKey ScriptCompiler::NextKeyFor(int i, const CFunctionAct& act, const HangInfo& info,
                             const HangKey* nextOverride) const {
  const HangKey fallback = nextOverride ? *nextOverride : HangKey::Line(SkipDeclarations(act, i + 1));
  switch (info.blockKind) {
    case HangInfo::kBody:
      if (!nextOverride && i == act.lineCount - 1) return HangKey::End();
      return fallback;
    case HangInfo::kIf:
      if (!info.inElse && i == info.thenEnd)
        return HangKey::Line(FindEnd(act.lineText, (info.elseEnd >= 0 ? info.elseEnd : info.thenEnd) + 2));
      if (info.inElse && i == info.elseEnd) return HangKey::Line(FindEnd(act.lineText, info.elseEnd + 2));
      return fallback;
    case HangInfo::kFor:
    case HangInfo::kDo:
      return i == info.lastLine ? info.headKey : fallback;
    case HangInfo::kCase:
      return i == info.lastLine ? info.endKey : fallback;
    default:
      return fallback;
  }
}

// ---- simple statements ----

bool ScriptCompiler::AddOneFuncVar(CRunFuncBase* f, std::string_view text, int i) {
  bool ok = true;
  std::string_view rest = text;
  while (true) {
    size_t comma = rest.find(',');
    std::string name(Trim(rest.substr(0, comma)));
    CScriptVar templ;
    if (TooLong(name)) {
      Error(kNameTooLong.c_str(), f->funcName.c_str(), i, name.c_str());
      ok = false;
    } else if (name.empty() || !(templ.SetName(name.c_str()), f->AddOneFuncVar(templ, false))) {
      Error(kDimFailed.c_str(), f->funcName.c_str(), i);
      ok = false;
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return ok;
}

bool ScriptCompiler::AddOneBiaoDaHang(int i, std::string_view text, CRunFuncBase* f,
                                const CFunctionAct& act, const HangInfo& info,
                                const HangKey* nextOverride) {
  const char* fn = act.funcName.c_str();
  // An "=" inside a quoted argument does not make a target.
  const size_t eq = FindOutsideQuotes(text, '=');
  const std::string target(eq == std::string::npos ? "" : Trim(std::string_view(text).substr(0, eq)));
  const std::string_view right = eq == std::string_view::npos ? text : text.substr(eq + 1);
  if (Contains(target, "\"")) Error(kTargetQuote.c_str(), fn, i);
  if (TooLong(target)) {
    Error(kNameTooLong.c_str(), fn, i, target.c_str());
    return true;
  }

  OneHangRunST* rec = f->NewRecord();
  rec->name = f->Text(target);
  const size_t open = right.find('(');
  const std::string callee(open == std::string::npos ? "" : Trim(std::string_view(right).substr(0, open)));
  const bool isCall = open != std::string::npos && IsNotInKuo2(right) && !callee.empty() &&
                      callee.find_first_of("+-*/()") == std::string::npos;
  if (isCall) {
    if (TooLong(callee)) {
      Error(kNameTooLong.c_str(), fn, i, callee.c_str());
      return true;
    }
    rec->kind = kHangCall;
    rec->funcName = f->Text(callee);
    if (!target.empty() && !HaveVar(*f, target))
      Error(kCallTargetUndefined.c_str(), fn, i, target.c_str());
    std::string_view args = Trim(std::string_view(right).substr(open + 1));
    if (args.empty() || args.back() != ')') {
      Error(kCallNoParen.c_str(), fn, i);
    } else {
      args.remove_suffix(1);
      std::vector<std::string> pieces;
      for (size_t from = 0;;) {
        size_t comma = FindOutsideQuotes(args, ',', from);
        std::string_view piece = Trim(args.substr(from, comma == std::string_view::npos ? comma : comma - from));
        if (!piece.empty()) pieces.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        from = comma + 1;
      }
      if (int(pieces.size()) > kMaxCallArgs) {
        Error(kTooManyArgs.c_str(), fn, i);
        return true;
      }
      int outs = 0;
      const size_t n = pieces.size();
      rec->args = ArenaSpan<CScriptVar*>(f->arena.Allocate<CScriptVar*>(n), n);
      rec->argMode = ArenaSpan<uint8_t>(f->arena.Allocate<uint8_t>(n), n);
      for (const std::string& piece : pieces) {
        std::string name = piece;
        uint8_t mode = kArgConstant;
        size_t out = piece.find("out ");
        if (piece[0] != '"' && out != std::string::npos) {
          name = std::string(Trim(std::string_view(piece).substr(out + 4)));
          mode = kArgOut;
          ++outs;
        }
        const int slot = rec->argCount++;
        rec->args[size_t(slot)] = nullptr;
        rec->argMode[size_t(slot)] = kArgConstant;
        if (CScriptVar* var = f->GetOneTrunkVar(0, name)) {
          rec->args[size_t(slot)] = var;
          rec->argMode[size_t(slot)] = mode == kArgOut ? kArgOut : kArgByValue;
          continue;
        }
        rec->argMode[size_t(slot)] = kArgConstant;
        CScriptVar* constant = nullptr;
        switch (GetDataType(name)) {
          case 0:
            constant = &f->eval.literals.emplace_back();
            *constant = int(ReadInteger(i, act.funcName, name));
            break;
          case 1:
            constant = &f->eval.literals.emplace_back();
            *constant = float(std::atof(name.c_str()));
            break;
          case 2:
            constant = &f->eval.literals.emplace_back();
            *constant = name.substr(1, name.size() >= 2 ? name.size() - 2 : 0);
            break;
          default:
            Error(kCallArgUndefined.c_str(), fn, i, name.c_str());
            break;
        }
        rec->args[size_t(slot)] = constant;
      }
      if (outs > kMaxOutArgs) {
        Error(kTooManyOutArgs.c_str(), fn, i);
        return true;
      }
      const int last = rec->argCount - 1;
      if (last >= 0 && rec->argMode[size_t(last)] == kArgConstant && rec->args[size_t(last)] &&
          rec->args[size_t(last)]->IsText() && StartsWith(callee, "getdbconn"))
        m_target.dbConnText = rec->args[size_t(last)]->textValue;
    }
  } else {
    if (eq == std::string::npos) {
      Error(kNotAStatement.c_str(), fn, i);
      return false;
    }
    rec->kind = kHangAssign;
    // The spaces after "=" are dropped, as they are after a comparison, so that "x = -5"
    // subtracts from zero instead of leaving the minus without a left operand.
    const std::string_view expression = TrimLeft(right);
    if (!CompileExpression(i, f, expression, rec->postfix, rec->program)) return false;
  }
  rec->nextKey = NextKeyFor(i, act, info, nextOverride);
  AddOneHang(f, rec, HangKey::Line(i), act, act.lineSource[size_t(i)]);
  return true;
}

void ScriptCompiler::AddOneExit(int i, CRunFuncBase* f, const CFunctionAct& act) {
  std::string_view rest = Trim(std::string_view(Line(act, i)).substr(4));
  std::string_view word = rest.substr(0, rest.find(' '));
  OneHangRunST* rec = f->NewRecord();
  rec->kind = kHangExit;
  rec->nextKey = HangKey::End();
  const bool isFor = word == Word(kKwFor);
  if (isFor || word == Word(kKwDo)) {
    rec->name = f->Text(isFor ? "exit for" : "exit do");
    // After the innermost loop of that kind around the line.
    rec->nextKey = HangKey::Line(FindLoopExit(act.lineText, i, isFor));
  } else if (word == Word(kKwWhile) || word == Word(kWordFunction)) {
    rec->name = f->Text("exit function");
  } else {
    return;  // no record: reaching the line leaves the function
  }
  AddOneHang(f, rec, HangKey::Line(i), act, act.lineSource[size_t(i)]);
}

bool ScriptCompiler::AddOneHang(CRunFuncBase* f, OneHangRunST* rec,
                          HangKey key, const CFunctionAct& act, int sourceLine) {
  rec->key = key;
  rec->sourceLine = sourceLine;
  OneHangRunST* raw = rec;
  if (!f->lines.Add(rec)) return false;
  if (f->lines.size() == 1) f->firstKey = key;  // every trunk starts here once linked
  // A line's own record carries the line's label; a loop test has none.
  const int index = key.IsRecord() && !key.IsLoopTest() ? key.LineIndex() : -1;
  if (index >= 0 && index < act.lineCount) {
    if (const auto& label = act.lineLabel[size_t(index)]) {
      if (TooLong(*label))
        Error(kNameTooLong.c_str(), act.funcName.c_str(), int(index), label->data());
      else if (!f->labels.emplace(*label, raw).second)
        Error(kDuplicateLabel.c_str(), act.funcName.c_str(), int(index), label->data());
    }
  }
  m_fileLines->emplace(sourceLine, raw);
  return true;
}

// ---- conditions ----

bool ScriptCompiler::SplitCondition(std::string_view cond, uint8_t& op, std::string_view& left,
                              std::string_view& right) {
  // An operator inside a quoted text ("a>b") compares nothing.
  for (size_t k = 0; k < kCompareOpText.size(); ++k) {
    size_t at = FindOutsideQuotes(cond, kCompareOpText[k]);
    if (at == std::string_view::npos) continue;
    op = uint8_t(k);
    left = Trim(cond.substr(0, at));
    right = TrimLeft(cond.substr(at + std::char_traits<char>::length(kCompareOpText[k])));
    return true;
  }
  return false;
}

// ---- if ----

int ScriptCompiler::FenXiIF(int i, CRunFuncBase* f, const CFunctionAct& act) {
  const std::string_view text = Line(act, i);
  const char* fn = act.funcName.c_str();
  // "then" as a word of its own, outside quotes: a name holding its letters ("thenumber") or a
  // text ("then") ends no condition. A line that has it only glued to something ("1then")
  // keeps the first "then" outside quotes, as it always did.
  size_t then = FindWord(text, Word(kWordThen), 2);
  if (then == std::string::npos) then = FindOutsideQuotes(text, Word(kWordThen), 2);
  if (then == std::string::npos) {
    Error(kIfNoThen.c_str(), fn, i);
    return -1;
  }
  const std::string_view cond = Trim(std::string_view(text).substr(2, then - 2));
  OneHangRunST* rec = f->NewRecord();
  rec->kind = kHangIf;
  std::string_view left, right;
  if (!SplitCondition(cond, rec->compareOp, left, right)) {
    Error(kIfNoOperator.c_str(), fn, i);
    return -1;
  }
  rec->name = f->Text(left);
  if (!HaveVar(*f, rec->name)) {
    Error(kIfUndefined.c_str(), fn, rec->name.c_str(), i);
    return -1;
  }
  if (!CompileExpression(i, f, right, rec->postfix, rec->program)) return -1;

  const xvc::blocks::IfParts parts = FindIfParts(act.lineText, i);
  const int elseLine = parts.elseLine, endIf = parts.endIf;
  HangInfo info;
  info.blockKind = HangInfo::kIf;
  info.thenStart = i + 1;
  if (elseLine >= 0) {
    info.thenEnd = elseLine - 1;
    info.elseStart = elseLine + 1;
  }
  if (endIf >= 0) {
    if (elseLine >= 0)
      info.elseEnd = endIf - 1;
    else
      info.thenEnd = endIf - 1;
  }
  // An empty then part continues where control after the whole block goes.
  const bool emptyThen = i + 1 == elseLine || i + 1 == endIf;
  rec->trueKey = HangKey::Line(emptyThen ? FindEnd(act.lineText, i + 1) : SkipDeclarations(act, i + 1));
  if (endIf < 0) {
    rec->falseKey = HangKey::End();
    AddOneHang(f, rec, HangKey::Line(i), act, act.lineSource[size_t(i)]);
    Error(kIfNoEnd.c_str(), fn, i);
    return -1;
  }
  rec->falseKey = HangKey::Line(FindEnd(act.lineText, elseLine >= 0 ? info.elseStart : endIf + 1));
  AddOneHang(f, rec, HangKey::Line(i), act, act.lineSource[size_t(i)]);

  const int last = elseLine >= 0 ? info.elseEnd : info.thenEnd;
  for (int k = i + 1; k >= 0 && k <= last;) {
    if (k == elseLine) {
      // The block's own else: nested ifs are compiled whole by their own line, so the else
      // met here always belongs to this if.
      info.inElse = 1;
      ++k;
      continue;
    }
    if (LineBegins(act, k, Word(kKwIf))) ++info.nestedIfs;
    k = FenXiOneHang(k, f, act, info);
    if (k < 0) return -1;
  }
  return endIf + 1;
}

// ---- for ----

int ScriptCompiler::FenXiFor(int i, CRunFuncBase* f, const CFunctionAct& act, HangInfo& info) {
  const std::string_view text = Line(act, i);
  const char* fn = act.funcName.c_str();
  // Both words stand on their own: a variable named "photo" holds no "to", a limit named
  // "stepcount" no "step".
  size_t to = FindWord(text, Word(kWordTo), 3);
  if (to == std::string::npos) {
    Error(kForNoTo.c_str(), fn, i);
    return -1;
  }
  const std::string init(Trim(std::string_view(text).substr(3, to - 3)));
  size_t eq = init.find('=');
  if (eq == std::string::npos) {
    Error(kForNoAssign.c_str(), fn, i);
    return -1;
  }
  const std::string var(Trim(std::string_view(init).substr(0, eq)));
  const size_t afterTo = to + Word(kWordTo).size();
  const size_t stepAt = FindWord(text, Word(kWordStep), afterTo);
  const std::string limit(Trim(text.substr(afterTo, stepAt == std::string_view::npos ? stepAt : stepAt - afterTo)));
  const std::string step =
      stepAt == std::string_view::npos ? "1" : std::string(Trim(text.substr(stepAt + Word(kWordStep).size())));
  if (step.empty()) {
    Error(kForNoStep.c_str(), fn, i);  // a step of nothing would never move the variable
    return -1;
  }
  const int next = FindForEnd(act.lineText, i);
  if (next < 0) {
    Error(kForNoNext.c_str(), fn, i);
    return -1;
  }
  float limitNumber = 0, stepNumber = 0;
  std::string limitMagnitude, stepMagnitude;
  const BoundForm limitForm = ClassifyBound(limit, limitNumber, limitMagnitude);
  const BoundForm stepForm = ClassifyBound(step, stepNumber, stepMagnitude);
  auto longName = [](const std::string& text, BoundForm form) { return form == BoundForm::kName && TooLong(text); };
  const std::string* overlong = TooLong(var) ? &var
                                : longName(limit, limitForm) ? &limit
                                : longName(step, stepForm) ? &step
                                : nullptr;
  if (overlong) {
    Error(kNameTooLong.c_str(), fn, i, overlong->c_str());
    return -1;
  }
  const HangKey testKey = HangKey::LoopTest(i);
  if (!AddOneBiaoDaHang(i, init, f, act, info, &testKey)) return -1;

  OneHangRunST* test = f->NewRecord();
  test->kind = kHangForTest;
  test->name = f->Text(var);
  test->bodyKey = HangKey::Line(SkipDeclarations(act, i + 1));
  test->exitKey = HangKey::Line(FindEnd(act.lineText, LoopExitLine(act.lineText, next)));
  test->stepNegative = step[0] == '-';
  // An expression is computed into a value of the loop when the loop starts; the test (and,
  // for a step, the increment) read that value as they would read a variable.
  PostfixExpr unused;
  if (limitForm == BoundForm::kNumber) {
    test->limitValue = limitNumber;
  } else if (limitForm == BoundForm::kName) {
    test->limitName = f->Text(limit);
  } else {
    const std::string value = "ForLimit" + std::to_string(i);
    f->AddLoopValue(value);
    test->limitName = f->Text(value);
    if (!CompileExpression(i, f, limit, unused, test->limitOnce)) return -1;
  }
  std::string stepText = step;
  if (stepForm == BoundForm::kName) {
    test->stepName = f->Text(step);
  } else if (stepForm == BoundForm::kExpression) {
    stepText = "ForStep" + std::to_string(i);
    f->AddLoopValue(stepText);
    test->stepName = f->Text(stepText);
    if (!CompileExpression(i, f, step, unused, test->stepOnce)) return -1;
  }
  f->NewLiteral(test->constValue) = test->limitValue;
  AddOneHang(f, test, testKey, act, -1);
  if (test->limitOnce.count || test->stepOnce.count)
    if (OneHangRunST* start = f->lines.Find(HangKey::Line(i))) start->startsLoop = test;

  const std::string increment =
      stepForm == BoundForm::kNumber
          ? var + "=" + var + (step[0] == '-' ? "-" : "+") + stepMagnitude
          : var + "=" + var + "+" + stepText;
  if (!AddOneBiaoDaHang(next, increment, f, act, HangInfo{}, &testKey)) return -1;

  HangInfo body;
  body.blockKind = HangInfo::kFor;
  body.depth = info.depth + 1;
  body.headKey = testKey;
  body.lastLine = next;
  for (int k = i + 1; k < next;) {
    k = FenXiOneHang(k, f, act, body);
    if (k < 0) return -1;
  }
  return next + 1;
}

// ---- do until ----

int ScriptCompiler::FenXiDoUntil(int i, CRunFuncBase* f, const CFunctionAct& act, HangInfo& info) {
  const char* fn = act.funcName.c_str();
  std::string_view rest = Trim(std::string_view(Line(act, i)).substr(2));
  const std::string cond(StartsWith(rest, Word(kKwUntil)) ? Trim(rest.substr(Word(kKwUntil).size())) : std::string_view());
  if (cond.empty()) {
    Error(kDoNoUntil.c_str(), fn, i);
    return -1;
  }
  OneHangRunST* rec = f->NewRecord();
  rec->kind = kHangDoUntil;
  std::string_view left, right;
  if (!SplitCondition(cond, rec->compareOp, left, right)) {
    Error(kDoNoOperator.c_str(), fn, i);
    return -1;
  }
  rec->name = f->Text(left);
  if (!HaveVar(*f, rec->name)) {
    Error(kDoUndefined.c_str(), fn, rec->name.c_str(), i);
    return -1;
  }
  if (!CompileExpression(i, f, right, rec->postfix, rec->program)) return -1;
  const int loop = FindDoWhileRealEnd(act.lineText, i);
  if (loop < 0) {
    Error(kDoNoLoop.c_str(), fn, i);
    return -1;
  }
  rec->bodyKey = HangKey::Line(SkipDeclarations(act, FindNextHang(act.lineText, i + 1)));
  rec->exitKey = HangKey::Line(FindEnd(act.lineText, LoopExitLine(act.lineText, loop)));
  AddOneHang(f, rec, HangKey::Line(i), act, act.lineSource[size_t(i)]);

  HangInfo body;
  body.blockKind = HangInfo::kDo;
  body.depth = info.depth + 1;
  body.headKey = HangKey::Line(i);
  body.lastLine = FindDoWhileShaoEnd(act.lineText, i, loop);
  for (int k = i + 1; k <= body.lastLine;) {
    k = FenXiOneHang(k, f, act, body);
    if (k < 0) return -1;
  }
  return loop + 1;
}

// ---- select case ----

int ScriptCompiler::FenXiSelectCase(int i, CRunFuncBase* f, const CFunctionAct& act, HangInfo& info) {
  const std::string_view text = Line(act, i);
  const char* fn = act.funcName.c_str();
  size_t casePos = text.find(Word(kKwCase), 6);
  if (casePos == std::string::npos) {
    Error(kSelectNoCase.c_str(), fn, i);
    return -1;
  }
  const std::string selector(Trim(std::string_view(text).substr(casePos + 4)));
  if (selector.empty()) {
    Error(kSelectNoVar.c_str(), fn, i);
    return -1;
  }
  if (TooLong(selector)) {
    Error(kNameTooLong.c_str(), fn, i, selector.c_str());
    return -1;
  }
  const int selectEnd = FindSelectCaseRealEnd(act.lineText, i);
  if (selectEnd < 0) {
    Error(kSelectNoEnd.c_str(), fn, i);
    return -1;
  }
  OneHangRunST* rec = f->NewRecord();
  rec->kind = kHangSelect;
  rec->nextKey = HangKey::Line(i + 1);
  rec->name = f->Text(selector);
  rec->endKey = HangKey::Line(FindSelectCaseNextShao(act.lineText, selectEnd));
  HangInfo branch;
  branch.blockKind = HangInfo::kCase;
  branch.depth = info.depth + 1;
  branch.selector = selector;
  branch.endKey = rec->endKey;
  branch.selectEnd = selectEnd;
  AddOneHang(f, rec, HangKey::Line(i), act, act.lineSource[size_t(i)]);

  for (int k = i + 1; k < selectEnd;) {
    if (!LineBegins(act, k, Word(kKwCase))) {
      Error(kBranchNoCase.c_str(), fn, k);
      return -1;
    }
    branch.lastLine = FindOneCaseShaoEnd(act.lineText, k, selectEnd);
    for (int j = k; j >= 0 && j <= branch.lastLine;) {
      j = FenXiOneHang(j, f, act, branch);
      if (j < 0) return -1;
    }
    k = branch.lastLine + 1;
  }
  return FindSelectCaseFenXiEnd(act.lineText, selectEnd);
}

// One "case" line: the test of its branch.
int ScriptCompiler::FenXiOneCase(int i, CRunFuncBase* f, const CFunctionAct& act, HangInfo& info) {
  const char* fn = act.funcName.c_str();
  const std::string rest(Trim(std::string_view(Line(act, i)).substr(4)));
  if (rest.empty()) {
    Error(kCaseNoExpr.c_str(), fn, i);
    return -1;
  }
  OneHangRunST* rec = f->NewRecord();
  rec->kind = kHangCase;
  rec->name = f->Text(info.selector);
  rec->endKey = info.endKey;
  // An empty last branch goes on after the select instead of into its end line.
  rec->matchKey = HangKey::Line(i + 1 == info.selectEnd ? FindEnd(act.lineText, i + 1) : SkipDeclarations(act, i + 1));
  rec->nextCaseKey = HangKey::Line(FindThisCaseOverNextRunHang(act.lineText, i, info.selectEnd));

  // The range's "to" is the first one with a space on each side: in "photo to 9" the name's
  // own letters are not it.
  const std::string spacedTo = " " + std::string(Word(kWordTo)) + " ";
  size_t to = FindOutsideQuotes(rest, spacedTo);
  if (to != std::string::npos) ++to;
  if (rest[0] == '"') {
    if (rest.size() < 2 || rest.back() != '"') {
      Error(kCaseNoQuote.c_str(), fn, i);
      return -1;
    }
    rec->caseForm = kCaseLiteral;
    rec->litIsText = 1;
    const std::string_view literal = std::string_view(rest).substr(1, rest.size() - 2);
    if (int(literal.size()) > kMaxCaseTextBytes) {
      Error(kCaseTextTooLong.c_str(), fn, i);
      return -1;
    }
    rec->litText = f->Text(literal);
    f->NewLiteral(rec->constValue) = rec->litText.c_str();
  } else if (StartsWith(rest, Word(kWordIs))) {
    std::string_view left, right;
    if (!SplitCondition(Trim(std::string_view(rest).substr(2)), rec->compareOp, left,
                        right)) {
      Error(kIsNoOperator.c_str(), fn, i);
      return -1;
    }
    rec->caseForm = kCaseIs;
    if (!CompileExpression(i, f, right, rec->postfix, rec->program)) return -1;
  } else if (to != std::string::npos && to > 0 && rest[to - 1] == ' ' && to + 2 < rest.size() &&
             rest[to + 2] == ' ') {
    const std::string low(Trim(std::string_view(rest).substr(0, to)));
    const std::string high(Trim(std::string_view(rest).substr(to + 2)));
    if (low.empty() || high.empty()) {
      Error(kCaseToEmpty.c_str(), fn, i);
      return -1;
    }
    if (TooLong(low) || TooLong(high)) {
      Error(kNameTooLong.c_str(), fn, i, (TooLong(low) ? low : high).c_str());
      return -1;
    }
    rec->caseForm = kCaseRange;
    auto bound = [f](const std::string& text, RecText& name, float& value) {
      if (IsData(text))
        value = float(std::atof(text.c_str()));
      else
        name = f->Text(text);
    };
    bound(low, rec->lowName, rec->lowValue);
    bound(high, rec->highName, rec->highValue);
    f->NewLiteral(rec->constValue) = rec->lowValue;
    f->NewLiteral(rec->highConst) = rec->highValue;
  } else if (Contains(rest, " ")) {
    Error(kCaseBad.c_str(), fn, i);
    return -1;
  } else if (StartsWith(rest, Word(kKwElse))) {
    rec->caseForm = kCaseElse;
  } else if (IsData(rest)) {
    rec->caseForm = kCaseLiteral;
    rec->litIsText = 0;
    rec->litInt = ReadInteger(i, act.funcName, rest);
    f->NewLiteral(rec->constValue) = int(rec->litInt);
  } else {
    if (TooLong(rest)) {
      Error(kNameTooLong.c_str(), fn, i, rest.c_str());
      return -1;
    }
    rec->caseForm = kCaseVariable;
    rec->caseVar = f->Text(rest);
  }
  AddOneHang(f, rec, HangKey::Line(i), act, act.lineSource[size_t(i)]);
  return i + 1;
}

// ---- whole-program checks ----

void ScriptCompiler::CheckNames() {
  // A record that names no variable ends the trunk's flow when it runs. The names are checked
  // once every function and global is known (a local may be declared below its first use, a
  // voicemain local is a global of its trunk), and reported as warnings, since a module may
  // enter a global of that name while the program runs. Conditions, call targets and
  // arguments and expression operands are checked as errors when their lines are compiled,
  // which covers a loop's step too (its increment adds it).
  for (const auto& entry : m_target.funcTable) {
    // Named outside the binding: the lambda below captures them.
    const std::string& funcName = entry.first;
    const auto& f = entry.second;
    std::set<std::pair<int, std::string_view>> reported;  // one warning per line and name
    auto check = [&](int line, std::string_view name) {
      if (name.empty() || HaveVar(*f, name) || f->LoopValueSlot(name) >= 0) return;
      if (reported.emplace(line, name).second)
        Warning(kUndeclaredName.c_str(), funcName.c_str(), line, std::string(name).c_str());
    };
    for (const auto& [key, rec] : f->lines) {
      const int line = key.LineIndex();
      switch (rec->kind) {
        case kHangAssign:
          // A quoted target is an error already; a loop's own assignments (start and
          // increment) set the loop variable, which its test reports.
          if (!Contains(rec->name, "\"") && !rec->nextKey.IsLoopTest()) check(line, rec->name);
          break;
        case kHangForTest:
          check(line, rec->name);
          check(line, rec->limitName);
          break;
        case kHangSelect:
          check(line, rec->name);  // its case records name the selector again
          break;
        case kHangCase:
          check(line, rec->caseVar);
          check(line, rec->lowName);
          check(line, rec->highName);
          break;
        default:
          break;
      }
    }
  }
}

void ScriptCompiler::CheckRecursion() {
  // Edges between script functions; names bound from a module are module calls.
  struct Edge { std::string callee; int line; };
  std::map<std::string, std::vector<Edge>> calls;
  const RunContext& run = m_target.run;
  for (const auto& [name, func] : m_target.funcTable)
    for (const auto& [key, rec] : func->lines)
      if (rec->kind == kHangCall && !run.ivrFuncs->count(rec->funcName.str()) &&
          !run.normalFuncs->count(rec->funcName.str()) && m_target.funcTable.count(rec->funcName.str()))
        calls[name].push_back({rec->funcName.str(), key.LineIndex()});
  // A call edge f -> g is part of a cycle when f is reachable from g.
  auto reaches = [&](const std::string& from, const std::string& goal) {
    std::vector<std::string> stack{from};
    std::set<std::string> seen{from};
    while (!stack.empty()) {
      std::string cur = stack.back();
      stack.pop_back();
      if (cur == goal) return true;
      for (const Edge& e : calls[cur])
        if (seen.insert(e.callee).second) stack.push_back(e.callee);
    }
    return false;
  };
  for (const auto& [name, edges] : calls)
    for (const Edge& e : edges)
      if (reaches(e.callee, name)) Error(kRecursion.c_str(), name.c_str(), e.line, e.callee.c_str());
}
