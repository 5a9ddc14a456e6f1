// The expression compiler: right sides of assignments and conditions become postfix token
// lists. Four operators on two precedence levels, all left-associative, with parentheses;
// operands are numbers, quoted texts and variable names. A call is not an operator: a name
// directly followed by a bracketed operand stays one operand text.
#include <cstring>
#include <vector>

#include "script/compiler/gbk_text.h"
#include "script/compiler/script_compiler.h"

namespace {

const GbkText kUndefinedOperand("函数%s在行%d,表达式变量%s未定义");
const GbkText kUnclosedParen("函数%s在行%d,表达式缺少)");
const GbkText kNumberBeyondRange("警告:函数%s在行%d数值%s超出32位整数范围,按%d计算");

bool IsOperatorChar(char c) { return c == ')' || c == '*' || c == '+' || c == '-' || c == '/'; }

bool HasOperator(std::string_view text) { return text.find_first_of("+-*/") != text.npos; }

bool IsDigits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

const char* kOperatorText[] = {"+", "-", "*", "/"};

// An operand that the evaluator reads as an integer: it begins with a digit and has no point.
bool IsIntegerOperand(std::string_view item) {
  return !item.empty() && item[0] >= '0' && item[0] <= '9' && item.find('.') == std::string_view::npos;
}

}  // namespace

// Splits an expression into tokens. Every token is a run of adjacent characters of `s`, so
// the tokens are views into it. False on a "(" that no ")" follows.
bool ScriptCompiler::TokeniseExpression(std::string_view s, std::vector<std::string_view>& tokens) {
  size_t curStart = 0, curLen = 0;
  auto flush = [&] {
    if (curLen) tokens.push_back(s.substr(curStart, curLen));
    curLen = 0;
  };
  auto append = [&](size_t pos) {
    if (curLen == 0) curStart = pos;
    ++curLen;
  };
  for (size_t pos = 0; pos < s.size();) {
    const char c = s[pos];
    if (c == '"') {
      size_t close = s.find('"', pos + 1);
      if (close == std::string_view::npos) {
        append(pos++);
      } else {
        // A literal replaces whatever was gathered right before it.
        tokens.push_back(s.substr(pos, close - pos + 1));
        curLen = 0;
        pos = close + 1;
      }
    } else if (c == ' ') {
      if (curLen && s[curStart] == '"')
        append(pos);
      else
        flush();
      ++pos;
    } else if (IsOperatorChar(c)) {
      flush();
      tokens.push_back(s.substr(pos, 1));
      ++pos;
    } else if (c == '(') {
      size_t close = s.find(')', pos + 1);
      if (close == std::string_view::npos) return false;
      if (!HasOperator(s.substr(pos + 1, close - pos - 1))) {
        // A call or a bracketed single operand stays one operand.
        if (curLen == 0) curStart = pos;
        curLen = close + 1 - curStart;
        flush();
        pos = close + 1;
      } else {
        flush();
        tokens.push_back(s.substr(pos, 1));
        ++pos;
      }
    } else {
      append(pos++);
    }
  }
  flush();
  return true;
}

int ScriptCompiler::GetFuHaoNo(std::string_view token) {
  if (token.size() == 1) {
    switch (token[0]) {
      case '+': return 0;
      case '-': return 1;
      case '*': return 2;
      case '/': return 3;
      case ')': return 4;
      case '(': return 5;
      default: break;
    }
  } else if (!token.empty() && token[0] == '/') {
    return 3;  // a token that begins with "/" divides, whatever follows
  }
  return IsDigits(token) ? 6 : 7;
}

