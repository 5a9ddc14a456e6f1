#pragma once
// How the standard functions read their arguments: the text form of a value and the integer
// a count, a start or a conversion takes from it. Texts are GBK byte strings and stay bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "value/script_var.h"

namespace dovetail {

// Floats are cut and converted with three decimals, but shown in a message box with two.
inline constexpr int kTextDecimals = 3;
inline constexpr int kMessageDecimals = 2;

// Integer "%d", float "%.Nf", text as it is; an unset value carries no text and gives "".
std::string TextForm(const CScriptVar& value, int floatDecimals);

// Moves `pos` past C white space (blank, tab, line ends, vertical tab, form feed).
void SkipWhiteSpace(std::string_view text, size_t& pos);

// Reads a decimal integer at `pos` the way "%d" does: leading white space, an optional sign,
// then digits. On success `pos` moves past the digits; without a digit nothing is read.
// Numbers beyond 32 bits stick to the nearest limit instead of wrapping.
std::optional<int32_t> ReadDecimal(std::string_view text, size_t& pos);

// A float truncated toward zero; NaN gives 0 and values out of range stick to the limits.
int32_t TruncateFloat(float value);

// The integer a count or start argument stands for: an integer as it is, a float truncated,
// a text by its leading decimal number, an unset value (no number at all) as 0.
int32_t CountOf(const CScriptVar& value);

}  // namespace dovetail
