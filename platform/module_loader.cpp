#include "platform/module_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/app_dir.h"
#include "platform/encoding.h"

// Where an installed tree keeps its modules, relative to the programs' folder; the build sets
// it from its install layout.
#ifndef XVC_MODULE_DIR_FROM_BIN
#define XVC_MODULE_DIR_FROM_BIN "../lib/xvc"
#endif

namespace xvc {
namespace {

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string WithSlash(std::string_view folder) {
  std::string path(folder);
  if (path.back() != '/') path += '/';
  return path;
}

bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The folders to look in, in order: $XVC_MODULE_PATH, the executable's own folder (a build
// tree), then the installed module folder beside it.
std::vector<std::string> SearchFolders() {
  std::vector<std::string> folders;
  const char* list = std::getenv("XVC_MODULE_PATH");
  std::string_view rest = list != nullptr ? list : "";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view folder = rest.substr(0, colon);
    if (!folder.empty()) folders.emplace_back(WithSlash(folder));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  folders.push_back(ExecutableDirectory());
  folders.push_back(WithSlash(ExecutableDirectory() + XVC_MODULE_DIR_FROM_BIN));
  return folders;
}

ModuleHandle Open(const std::string& file, std::string* error) {
  ModuleHandle module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr && error != nullptr) {
    const char* why = dlerror();
    *error = why != nullptr ? why : "not found";
  }
  return module;
}

}  // namespace

std::string ModuleFileName(const std::string& name) {
  if (EndsWith(name, ".so")) return name;
  std::string base = name;
  if (EndsWith(AsciiLower(base), ".dll")) base.resize(base.size() - 4);
  return "lib" + base + ".so";
}

ModuleHandle LoadModule(const std::string& name, std::string* error) {
  std::string file = ModuleFileName(name);
  if (ModuleHandle loaded = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD)) return loaded;
  // The first copy found is the one meant: a broken file there is reported, not passed over.
  for (const std::string& folder : SearchFolders()) {
    if (FileExists(folder + file)) return Open(folder + file, error);
  }
  return Open(file, error);
}

void* FindExport(ModuleHandle module, const char* exportName) {
  if (module == nullptr || exportName == nullptr) return nullptr;
  return dlsym(module, exportName);
}

}  // namespace xvc
