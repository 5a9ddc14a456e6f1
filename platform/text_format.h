#pragma once
// printf formatting into a std::string of the exact length.
#include <cstdarg>
#include <string>

namespace xvc {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(const char* format, va_list args);

}  // namespace xvc