// The shunting-yard pass shared by ChangZhongToHou and CompileExpression; `output` receives
// the postfix items in order.
template <class Output>
bool ScriptCompiler::ToPostfix(int line, CRunFuncBase* func, std::string_view text, Output&& output) {
  // A leading minus subtracts from zero.
  std::string_view s = text;
  if (!text.empty() && text[0] == '-') {
    m_exprText.assign("0").append(text);
    s = m_exprText;
  }
  std::vector<std::string_view>& tokens = m_exprTokens;
  tokens.clear();
  if (!TokeniseExpression(s, tokens)) {
    Error(kUnclosedParen.c_str(), func ? func->funcName.c_str() : "", line);
    return false;
  }
  std::vector<int>& stack = m_exprStack;
  stack.clear();
  auto popWhile = [&](auto condition) {
    while (!stack.empty() && condition(stack.back())) {
      if (stack.back() != kTokOpen) output(kOperatorText[stack.back()], uint32_t(stack.back()));
      stack.pop_back();
    }
  };
  for (std::string_view token : tokens) {
    const int cls = GetFuHaoNo(token);
    switch (cls) {
      case 6:
      case 7:
        output(token, kTokOperand);
        break;
      case kTokOpen:
        stack.push_back(kTokOpen);
        break;
      case kTokClose:
        popWhile([](int top) { return top != kTokOpen; });
        if (!stack.empty()) stack.pop_back();
        break;
      case kTokPlus:
      case kTokMinus:
        popWhile([](int top) { return top <= int(kTokDiv); });
        stack.push_back(cls);
        break;
      default:  // "*" and "/"
        popWhile([](int top) { return top == kTokMul || top == kTokDiv; });
        stack.push_back(cls);
        break;
    }
  }
  popWhile([](int) { return true; });
  return true;
}

bool ScriptCompiler::ChangZhongToHou(int line, CRunFuncBase* func, std::string_view text,
                               CStringArray& postfix, CUIntArray& codes, std::string* rendering) {
  postfix.clear();
  codes.clear();
  return ToPostfix(line, func, text, [&](std::string_view item, uint32_t code) {
    postfix.emplace_back(item);
    codes.push_back(code);
    if (rendering) (*rendering += " ") += item;
  });
}

bool ScriptCompiler::CompileExpression(int line, CRunFuncBase* func, std::string_view text,
                                 PostfixExpr& out, EvalSpan& program) {
  // The evaluation tokens are made here too, while the names are at hand: operands parsed,
  // and each variable checked as HaveBiaoDaVar does and marked with the function's own
  // variable it names, so that linking only turns that into a slot.
  std::string& packed = m_exprPacked;
  std::vector<uint32_t>& nameAt = m_exprNameAt;  // where each variable's name starts in `packed`
  packed.clear();
  nameAt.clear();
  const size_t first = func->eval.tokens.size();
  uint32_t count = 0;
  CVarList* globals = nullptr;
  std::vector<std::string_view>& numbers = m_exprNumbers;  // the integer operands, in order
  numbers.clear();
  if (!ToPostfix(line, func, text, [&](std::string_view item, uint32_t code) {
        packed.push_back(char(code));
        const size_t at = packed.size();
        packed.append(item).push_back('\0');
        ++count;
        EvalToken& token = AppendEvalToken(item, code, func->eval);
        if (token.what == EvalToken::kLiteral && IsIntegerOperand(item)) numbers.push_back(item);
        if (token.what != EvalToken::kVariable) return;
        nameAt.push_back(uint32_t(at));
        const int own = func->trunkCount > 0 ? func->OwnIndex(item) : -1;
        token.own = int16_t(own);
        if (own >= 0 || func->LoopValueSlot(item) >= 0) return;
        if (!globals) globals = Globals();
        if (!globals || !globals->Find(item))
          Error(kUndefinedOperand.c_str(), func->funcName.c_str(), line, std::string(item).c_str());
      }))
    return false;
  CheckIntegers(line, *func, text, first);
  const char* stored = func->arena.Store(packed);
  out = PostfixExpr(stored, count);
  program.first = uint32_t(first);
  program.count = count;
  // Variable names point at their stored text, which lives as long as the function.
  size_t name = 0;
  for (size_t k = first; k < first + count; ++k)
    if (func->eval.tokens[k].what == EvalToken::kVariable) func->eval.tokens[k].var.name = stored + nameAt[name++];
  return true;
}

