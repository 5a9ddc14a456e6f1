#pragma once
// Loading a module by the name the system gives it ("Halyard" for Halyard.dll) and looking up
// its exports. A module "X" is the file libX.so, looked up in the folders of $XVC_MODULE_PATH
// (':'-separated), then beside the executable, then in the installed module folder
// (<prefix>/lib/xvc for <prefix>/bin), then on the normal library search path. A
// module already in the process is reused. Modules stay loaded until the process ends.
#include <string>

namespace xvc {

using ModuleHandle = void*;

// "Halyard", "Halyard.dll" (any case of ".dll") and "libHalyard.so" all name the same module;
// a name ending in ".so" is already a file name.
std::string ModuleFileName(const std::string& name);

// Returns null when the module cannot be found or loaded; `error` (optional) says why. The first
// file found is the one loaded: a broken file in an earlier folder is reported, not skipped.
ModuleHandle LoadModule(const std::string& name, std::string* error = nullptr);
void* FindExport(ModuleHandle module, const char* exportName);

}  // namespace xvc
