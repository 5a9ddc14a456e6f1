#include "platform/encoding.h"

#include <cerrno>
#include <iconv.h>

#include <algorithm>

namespace xvc {
namespace {

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (unsigned char)c < 0x80; });
}

// The length of the well-formed UTF-8 character at the front of `text`, or 0 when the bytes
// there are not one: overlong forms, surrogates, code points above U+10FFFF and cut-off
// sequences are all rejected.
size_t WellFormedLength(std::string_view text) {
  unsigned char lead = text[0];
  if (lead < 0x80) return 1;
  size_t need = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) need = 2;
  else if (lead == 0xE0) need = 3, low = 0xA0;   // overlong below U+0800
  else if (lead == 0xED) need = 3, high = 0x9F;  // surrogates
  else if (lead >= 0xE1 && lead <= 0xEF) need = 3;
  else if (lead == 0xF0) need = 4, low = 0x90;   // overlong below U+10000
  else if (lead >= 0xF1 && lead <= 0xF3) need = 4;
  else if (lead == 0xF4) need = 4, high = 0x8F;  // above U+10FFFF
  else return 0;
  if (text.size() < need) return 0;
  for (size_t i = 1; i < need; ++i) {
    unsigned char byte = text[i];
    if (byte < (i == 1 ? low : 0x80) || byte > (i == 1 ? high : 0xBF)) return 0;
  }
  return need;
}

// The bytes of the character at the front of `text` as its lead byte announces them, even
// when it is ill-formed (a surrogate, an overlong form), so that it is replaced once rather
// than byte by byte. A stray continuation byte is one byte.
size_t CharacterSpan(std::string_view text) {
  unsigned char lead = text[0];
  size_t announced = lead >= 0xF8 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  size_t span = 1;
  while (span < announced && span < text.size() && ((unsigned char)text[span] & 0xC0) == 0x80)
    ++span;
  return span;
}

// One iconv descriptor per thread and direction: a descriptor keeps state and is not shared.
class Converter {
public:
  Converter(const char* to, const char* from) : m_cd(iconv_open(to, from)) {}
  ~Converter() {
    if (Usable()) iconv_close(m_cd);
  }
  bool Usable() const { return m_cd != iconv_t(-1); }
  iconv_t Get() const { return m_cd; }

private:
  iconv_t m_cd;
};

using SkipFn = size_t (*)(std::string_view rest);

void Grow(std::string& out, char*& cursor, size_t& left) {
  size_t used = size_t(cursor - out.data());
  out.resize(out.size() * 2);
  cursor = out.data() + used;
  left = out.size() - used;
}

std::string Convert(const Converter& converter, std::string_view in, SkipFn skip) {
  std::string out(in.size() * 2 + 16, '\0');
  char* input = const_cast<char*>(in.data());
  size_t inLeft = in.size();
  char* cursor = out.data();
  size_t outLeft = out.size();
  iconv(converter.Get(), nullptr, nullptr, nullptr, nullptr);
  while (inLeft > 0) {
    if (iconv(converter.Get(), &input, &inLeft, &cursor, &outLeft) != size_t(-1)) break;
    int error = errno;
    if (error == E2BIG || outLeft == 0) Grow(out, cursor, outLeft);
    if (error == E2BIG) continue;
    // EILSEQ or EINVAL: the input at `input` cannot be converted.
    *cursor++ = '?';
    --outLeft;
    size_t skipped = std::min(inLeft, skip(std::string_view(input, inLeft)));
    input += skipped;
    inLeft -= skipped;
    iconv(converter.Get(), nullptr, nullptr, nullptr, nullptr);
  }
  out.resize(size_t(cursor - out.data()));
  return out;
}

// Without the converter (no gconv modules) the text is still shown, with every non-ASCII
// byte marked as not convertible.
std::string MarkNonAscii(std::string_view text) {
  std::string out(text);
  std::replace_if(out.begin(), out.end(), [](char c) { return (unsigned char)c >= 0x80; }, '?');
  return out;
}

size_t SkipOneByte(std::string_view) { return 1; }
size_t SkipUtf8Character(std::string_view rest) { return CharacterSpan(rest); }

bool IsUpperAscii(char c) { return c >= 'A' && c <= 'Z'; }

}  // namespace

bool IsValidUtf8(std::string_view text) {
  while (!text.empty()) {
    size_t length = WellFormedLength(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

std::string GbkToUtf8(std::string_view gbk) {
  if (IsAscii(gbk)) return std::string(gbk);
  thread_local Converter decoder("UTF-8", "GBK");
  return decoder.Usable() ? Convert(decoder, gbk, SkipOneByte) : MarkNonAscii(gbk);
}

std::string Utf8ToGbk(std::string_view utf8) {
  if (IsAscii(utf8)) return std::string(utf8);
  thread_local Converter encoder("GBK", "UTF-8");
  return encoder.Usable() ? Convert(encoder, utf8, SkipUtf8Character) : MarkNonAscii(utf8);
}

// In UTF-8 every byte below 0x80 is a character of its own. In GBK the second byte of a
// two-byte character may fall in 'A'..'Z' and must not be touched; a lead byte >= 0x81 takes
// the next byte with it. Valid UTF-8 is not read that way: there the last byte of a Chinese
// character is often >= 0x81 and the letter after it is a letter.
void AsciiLowerInPlace(std::string& text) {
  bool gbk = !IsValidUtf8(text);
  for (size_t i = 0; i < text.size(); ++i) {
    if (gbk && (unsigned char)text[i] >= 0x81) ++i;  // the pair's second byte stays
    else if (IsUpperAscii(text[i])) text[i] = char(text[i] - 'A' + 'a');
  }
}

std::string AsciiLower(std::string_view text) {
  std::string lowered(text);
  AsciiLowerInPlace(lowered);
  return lowered;
}

}  // namespace xvc