// The integers of the expression just compiled, whose evaluation tokens begin at `first`.
// A leading minus on a number alone ("-5", "-2147483648 + a") makes one negative number: its
// three tokens (the zero it subtracts from, the number, the minus) become that number, since
// -2147483648 is a 32-bit integer and the 2147483648 it would otherwise negate is not. A
// number beyond the range is read at its nearer end, and the compiler warns of it.
void ScriptCompiler::CheckIntegers(int line, CRunFuncBase& func, std::string_view text, size_t first) {
  const std::vector<std::string_view>& t = m_exprTokens;  // "0", "-", the number, ... when negated
  const bool negated = !text.empty() && text[0] == '-' && t.size() >= 3 && IsIntegerOperand(t[2]) &&
                       (t.size() == 3 || t[3] == "+" || t[3] == "-");
  for (std::string_view item : m_exprNumbers) {
    const std::string written = (negated && item.data() == t[2].data() ? "-" : "") + std::string(item);
    const int32_t value = ReadInteger(line, func.funcName, written);
    if (written[0] != '-') continue;
    // The zero, the number and the minus are the first three tokens of the expression.
    std::vector<EvalToken>& tokens = func.eval.tokens;
    CScriptVar& number = func.eval.literals.emplace_back();
    number = int(value);
    tokens[first].literal = &number;
    tokens[first + 1].what = EvalToken::kSkip;
    tokens[first + 2].what = EvalToken::kSkip;
  }
}

int32_t ScriptCompiler::ReadInteger(int line, const std::string& funcName, const std::string& text) {
  bool beyond = false;
  const int32_t value = ReadIntLiteral(text, &beyond);
  if (beyond) Warning(kNumberBeyondRange.c_str(), funcName.c_str(), line, text.c_str(), int(value));
  return value;
}

bool ScriptCompiler::HaveBiaoDaVar(int line, CRunFuncBase* func, const CStringArray& postfix,
                             const CUIntArray& codes) {
  for (size_t k = 0; k < postfix.size() && k < codes.size(); ++k) {
    if (codes[k] != uint32_t(kTokOperand) && codes[k] != uint32_t(kTokOther)) continue;
    const std::string& operand = postfix[k];
    if (!operand.empty() && ((operand[0] >= '0' && operand[0] <= '9') || operand[0] == '"'))
      continue;
    if (!HaveVar(*func, operand))
      Error(kUndefinedOperand.c_str(), func->funcName.c_str(), line, operand.c_str());
  }
  return true;
}

bool ScriptCompiler::HaveVar(const std::string& funcName, const std::string& varName) const {
  auto it = m_target.funcTable.find(funcName);
  if (it != m_target.funcTable.end()) return HaveVar(*it->second, varName);
  CVarList* globals = Globals();
  return globals && globals->Find(varName);
}

bool ScriptCompiler::HaveVar(const CRunFuncBase& f, std::string_view varName) const {
  if (f.trunkCount > 0 && f.OwnIndex(varName) >= 0) return true;
  CVarList* globals = Globals();
  return globals && globals->Find(varName);
}

bool ScriptCompiler::IsData(const std::string& text) {
  int points = 0;
  for (char c : text) {
    if (c == '.') {
      if (++points > 1) return false;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

int ScriptCompiler::GetDataType(const std::string& text) {
  // A text is one whole literal: a quote at each end and none between. Anything else that
  // starts with a quote ("abc" + key) is no constant at all, rather than a text cut from it.
  if (!text.empty() && text[0] == '"')
    return text.size() >= 2 && text.back() == '"' && text.find('"', 1) == text.size() - 1 ? 2 : -1;
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '-') digits.remove_prefix(1);
  size_t point = digits.find('.');
  if (point == std::string_view::npos) return IsDigits(digits) ? 0 : -1;
  if (IsDigits(digits.substr(0, point)) && IsDigits(digits.substr(point + 1))) return 1;
  return -1;
}

bool ScriptCompiler::IsNotInKuo2(std::string_view text) {
  size_t open = text.find('(');
  if (open == std::string_view::npos) return true;
  return text.find('"') > open;
}

bool ScriptCompiler::IsNotInKuo(const std::string& text) {
  size_t from = 0;
  for (size_t open = text.find('('); open != std::string::npos; open = text.find('(', open + 1)) {
    int quotes = 0;
    for (size_t k = from; k < open; ++k) quotes += text[k] == '"';
    if (quotes % 2 == 0) return true;
    from = open;
  }
  return false;
}

int ScriptCompiler::GetKuoCount(const std::string& text) {
  int quotes = 0;
  for (char c : text) quotes += c == '"';
  return quotes;
}
