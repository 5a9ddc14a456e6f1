#pragma once
// Sets (or, with nullptr, unsets) an environment variable for one scope and puts back what
// was there before, so tests that switch XVC_HOME or XDG_RUNTIME_DIR leave no trace.
#include <cstdlib>
#include <optional>
#include <string>

namespace xvc::test {

class ScopedEnv {
public:
  ScopedEnv(const char* name, const char* value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = old;
    Apply(value);
  }
  ~ScopedEnv() { Apply(m_old ? m_old->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  void Apply(const char* value) {
    if (value != nullptr) setenv(m_name.c_str(), value, 1);
    else unsetenv(m_name.c_str());
  }

  std::string m_name;
  std::optional<std::string> m_old;
};

}  // namespace xvc::test
