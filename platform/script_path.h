#pragma once
// A path written inside a script reaches the file system here: GBK becomes UTF-8, '\' becomes
// '/', and a relative path is taken against a base folder.
#include <string>
#include <string_view>

namespace xvc {

// `base` ends in '/' (as ApplicationDirectory() does). A path beginning with '/' is absolute
// and used unchanged apart from the conversions.
std::string ScriptPathToFs(std::string_view gbkPath, const std::string& base);

// The last component of a path, after the last '/' or '\'.
std::string_view PathFileName(std::string_view path);

}  // namespace xvc
