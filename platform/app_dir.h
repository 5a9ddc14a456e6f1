#pragma once
// Where the system keeps its files: CTI.ini, SysVox/, AgintVox/, TempWav/ and scripts.
#include <string>

namespace xvc {

// The folder of the running executable (/proc/self/exe), ending in '/'.
std::string ExecutableDirectory();

// The application directory: $XVC_HOME when set (a trailing '/' is added when missing),
// otherwise the executable's folder. Read afresh on every call so tests can switch it.
std::string ApplicationDirectory();

}  // namespace xvc
