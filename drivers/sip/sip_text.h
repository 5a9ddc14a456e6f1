#pragma once
// How the driver reads the words of SIP bodies, SDP and its own settings: blanks and control
// bytes around a word do not belong to it, and names (codecs, attributes, keys) compare
// without regard to ASCII case.
#include <string_view>

namespace trellis {

// Any control byte counts as blank, so nothing a peer writes can carry a line break (or a NUL)
// into a word that the driver repeats.
inline bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= ' '; }

inline std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlankOrControl(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlankOrControl(text.back())) text.remove_suffix(1);
  return text;
}

inline char AsciiLowerChar(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

inline bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLowerChar(a[i]) != AsciiLowerChar(b[i])) return false;
  return true;
}

}  // namespace trellis
