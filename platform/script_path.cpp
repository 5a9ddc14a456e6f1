/*
 * Turns a path as scripts write it into one the file system takes, and picks the folder a relative
 * one belongs to.
 */
#include "platform/script_path.h"

#include <algorithm>

#include "platform/app_dir.h"
#include "platform/encoding.h"

namespace xvc {

std::string ScriptPathToFs(std::string_view gbkPath, const std::string& base) {
  std::string path = GbkToUtf8(gbkPath);
  // After the conversion, since the second byte of a GBK character can be 0x5C, the code of '\'.
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.empty() || path.front() != '/') path.insert(0, base);
  return path;
}

std::string ScriptFileToRead(std::string_view gbkPath) {
  const std::string path = ScriptPathToFs(gbkPath, "");
  if (!path.empty() && path.front() == '/') return path;
  return ApplicationFile(path);
}

std::string_view PathFileName(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace xvc
