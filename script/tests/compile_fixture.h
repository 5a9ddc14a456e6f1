#pragma once
// Compiling small scripts written in the tests' own UTF-8 and reading back what the engine
// said, converted to UTF-8.
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/encoding.h"
#include "script/system/vsystem.h"

namespace xvc::test {

// Joins lines with CR LF and converts them to the GBK bytes a script file holds.
inline std::string Script(std::initializer_list<std::string> lines) {
  std::string text;
  bool first = true;
  for (const std::string& line : lines) {
    if (!first) text += "\r\n";
    first = false;
    text += line;
  }
  return xvc::Utf8ToGbk(text);
}

class CompileLog {
public:
  void Attach(CVSystem& system) {
    system.msgContext = this;
    system.msgCallback = &CompileLog::Sink;
  }
  const std::vector<std::string>& All() const { return m_messages; }
  // Everything but the framing, the per-line progress messages and the warnings.
  std::vector<std::string> Errors() const {
    std::vector<std::string> out;
    for (const std::string& m : m_messages)
      if (m != "开始编译..." && m.rfind("编译完毕", 0) != 0 && m.rfind("正在编译文件:", 0) != 0 &&
          !IsWarning(m))
        out.push_back(m);
    return out;
  }
  std::vector<std::string> Warnings() const {
    std::vector<std::string> out;
    for (const std::string& m : m_messages)
      if (IsWarning(m)) out.push_back(m);
    return out;
  }
  void Clear() { m_messages.clear(); }

private:
  static bool IsWarning(const std::string& m) { return m.rfind("警告:", 0) == 0; }
  static void Sink(void* context, int, int, const char* text) {
    static_cast<CompileLog*>(context)->m_messages.push_back(xvc::GbkToUtf8(text));
  }
  std::vector<std::string> m_messages;
};

inline bool CompileText(CVSystem& system, const std::string& name, const std::string& gbkText) {
  return system.LoadScript(name.c_str(), gbkText.c_str(), int(gbkText.size()), true);
}

}  // namespace xvc::test
