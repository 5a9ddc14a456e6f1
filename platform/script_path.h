#pragma once
// A path written inside a script reaches the file system here: GBK becomes UTF-8, '\' becomes
// '/', and a relative path is taken against a base folder.
#include <string>
#include <string_view>

namespace xvc {

// `base` ends in '/' (as ApplicationDirectory() does). A path beginning with '/' is absolute
// and used unchanged apart from the conversions.
std::string ScriptPathToFs(std::string_view gbkPath, const std::string& base);

// A file that a script names only to read it (an #include, a prompt to play): an absolute
// path as it is, a relative one through ApplicationFile(), so that an installed system finds
// its shipped example flows and prompts.
std::string ScriptFileToRead(std::string_view gbkPath);

// The last component of a path, after the last '/' or '\'.
std::string_view PathFileName(std::string_view path);

}  // namespace xvc
