#include "platform/app_dir.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>

// Where the shipped files and the modules lie, relative to the programs' folder of an
// installed tree; the build sets both from its install layout.
#ifndef XVC_DATA_DIR_FROM_BIN
#define XVC_DATA_DIR_FROM_BIN "../share/xvc"
#endif

namespace xvc {
namespace {

std::string WithSlash(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

bool IsDirectory(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::is_directory(path, ignored);
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The installed program's own folder for what it writes. Made once per process: without it
// the first log line, recording or studio setting would have nowhere to go.
std::string UserApplicationDirectory() {
  const char* data = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  std::string dir;
  if (data != nullptr && *data == '/') {
    dir = WithSlash(data) + "xvc/";
  } else if (home != nullptr && *home == '/') {
    dir = WithSlash(home) + ".local/share/xvc/";
  } else {
    return ExecutableDirectory();
  }
  static std::once_flag made;
  std::call_once(made, [&dir] {
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
  });
  return dir;
}

}  // namespace

std::string ExecutableDirectory() {
  char buffer[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
  if (length <= 0) return "./";
  std::string path(buffer, size_t(length));
  return path.substr(0, path.rfind('/') + 1);
}

std::string DataDirectoryFor(const std::string& executableDirectory) {
  const std::string dir = executableDirectory + XVC_DATA_DIR_FROM_BIN;
  if (!IsDirectory(dir)) return std::string();
  // Without "bin/..", so that the paths the system shows and logs read as the install's own.
  std::error_code error;
  const std::filesystem::path real = std::filesystem::canonical(dir, error);
  return WithSlash(error ? dir : real.string());
}

std::string DataDirectory() {
  // The executable never moves while it runs, so neither does its data folder.
  static const std::string dir = DataDirectoryFor(ExecutableDirectory());
  return dir;
}

std::string ApplicationDirectory() {
  const char* home = std::getenv("XVC_HOME");
  if (home != nullptr && *home != '\0') return WithSlash(home);
  if (!DataDirectory().empty()) return UserApplicationDirectory();
  return ExecutableDirectory();
}

std::string ApplicationFileIn(const std::string& relative, const std::string& applicationDir,
                              const std::string& dataDir) {
  const std::string own = applicationDir + relative;
  if (Exists(own)) return own;
  if (!dataDir.empty() && Exists(dataDir + relative)) return dataDir + relative;
  return own;
}

std::string ApplicationFile(const std::string& relative) {
  return ApplicationFileIn(relative, ApplicationDirectory(), DataDirectory());
}

}  // namespace xvc
