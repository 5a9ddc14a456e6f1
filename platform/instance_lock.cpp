#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace xvc {
namespace {

// The folder for lock files, ending in '/'.
std::string LockFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string folder = runtime != nullptr && *runtime != '\0' ? runtime : "/tmp";
  if (folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace

SingleInstanceLock::SingleInstanceLock(const std::string& programName)
    : m_path(LockFolder() + programName + ".lock") {
  int fd = open(m_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (fd < 0) {
    m_error = errno;
    return;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    m_error = errno;
    close(fd);
    return;
  }
  m_fd = fd;
}

// The file stays: removing it would let a newcomer lock a fresh file while a waiter still
// holds the old one.
SingleInstanceLock::~SingleInstanceLock() {
  if (m_fd >= 0) close(m_fd);
}

}  // namespace xvc
