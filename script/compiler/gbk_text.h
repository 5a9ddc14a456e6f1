#pragma once
// Messages and keywords are written in UTF-8 in the sources and sent as GBK, the encoding of
// the scripts they talk about. Each text is converted once, where it is defined.
#include <string>

#include "platform/encoding.h"

class GbkText {
public:
  explicit GbkText(const char* utf8) : m_text(xvc::Utf8ToGbk(utf8)) {}
  const char* c_str() const { return m_text.c_str(); }
  const std::string& str() const { return m_text; }

private:
  std::string m_text;
};
