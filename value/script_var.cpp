#include "value/script_var.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

// Integer arithmetic of scripts wraps at 32 bits like the machine does; doing it in
// unsigned keeps that wrap-around well defined.
int32_t WrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int32_t WrapSub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
int32_t WrapMul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// A script must never bring the engine down: division by zero gives 0, and the one
// quotient that overflows (INT_MIN / -1) wraps back to INT_MIN.
int32_t SafeDiv(int32_t a, int32_t b) {
  if (b == 0) return 0;
  if (b == -1) return WrapSub(0, a);
  return a / b;
}
int32_t SafeRem(int32_t a, int32_t b) {
  if (b == 0 || b == -1) return 0;  // x % -1 is always 0; INT_MIN % -1 would trap
  return a % b;
}

// Truncates toward zero; NaN becomes 0 and out-of-range values stick to the nearest
// limit, since converting those directly would be undefined.
int32_t TruncateToInt(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

std::string FormatInt(int32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d", v);
  return buf;
}

// The widest float, -FLT_MAX with three decimals, takes 44 characters.
std::string FormatFloat(float v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, static_cast<double>(v));
  return buf;
}

CScriptVar IntResult(int32_t v) {
  CScriptVar r;
  r = static_cast<int>(v);
  return r;
}


bool BothInt(const CScriptVar& a, const CScriptVar& b) {
  return a.type == kVarInt && b.type == kVarInt;
}
bool AnyText(const CScriptVar& a, const CScriptVar& b) { return a.IsText() || b.IsText(); }


}  // namespace

CScriptVar::CScriptVar(const CScriptVar& other)
    : type(other.type),
      intValue(other.intValue),
      floatValue(other.floatValue),
      textValue(other.textValue) {
  std::memcpy(varName, other.varName, sizeof varName);
}

CScriptVar::~CScriptVar() { Free(); }

CScriptVar& CScriptVar::operator=(const char* value) {
  Free();
  type = kVarText;
  textValue = value ? value : "";
  return *this;
}

CScriptVar& CScriptVar::operator=(const std::string& value) {
  Free();
  type = kVarText;
  textValue = value;  // std::string handles self-assignment
  return *this;
}

CScriptVar& CScriptVar::operator+=(int value) {
  Free();
  switch (type) {
    case kVarInt: intValue = WrapAdd(intValue, value); break;
    case kVarFloat: floatValue = static_cast<float>(double{floatValue} + value); break;
    case kVarText: textValue += FormatInt(value); break;
    default: break;
  }
  return *this;
}

CScriptVar& CScriptVar::operator+=(float value) {
  Free();
  switch (type) {
    case kVarInt:
      floatValue = static_cast<float>(static_cast<double>(intValue) + value);
      type = kVarFloat;
      break;
    case kVarFloat: floatValue = static_cast<float>(double{floatValue} + value); break;
    case kVarText: textValue += FormatFloat(value, 3); break;
    default: break;
  }
  return *this;
}

CScriptVar& CScriptVar::operator+=(const char* value) {
  Free();
  std::string text = Render();
  if (value) text += value;
  type = kVarText;
  textValue = std::move(text);
  return *this;
}

void CScriptVar::AddInto(CScriptVar& out, const CScriptVar& a, const CScriptVar& b) {
  if (AnyText(a, b)) {
    std::string text = a.Render() + b.Render();
    out = text;
  } else if (BothInt(a, b)) {
    out = static_cast<int>(WrapAdd(a.intValue, b.intValue));
  } else {
    out = static_cast<float>(a.Number() + b.Number());
  }
}

// -, * and / share one shape: text makes no sense in them and yields 0, two integers stay
// integer, anything else is floating point.
template <typename IntOp, typename RealOp>
static void ArithmeticInto(CScriptVar& out, const CScriptVar& a, const CScriptVar& b, IntOp intOp,
                           RealOp realOp) {
  if (AnyText(a, b))
    out = 0;
  else if (BothInt(a, b))
    out = static_cast<int>(intOp(a.intValue, b.intValue));
  else
    out = static_cast<float>(realOp(a.Number(), b.Number()));
}

void CScriptVar::SubInto(CScriptVar& out, const CScriptVar& a, const CScriptVar& b) {
  ArithmeticInto(out, a, b, WrapSub, [](double x, double y) { return x - y; });
}

void CScriptVar::MulInto(CScriptVar& out, const CScriptVar& a, const CScriptVar& b) {
  ArithmeticInto(out, a, b, WrapMul, [](double x, double y) { return x * y; });
}

void CScriptVar::DivInto(CScriptVar& out, const CScriptVar& a, const CScriptVar& b) {
  ArithmeticInto(out, a, b, SafeDiv, [](double x, double y) { return x / y; });
}

CScriptVar CScriptVar::operator+(const CScriptVar& b) const {
  CScriptVar r;
  AddInto(r, *this, b);
  return r;
}

CScriptVar CScriptVar::operator-(const CScriptVar& b) const {
  CScriptVar r;
  SubInto(r, *this, b);
  return r;
}

CScriptVar CScriptVar::operator*(const CScriptVar& b) const {
  CScriptVar r;
  MulInto(r, *this, b);
  return r;
}

CScriptVar CScriptVar::operator/(const CScriptVar& b) const {
  CScriptVar r;
  DivInto(r, *this, b);
  return r;
}

// The remainder is always an integer: non-integer operands are truncated first.
CScriptVar CScriptVar::operator%(const CScriptVar& b) const {
  if (AnyText(*this, b)) return IntResult(0);
  if (BothInt(*this, b)) return IntResult(SafeRem(intValue, b.intValue));
  return IntResult(SafeRem(TruncateToInt(Number()), TruncateToInt(b.Number())));
}

// Numbers compare with a small tolerance so that 0.1 + 0.2 == 0.3 holds in a script;
// a text never equals a number, not even its own rendering.
bool CScriptVar::operator==(const CScriptVar& b) const {
  if (IsText() && b.IsText()) return textValue == b.textValue;
  if (AnyText(*this, b)) return false;
  return std::fabs(Number() - b.Number()) < 1e-6;
}

bool CScriptVar::operator!=(const CScriptVar& b) const { return !(*this == b); }

// Ordering is defined for numbers only; with text every ordering test is false.
bool CScriptVar::SetName(const char* name) {
  if (!name) name = "";
  size_t len = std::strlen(name);
  bool fits = len < sizeof varName;
  if (!fits) len = sizeof varName - 1;
  std::memcpy(varName, name, len);
  varName[len] = '\0';
  return fits;
}

std::string CScriptVar::Render() const {
  switch (type) {
    case kVarInt: return FormatInt(intValue);
    case kVarFloat: return FormatFloat(floatValue, 2);
    case kVarText: return textValue;
    default: return {};
  }
}

// Text reads its float slot too; callers look at IsText() before relying on a number.
