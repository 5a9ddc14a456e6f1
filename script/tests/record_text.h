/*
 * Renders compiled records as single lines of text that tests can compare with plain strings.
 * Records walks a function's line table, and RecordText picks a layout by record kind and fills it
 * using the expression, argument and number helpers. Keys appear in the text as jump targets, so a
 * comparison covers control flow as well as operands. Nothing here changes a record.
 */
#pragma once
// A compact, readable rendering of compiled line records, so that a test states the records
// a fragment must produce as short lines of text.
#include <string>
#include <vector>

#include "script/system/vsystem.h"

namespace xvc::test {

inline std::string Expr(const OneHangRunST& r) {
  std::string out;
  static const char* ops[] = {"+", "-", "*", "/"};
  r.postfix.ForEach([&](std::string_view token, uint32_t code) {
    if (!out.empty()) out += " ";
    // Codes 0 to 3 index the operator table and other codes print their token unchanged. The order
    // stays postfix, so a + 1 reads "[a 1 +]".
    out += code <= 3 ? std::string(ops[code]) : std::string(token);
  });
  return "[" + out + "]";
}

inline std::string Num(float v) {
  char buf[32];
  // %g drops trailing zeros, so 3.0 prints as "3" and 0.5 as "0.5".
  snprintf(buf, sizeof buf, "%g", double(v));
  return buf;
}

inline std::string Arg(const OneHangRunST& r, int k) {
  const CScriptVar* v = r.args[size_t(k)];
  std::string mode = r.argMode[size_t(k)] == kArgOut ? "out " : "";
  if (!v) return "<none>";
  // Only constants show type and value, which keeps int 3 apart from float 3; other modes show the
  // variable's name. The null test above must come first.
  if (r.argMode[size_t(k)] != kArgConstant) return mode + v->varName;
  switch (v->type) {
    case kVarInt: return "int " + std::to_string(v->intValue);
    case kVarFloat: return "float " + Num(v->floatValue);
    default: return "text '" + v->textValue + "'";
  }
}

// These overloads turn a key into a std::string at once, so the rest of a chain is ordinary string
// joining.
inline std::string operator+(const std::string& text, HangKey key) { return text + key.Text(); }
inline std::string operator+(HangKey key, const char* text) { return key.Text() + text; }

inline std::string RecordText(const OneHangRunST& r) {
  // The record's texts as strings, so that they join with the rest.
  const struct {
    // Filled by position from the list below. All members are strings, so a wrong order would
    // still compile and mislabel the output.
    std::string name, limitName, stepName, litText, caseVar, lowName, highName, funcName;
  } t{r.name.str(),    r.limitName.str(), r.stepName.str(), r.litText.str(),
      r.caseVar.str(), r.lowName.str(),   r.highName.str(), r.funcName.str()};
  // Read for every kind, so compareOp must be a valid index even in records that compare nothing.
  const std::string op = kCompareOpText[r.compareOp];
  switch (r.kind) {
    case kHangAssign:
      return r.key + ": " + t.name + " = " + Expr(r) + " -> " + r.nextKey;
    case kHangIf:
      return r.key + ": if " + t.name + " " + op + " " + Expr(r) + " ? " + r.trueKey + " : " + r.falseKey;
    case kHangForTest:
      // An empty limitName means the limit is the number in limitValue.
      return r.key + ": for " + t.name + " to " + (t.limitName.empty() ? Num(r.limitValue) : t.limitName) +
             (t.stepName.empty() ? "" : " step " + t.stepName) + (r.stepNegative ? " down" : "") +
             " body " + r.bodyKey + " exit " + r.exitKey;
    case kHangExit:
      return r.key + ": " + t.name + " -> " + r.nextKey;
    case kHangDoUntil:
      return r.key + ": do until " + t.name + " " + op + " " + Expr(r) + " body " + r.bodyKey +
             " exit " + r.exitKey;
    case kHangSelect:
      return r.key + ": select " + t.name + " -> " + r.nextKey + " end " + r.endKey;
    case kHangCase: {
      std::string form;
      switch (r.caseForm) {
        case kCaseLiteral: form = r.litIsText ? "'" + t.litText + "'" : std::to_string(r.litInt); break;
        case kCaseVariable: form = "var " + t.caseVar; break;
        case kCaseRange:
          // Each end is chosen separately, so a range may mix a number and a variable.
          form = (t.lowName.empty() ? Num(r.lowValue) : t.lowName) + " to " +
                 (t.highName.empty() ? Num(r.highValue) : t.highName);
          break;
        case kCaseIs: form = "is " + op + " " + Expr(r); break;
        default: form = "else"; break;
      }
      return r.key + ": case " + t.name + " " + form + " ? " + r.matchKey + " : " + r.nextCaseKey +
             " end " + r.endKey;
    }
    case kHangGoto:
      return r.key + ": goto " + t.name;
    case kHangCall: {
      std::string args;
      for (int k = 0; k < r.argCount; ++k) args += (k ? ", " : "") + Arg(r, k);
      return r.key + ": " + (t.name.empty() ? "" : t.name + " = ") + "call " + t.funcName + "(" +
             args + ") -> " + r.nextKey;
    }
    default:
      return r.key + ": kind " + std::to_string(r.kind);
  }
}

// The records of a function in line order (a loop test right after its "for" line).
inline std::vector<std::string> Records(const CRunFuncBase& f) {
  std::vector<std::pair<std::pair<int, int>, std::string>> ordered;
  // The pair sorts by line index, then false before true, which puts a loop test after its "for"
  // line.
  for (const auto& [key, rec] : f.lines)
    ordered.push_back({{key.LineIndex(), key.IsLoopTest()}, RecordText(*rec)});
  std::sort(ordered.begin(), ordered.end());
  std::vector<std::string> out;
  for (auto& [order, text] : ordered) out.push_back(text);
  return out;
}

}  // namespace xvc::test
