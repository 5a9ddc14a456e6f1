#pragma once
// A umask for one scope, put back afterwards, and the access a file leaves to other users.
// Tests of what the system writes set the most permissive umask, 0, so that only the modes the
// writers give themselves can keep a file private.
#include <sys/stat.h>

#include <string>

namespace xvc::test {

class ScopedUmask {
public:
  explicit ScopedUmask(mode_t mask) : m_old(umask(mask)) {}
  ~ScopedUmask() { umask(m_old); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
  mode_t m_old;
};

// The permission bits of other users on `path` (0 when they have none), or -1 when it does not
// exist, so that a missing file never passes for a private one.
inline int AccessForOthers(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return -1;
  return int(info.st_mode & 007);
}

}  // namespace xvc::test
