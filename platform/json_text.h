#pragma once
// A text as a JSON string value, quotes included: quote, backslash and the control characters
// escaped; every other byte (UTF-8 included) as it is. For the small JSON messages the system
// speaks (the voice-bot bridge's start message, a softphone's control commands in tests).
#include <cstdio>
#include <string>

namespace xvc {

inline std::string JsonQuoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace xvc
