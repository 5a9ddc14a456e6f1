#include "platform/app_dir.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace xvc {

std::string ExecutableDirectory() {
  char buffer[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
  if (length <= 0) return "./";
  std::string path(buffer, size_t(length));
  return path.substr(0, path.rfind('/') + 1);
}

std::string ApplicationDirectory() {
  const char* home = std::getenv("XVC_HOME");
  if (home == nullptr || *home == '\0') return ExecutableDirectory();
  std::string dir = home;
  if (dir.back() != '/') dir += '/';
  return dir;
}

}  // namespace xvc
