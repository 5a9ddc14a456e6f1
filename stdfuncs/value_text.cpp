#include "stdfuncs/value_text.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

namespace dovetail {
namespace {

// The C white-space set, tested by value: GBK bytes above 0x7F must never reach isspace().
bool IsWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void SkipWhiteSpace(std::string_view text, size_t& pos) {
  while (pos < text.size() && IsWhiteSpace(text[pos])) ++pos;
}

std::string TextForm(const CScriptVar& value, int floatDecimals) {
  switch (value.type) {
    case kVarInt: return std::to_string(value.intValue);
    case kVarFloat: {
      // The widest float, -FLT_MAX with three decimals, takes 44 characters.
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.*f", floatDecimals, static_cast<double>(value.floatValue));
      return buf;
    }
    case kVarText: return value.textValue;
    default: return {};
  }
}

std::optional<int32_t> ReadDecimal(std::string_view text, size_t& pos) {
  size_t at = pos;
  SkipWhiteSpace(text, at);
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  if (at >= text.size() || !IsDigit(text[at])) return std::nullopt;
  // Accumulated as a magnitude that stops growing past the limit, so no overflow can happen.
  const int64_t limit = negative ? -int64_t{INT32_MIN} : int64_t{INT32_MAX};
  int64_t magnitude = 0;
  for (; at < text.size() && IsDigit(text[at]); ++at)
    magnitude = std::min(limit, magnitude * 10 + (text[at] - '0'));
  pos = at;
  return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

int32_t TruncateFloat(float value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0f) return INT32_MAX;
  if (value <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(value);
}

int32_t CountOf(const CScriptVar& value) {
  size_t pos = 0;
  switch (value.type) {
    case kVarInt: return value.intValue;
    case kVarFloat: return TruncateFloat(value.floatValue);
    case kVarText: return ReadDecimal(value.textValue, pos).value_or(0);
    default: return 0;
  }
}

}  // namespace dovetail
