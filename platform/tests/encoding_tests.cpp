/*
 * Runs tables of byte strings through the UTF-8 check, both conversions and the ASCII lowering.
 * The conversion tables pin how many '?' damaged input yields, which differs by direction: GBK is
 * counted by byte, UTF-8 by character. GBK and malformed input is spelled in hex escapes, while
 * Chinese text stands as plain characters, so this source must itself stay UTF-8.
 */
#include "platform/encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace xvc {
namespace {

struct Utf8Case {
  const char* label;
  std::string text;
  bool valid;
};

TEST(Encoding, IsValidUtf8AcceptsOnlyWellFormedText) {
  // The overlong forms spell a small code point with too many bytes: C0 AF would decode to 0x2F,
  // plain '/'. F4 90 80 80 would be 0x110000, one past the last code point. The literal is split
  // before "a" because a hex escape would otherwise take that letter as another digit.
  const std::vector<Utf8Case> cases = {
      {"empty", "", true},
      {"ascii", "CTI.ini", true},
      {"chinese", "开始编译...", true},
      {"four-byte", "\xF0\x9F\x98\x80", true},
      {"highest code point", "\xF4\x8F\xBF\xBF", true},
      {"U+FFFF", "\xEF\xBF\xBF", true},
      {"overlong two-byte", "\xC0\xAF", false},
      {"overlong C1", "\xC1\xBF", false},
      {"overlong three-byte", "\xE0\x80\xAF", false},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"F5 lead", "\xF5\x80\x80\x80", false},
      {"lone continuation", "a\x80", false},
      {"truncated at end", "\xE5\xBC", false},
      {"truncated before ascii", "\xE5\xBC" "a", false},
      {"gbk text", "\xBF\xAA\xCA\xBC", false},
  };
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(IsValidUtf8(c.text), c.valid);
  }
}

std::string Repeat(const std::string& text, int times) {
  std::string repeated;
  for (int i = 0; i < times; ++i) repeated += text;
  return repeated;
}

struct ConversionCase {
  const char* label;
  std::string from;
  std::string to;
};

TEST(Encoding, GbkToUtf8ConvertsAndMarksEachBadByte) {
  // In the line-end case only CE becomes '?', and the newline after it survives. Byte 0x80 becomes
  // the three bytes of the euro sign, so 100 bytes grow to 300.
  const std::vector<ConversionCase> cases = {
      {"ascii", "Play a.vox", "Play a.vox"},
      {"sentence", "\xBF\xAA\xCA\xBC\xB1\xE0\xD2\xEB...", "开始编译..."},
      {"trail byte in A..Z", "\xB0\x41", "癆"},
      {"byte never in gbk", "a\xFF" "b", "a?b"},
      {"lead byte cut off at end", "\xBF\xAA\xCA", "开?"},
      {"lead byte before a line end", "\xCE\n\xCE\xC4", "?\n文"},
      {"three times longer than the input", std::string(100, '\x80'), Repeat("€", 100)},
  };
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(GbkToUtf8(c.from), c.to);
  }
}

TEST(Encoding, Utf8ToGbkConvertsAndMarksEachBadCharacterOnce) {
  // E5 BC lacks its third byte, yet the pair gives one '?' and the next character is still read
  // whole.
  const std::vector<ConversionCase> cases = {
      {"ascii", "Play a.vox", "Play a.vox"},
      {"sentence", "开始编译...", "\xBF\xAA\xCA\xBC\xB1\xE0\xD2\xEB..."},
      {"character outside gbk", "开😀始", "\xBF\xAA?\xCA\xBC"},
      {"truncated character", "开\xE5\xBC始", "\xBF\xAA?\xCA\xBC"},
      {"stray byte", "a\xFF" "b", "a?b"},
      {"surrogate", "a\xED\xA0\x80" "b", "a?b"},
      {"overlong form", "a\xC0\xAF" "b", "a?b"},
  };
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Utf8ToGbk(c.from), c.to);
  }
}

TEST(Encoding, ChineseTextSurvivesARoundTrip) {
  const std::vector<std::string> texts = {"启动文件", "语音\\提示音.vox", "系统 端口=5",
                                         std::string(5000, 'x') + "文件"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 20));
    EXPECT_EQ(GbkToUtf8(Utf8ToGbk(text)), text);
  }
}

TEST(Encoding, AsciiLowerChangesOnlyLettersOutsideMultiByteCharacters) {
  // The four signs in the second case sit directly beside the letter ranges and must stay. B0 41
  // is not valid UTF-8, so it is read as one GBK character and 41 is kept, while a Z after it is
  // lowered.
  const std::vector<ConversionCase> cases = {
      {"ascii", "Play A.VOX", "play a.vox"},
      {"neighbours of the letters", "@[`{Az", "@[`{az"},
      {"gbk trail byte in A..Z", "\xB0\x41", "\xB0\x41"},
      {"gbk character then a letter", "\xB0\x41Z", "\xB0\x41z"},
      {"gbk file name", "\xCE\xC4\xBC\xFE" "A.WAV", "\xCE\xC4\xBC\xFE" "a.wav"},
      {"utf-8 character ending in a high byte", "件A.WAV", "件a.wav"},
  };
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(AsciiLower(c.from), c.to);
    std::string inPlace = c.from;
    AsciiLowerInPlace(inPlace);
    EXPECT_EQ(inPlace, c.to);
  }
}

}  // namespace
}  // namespace xvc
