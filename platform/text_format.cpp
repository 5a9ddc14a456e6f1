/*
 * Formats in two passes, one to measure and one to write.
 */
#include "platform/text_format.h"

#include <cstdio>

namespace xvc {

std::string FormatV(const char* format, va_list args) {
  va_list copy;
  // A va_list cannot be reused after vsnprintf, so measuring consumes a copy.
  va_copy(copy, args);
  const int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (needed <= 0) return {};
  // The extra byte holds vsnprintf's terminator.
  std::string text(size_t(needed) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(size_t(needed));
  return text;
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatV(format, args);
  va_end(args);
  return text;
}

}  // namespace xvc
