// cstr and cint (cint, clng and cdbl are one function: all three give an integer).
#include "stdfuncs/standard_functions.h"
#include "stdfuncs/value_text.h"

namespace dovetail {

void Cstr(const CParamList& args, CScriptVar* result) {
  if (result == nullptr || args.Count() < 1) return;
  const CScriptVar& value = *args.At(0);
  if (!value.IsSet()) {
    // An unset value has no text to give: the result keeps its text, now typed as text.
    result->Free();
    result->type = kVarText;
    return;
  }
  *result = TextForm(value, kTextDecimals);
}

void Cint(const CParamList& args, CScriptVar* result) {
  if (result == nullptr || args.Count() < 1) return;
  const CScriptVar& value = *args.At(0);
  int32_t number = result->intValue;  // an unset value leaves the integer as it was
  size_t pos = 0;
  switch (value.type) {
    case kVarInt: number = value.intValue; break;
    case kVarFloat: number = TruncateFloat(value.floatValue); break;
    case kVarText: number = ReadDecimal(value.textValue, pos).value_or(0); break;
    default: break;
  }
  *result = static_cast<int>(number);
}

}  // namespace dovetail
