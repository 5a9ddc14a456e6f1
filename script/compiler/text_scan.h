#pragma once
// The lexical rules of a script line that the loader and the statement compiler share: only the
// space is blank, double quotes pair up from the left, and the file format's byte limits.
// Header-only: the statement compiler calls these for every line and every block scan, and a
// file that needs them should not need the loader or the system object.
#include <string>
#include <string_view>

namespace xvc::lex {

// Limits of the file format that a script can exceed; the loader refuses rather than cut.
inline constexpr int kMaxStoredLines = 8000;
inline constexpr int kMaxLineBytes = 399;
inline constexpr int kMaxPathBytes = 299;  // the path field holds 300 bytes with its NUL

// Only the space character (32) is blank; tabs are ordinary characters.
inline std::string_view TrimLeft(std::string_view text) {
  size_t i = text.find_first_not_of(' ');
  return i == std::string_view::npos ? std::string_view() : text.substr(i);
}

inline std::string_view TrimRight(std::string_view text) {
  size_t i = text.find_last_not_of(' ');
  return i == std::string_view::npos ? std::string_view() : text.substr(0, i + 1);
}

inline std::string_view Trim(std::string_view text) { return TrimRight(TrimLeft(text)); }

inline bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && std::char_traits<char>::compare(text.data(), prefix.data(), prefix.size()) == 0;
}

inline bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The first character `c` at or after `from` that stands outside a double-quoted literal, or
// npos: an "=" or "," inside a quoted argument splits nothing.
inline size_t FindOutsideQuotes(std::string_view text, char c, size_t from = 0) {
  bool quoted = false;
  for (size_t k = from; k < text.size(); ++k) {
    if (text[k] == '"')
      quoted = !quoted;
    else if (text[k] == c && !quoted)
      return k;
  }
  return std::string_view::npos;
}

// The first `part` at or after `from` that starts outside a double-quoted literal, or npos.
inline size_t FindOutsideQuotes(std::string_view text, std::string_view part, size_t from = 0) {
  bool quoted = false;
  for (size_t k = 0; k + part.size() <= text.size(); ++k) {
    if (text[k] == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && k >= from && text.compare(k, part.size(), part) == 0) return k;
  }
  return std::string_view::npos;
}

// Whether `c` may be part of a name: a letter, a digit, "_", or a byte of a double-byte
// character (the trail byte of one may look like an ASCII letter, but never stands alone).
inline bool IsNameByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_' || b >= 0x80;
}

// Where `word` first stands at or after `from` as a word of its own, outside double-quoted
// literals: no name byte touches it on either side. npos when it does not. A keyword inside a
// line is found this way, so that a name holding its letters ("photo", "stepcount") or a
// quoted text is never taken for it.
inline size_t FindWord(std::string_view text, std::string_view word, size_t from = 0) {
  for (size_t k = FindOutsideQuotes(text, word, from); k != std::string_view::npos;
       k = FindOutsideQuotes(text, word, k + 1)) {
    const bool opens = k == 0 || !IsNameByte(text[k - 1]);
    const bool closes = k + word.size() == text.size() || !IsNameByte(text[k + word.size()]);
    if (opens && closes) return k;
  }
  return std::string_view::npos;
}

}  // namespace xvc::lex
