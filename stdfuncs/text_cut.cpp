// Cutting, searching and measuring texts. Positions and lengths are bytes of the GBK text, so
// a cut may fall inside a two-byte character; scripts count in bytes and expect exactly that.
#include <algorithm>
#include <cstdint>
#include <string>

#include "stdfuncs/standard_functions.h"
#include "stdfuncs/value_text.h"

namespace dovetail {
namespace {

std::string TextOf(const CParamList& args, int i) { return TextForm(*args.At(i), kTextDecimals); }

// Clips to the text: a start or count below 0 counts as 0, a start past the end gives the
// empty text and a count stops at the end. Worked in 64 bits so that start + count and
// length - count cannot overflow for any 32-bit argument.
std::string Cut(const std::string& text, int64_t start, int64_t count) {
  const int64_t length = static_cast<int64_t>(text.size());
  start = std::max<int64_t>(start, 0);
  if (start >= length) return {};
  count = std::clamp<int64_t>(count, 0, length - start);
  return text.substr(static_cast<size_t>(start), static_cast<size_t>(count));
}

}  // namespace

void LeftStr(const CParamList& args, CScriptVar* result) {
  if (result == nullptr || args.Count() < 2) return;
  std::string cut = Cut(TextOf(args, 0), 0, CountOf(*args.At(1)));
  *result = cut;
}

void RightStr(const CParamList& args, CScriptVar* result) {
  if (result == nullptr || args.Count() < 2) return;
  const std::string text = TextOf(args, 0);
  const int64_t count = CountOf(*args.At(1));
  std::string cut = Cut(text, static_cast<int64_t>(text.size()) - count, count);
  *result = cut;
}

void MidStr(const CParamList& args, CScriptVar* result) {
  if (result == nullptr || args.Count() < 3) return;
  std::string cut = Cut(TextOf(args, 0), CountOf(*args.At(1)), CountOf(*args.At(2)));
  *result = cut;
}

void FindStr(const CParamList& args, CScriptVar* result) {
  if (result == nullptr || args.Count() < 2) return;
  size_t at = TextOf(args, 0).find(TextOf(args, 1));
  *result = at == std::string::npos ? -1 : static_cast<int>(at);
}

void LenStr(const CParamList& args, CScriptVar* result) {
  if (result == nullptr || args.Count() < 1) return;
  *result = static_cast<int>(TextOf(args, 0).size());
}

}  // namespace dovetail
