// Expression evaluation: a postfix token list is computed with an operand stack. Operands
// that are variables are referenced, never copied, until an operator needs them; operators
// apply the value type's own rules. The evaluator has no error path: a variable that cannot
// be found is skipped, and a list that leaves an operator without two operands (or nothing
// at the end) leaves the result as it was.
#include <climits>
#include <cstdlib>
#include <string>

#include "script/compiler/vsystem.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The longest leading part that reads as a decimal number: digits, a point, digits, and an
// optional exponent.
float LeadingFloat(const std::string& token) {
  size_t i = 0;
  while (i < token.size() && IsDigit(token[i])) ++i;
  if (i < token.size() && token[i] == '.') {
    ++i;
    while (i < token.size() && IsDigit(token[i])) ++i;
  }
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    size_t j = i + 1;
    if (j < token.size() && (token[j] == '+' || token[j] == '-')) ++j;
    if (j < token.size() && IsDigit(token[j])) {
      while (j < token.size() && IsDigit(token[j])) ++j;
      i = j;
    }
  }
  return std::strtof(token.substr(0, i).c_str(), nullptr);
}

// Leading decimal digits as a 32-bit integer; a number too large for it stops at the limit.
int32_t LeadingInt(const std::string& token) {
  int64_t value = 0;
  for (char c : token) {
    if (!IsDigit(c)) break;
    value = value * 10 + (c - '0');
    if (value > INT32_MAX) return INT32_MAX;
  }
  return int32_t(value);
}

// Operator results live here for the length of one evaluation; reused so that a step does
// not allocate. One per thread: script systems on different threads never share it.
struct Scratch {
  std::vector<const CScriptVar*> stack;
  std::vector<CScriptVar> results;
};
thread_local Scratch t_scratch;

}  // namespace

EvalProgram CompileEvalProgram(const CStringArray& tokens, const CUIntArray& kinds,
                               const CRunFuncBase& func) {
  EvalProgram program;
  const size_t n = std::min(tokens.size(), kinds.size());
  program.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    EvalToken token;
    const std::string& text = tokens[k];
    if (kinds[k] <= kTokDiv) {
      token.what = EvalToken::What(kinds[k]);
    } else if (kinds[k] == kTokOperand || kinds[k] == kTokOther) {
      if (!text.empty() && IsDigit(text[0])) {
        token.what = EvalToken::kLiteral;
        if (text.find('.') != std::string::npos)
          token.literal = LeadingFloat(text);
        else
          token.literal = int(LeadingInt(text));
      } else if (!text.empty() && text[0] == '"') {
        size_t close = text.find('"', 1);
        if (close != std::string::npos) {
          token.what = EvalToken::kLiteral;
          token.literal = text.substr(1, close - 1);
        }
      } else {
        token.what = EvalToken::kVariable;
        token.var = func.LinkVar(text);
      }
    }
    program.push_back(std::move(token));
  }
  return program;
}

bool CRunFuncBase::Evaluate(const EvalProgram& program, int t, CScriptVar& result) {
  Scratch& scratch = t_scratch;
  const size_t stackBase = scratch.stack.size();
  const size_t resultBase = scratch.results.size();
  // Nested evaluations cannot happen (an evaluation calls no functions), but keeping to our
  // own end of the scratch space costs nothing.
  scratch.results.reserve(resultBase + program.size());
  bool ok = true;
  for (const EvalToken& token : program) {
    switch (token.what) {
      case EvalToken::kLiteral:
        scratch.stack.push_back(&token.literal);
        break;
      case EvalToken::kVariable:
        if (const CScriptVar* v = Resolve(t, token.var)) scratch.stack.push_back(v);
        break;
      case EvalToken::kAdd:
      case EvalToken::kSub:
      case EvalToken::kMul:
      case EvalToken::kDiv: {
        if (scratch.stack.size() - stackBase < 2) {
          ok = false;
          break;
        }
        const CScriptVar& right = *scratch.stack.back();
        scratch.stack.pop_back();
        const CScriptVar& left = *scratch.stack.back();
        scratch.stack.pop_back();
        switch (token.what) {
          case EvalToken::kAdd: scratch.results.push_back(left + right); break;
          case EvalToken::kSub: scratch.results.push_back(left - right); break;
          case EvalToken::kMul: scratch.results.push_back(left * right); break;
          default: scratch.results.push_back(left / right); break;
        }
        scratch.stack.push_back(&scratch.results.back());
        break;
      }
      default:
        break;
    }
    if (!ok) break;
  }
  if (ok && scratch.stack.size() > stackBase) result = *scratch.stack[stackBase];
  else ok = false;
  scratch.stack.resize(stackBase);
  scratch.results.resize(resultBase);
  return ok;
}

void CRunFuncBase::JiSuanExpress(CScriptVar* result, const CStringArray& tokens,
                                 const CUIntArray& kinds, int t) {
  if (!result || t < 0 || t >= trunkCount) return;
  Evaluate(CompileEvalProgram(tokens, kinds, *this), t, *result);
}
