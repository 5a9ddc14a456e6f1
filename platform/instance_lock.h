#pragma once
// One instance of a program per user session: an exclusive flock on a lock file named after
// the program in $XDG_RUNTIME_DIR (or /tmp). The lock ends with the object or the process.
#include <string>

namespace xvc {

class SingleInstanceLock {
public:
  explicit SingleInstanceLock(const std::string& programName);
  ~SingleInstanceLock();
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  // False when the lock is held through another open of the file (another process, or another
  // SingleInstanceLock of the same name in this one), or the file cannot be opened.
  bool Acquired() const { return m_fd >= 0; }
  // Why not: EWOULDBLOCK while another holds it, else the error of opening or locking the
  // file; 0 when acquired.
  int Error() const { return m_error; }
  const std::string& Path() const { return m_path; }

private:
  std::string m_path;
  int m_fd = -1;
  int m_error = 0;
};

}  // namespace xvc
