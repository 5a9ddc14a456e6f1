// Expression evaluation: a postfix token list is computed with an operand stack. Operands
// that are variables are referenced, never copied, until an operator needs them; operators
// apply the value type's own rules. The evaluator has no error path: a variable that cannot
// be found is skipped, and a list that leaves an operator without two operands (or nothing
// at the end) leaves the result as it was.
#include <climits>
#include <cstdlib>
#include <string>

#include "script/program/program.h"
#include "script/program/run_context.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The longest leading part that reads as a decimal number: digits, a point, digits, and an
// optional exponent.
float LeadingFloat(std::string_view token) {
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
  return std::strtof(std::string(token.substr(0, i)).c_str(), nullptr);
}

}  // namespace

EvalToken& AppendEvalToken(std::string_view text, uint32_t code, EvalProgram& into) {
  EvalToken& token = into.tokens.emplace_back();
  if (code <= kTokDiv) {
    token.what = EvalToken::What(code);
    return token;
  }
  if (code != kTokOperand && code != kTokOther) return token;
  if (!text.empty() && IsDigit(text[0])) {
    token.what = EvalToken::kLiteral;
    CScriptVar& value = into.literals.emplace_back();
    if (text.find('.') != std::string_view::npos)
      value = LeadingFloat(text);
    else
      value = int(ReadIntLiteral(text));
    token.literal = &value;
  } else if (!text.empty() && text[0] == '"') {
    size_t close = text.find('"', 1);
    if (close != std::string_view::npos) {
      token.what = EvalToken::kLiteral;
      CScriptVar& value = into.literals.emplace_back();
      value.textValue.assign(text.data() + 1, close - 1);
      value.type = kVarText;
      token.literal = &value;
    }
  } else {
    token.what = EvalToken::kVariable;
    token.var.name = text.data();
  }
  return token;
}

EvalSpan CompileEvalProgram(const CStringArray& tokens, const CUIntArray& kinds,
                            const CRunFuncBase& func, EvalProgram& into) {
  const size_t n = std::min(tokens.size(), kinds.size());
  EvalSpan span{uint32_t(into.tokens.size()), uint32_t(n)};
  for (size_t k = 0; k < n; ++k) {
    EvalToken& token = AppendEvalToken(tokens[k], kinds[k], into);
    if (token.what == EvalToken::kVariable) token.var = func.LinkVar(tokens[k].c_str());
  }
  return span;
}

bool CRunFuncBase::Evaluate(const EvalProgram& program, EvalSpan span, int t, CScriptVar& result) {
  // The stack and the operator results live in the run context and are reused from one
  // evaluation to the next; evaluations never nest (an expression calls no functions).
  EvalScratch& scratch = context->eval;
  if (scratch.stack.size() < span.count) scratch.stack.resize(span.count);
  if (scratch.results.size() < span.count) scratch.results.resize(span.count);
  const CScriptVar** stack = scratch.stack.data();
  size_t depth = 0, used = 0;
  const EvalToken* tokens = program.tokens.data() + span.first;
  for (const EvalToken* token = tokens; token != tokens + span.count; ++token) {
    switch (token->what) {
      case EvalToken::kLiteral:
        stack[depth++] = token->literal;
        break;
      case EvalToken::kVariable:
        if (const CScriptVar* v = Resolve(t, token->var)) stack[depth++] = v;
        break;
      case EvalToken::kSkip:
        break;
      default: {
        if (depth < 2) return false;  // never read below the stack: the result stays
        const CScriptVar& right = *stack[--depth];
        const CScriptVar& left = *stack[--depth];
        CScriptVar& out = scratch.results[used++];
        switch (token->what) {
          case EvalToken::kAdd: CScriptVar::AddInto(out, left, right); break;
          case EvalToken::kSub: CScriptVar::SubInto(out, left, right); break;
          case EvalToken::kMul: CScriptVar::MulInto(out, left, right); break;
          default: CScriptVar::DivInto(out, left, right); break;
        }
        stack[depth++] = &out;
        break;
      }
    }
  }
  if (depth == 0) return false;
  result = *stack[0];  // the bottom entry, with the whole-value assignment
  return true;
}

void CRunFuncBase::JiSuanExpress(CScriptVar* result, const CStringArray& tokens,
                                 const CUIntArray& kinds, int t) {
  if (!result || t < 0 || t >= trunkCount) return;
  EvalProgram program;
  const EvalSpan span = CompileEvalProgram(tokens, kinds, *this, program);
  Evaluate(program, span, t, *result);
}
