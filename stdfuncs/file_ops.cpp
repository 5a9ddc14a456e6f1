// Deleting and copying the files a script names. A script path is GBK with '\' separators;
// it becomes a file-system path only here, and a relative one is taken against the
// application directory, where the system keeps every other file a script refers to.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/app_dir.h"
#include "platform/script_path.h"
#include "stdfuncs/standard_functions.h"

namespace dovetail {
namespace {

std::string FileSystemPath(const std::string& scriptPath) {
  return xvc::ScriptPathToFs(scriptPath, xvc::ApplicationDirectory());
}

void SetResult(CScriptVar* result, int value) {
  if (result != nullptr) *result = value;
}

}  // namespace

// The path is the argument's stored text, whatever its type. unlink() removes a file and
// never a folder, not even an empty one, as a script that deletes files expects.
void DelFile(const CParamList& args, CScriptVar* result) {
  if (args.Count() < 1) {
    SetResult(result, 0);
    return;
  }
  const std::string path = args.At(0)->textValue;
  SetResult(result, 0);
  if (::unlink(FileSystemPath(path).c_str()) == 0) SetResult(result, 1);
}

// copyfile(target, source): the second argument is the existing file, the first the copy.
void CopyFile(const CParamList& args, CScriptVar* result) {
  if (args.Count() != 2) {
    SetResult(result, 0);
    return;
  }
  const std::string target = args.At(0)->textValue;
  const std::string source = args.At(1)->textValue;
  SetResult(result, 0);
  if (target.empty() || source.empty()) return;
  // copy_file refuses a target that is the source itself (same path, a link, another
  // spelling) instead of truncating the one file it would then read from.
  std::error_code error;
  bool copied = std::filesystem::copy_file(FileSystemPath(source), FileSystemPath(target),
                                           std::filesystem::copy_options::overwrite_existing, error);
  if (copied && !error) SetResult(result, 1);
}

}  // namespace dovetail
