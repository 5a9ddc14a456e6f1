#pragma once
// Reading a value aloud from prerecorded syllables: the text of a number, an amount of money,
// a date or a time becomes the list of syllable files that speak it, in order. A syllable is
// named by what it says: a digit ("0" also speaks 零 inside a number), a place unit (十 百 千
// 万 亿), 点, 负 before a negative number, the money units 元 角 分, or 年 月 日 秒; in the character type any character
// names its own file. The core keeps them as "SysVox/<name>.vox" in the application
// directory; this part only chooses the names, so it can be tested on its own.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halyard {

// ORDER read-out-types
enum ReadOutType : int {
  kReadCharacters = 0,  // each character of the text
  kReadNumber = 1,      // integer part with place units, then 点 and the decimals digit by digit
  kReadMoney = 2,       // integer part, 元, then 角 and 分 from two decimals
  kReadNumberYuan = 3,  // as a number, then 元
  kReadDate = 4,        // "YYYY-MM-DD": year digit by digit, month, day
  kReadTime = 5,        // "YYYY-MM-DD HH:MM:SS": hour, minute, second
};

// The syllable names (UTF-8) that read `gbkText` as `type` says. Nothing (std::nullopt) when
// the text cannot be read that way: an unknown type, an empty text, or a date or time text
// too short to hold the fields at their fixed positions. A readable text may still need no
// syllable at all ("00" as a number).
std::optional<std::vector<std::string>> BuildReadOut(std::string_view gbkText, int type);

}  // namespace halyard
