#pragma once
// The one conversion point between the GBK bytes of scripts and the UTF-8 of the platform.
#include <string>
#include <string_view>

namespace xvc {

bool IsValidUtf8(std::string_view text);

// Bytes that do not belong to the source encoding become '?', so a damaged text is still
// shown rather than dropped: one '?' per bad byte of GBK, one per bad or unmappable UTF-8
// character. Plain ASCII is returned as it is.
std::string GbkToUtf8(std::string_view gbk);
std::string Utf8ToGbk(std::string_view utf8);

// Lowers ASCII letters 'A'..'Z' only; multi-byte characters stay as they are. Text that is
// not valid UTF-8 is taken as GBK: a byte >= 0x81 and the byte after it are one two-byte
// character, left unchanged even when the second byte is in 'A'..'Z' ("\xB0\x41" stays).
// Valid UTF-8 is lowered letter by letter, since there every byte below 0x80 is a character.
std::string AsciiLower(std::string_view text);
void AsciiLowerInPlace(std::string& text);

}  // namespace xvc
