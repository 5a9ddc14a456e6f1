// xvcc: compiles script files the way the host and the studio do and prints what the
// compiler says, in UTF-8. Exit status: 0 clean, 1 when errors were counted (or, with
// --strict, warnings), 2 when a file cannot be read or the command line is wrong.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/encoding.h"
#include "script/system/vsystem.h"

namespace {

constexpr const char* kUsage =
    "usage: xvcc [--quiet] [--list] [--strict] FILE.xvc...\n"
    "  --quiet   leave out the per-line progress messages\n"
    "  --list    after compiling, list files, functions and their variables\n"
    "  --strict  fail on warnings as on errors\n";

struct Options {
  bool quiet = false;
  bool list = false;
  bool strict = false;
  std::vector<std::string> files;
};

struct Printer {
  bool quiet = false;
  std::string progressPrefix = xvc::Utf8ToGbk("正在编译文件:");

  static void Sink(void* context, int, int, const char* text) {
    auto* self = static_cast<Printer*>(context);
    if (self->quiet && strncmp(text, self->progressPrefix.c_str(), self->progressPrefix.size()) == 0)
      return;
    std::printf("%s\n", xvc::GbkToUtf8(text).c_str());
  }
};

// The workspace view: files, the functions in each and the variables of each function.
void PrintTree(const CVSystem& system) {
  CStringArray files, funcs, vars;
  system.GetNowScript(files);
  for (const std::string& file : files) {
    std::printf("文件 %s\n", file.c_str());
    system.GetOneScriptFunc(file.c_str(), funcs);
    for (const std::string& func : funcs) {
      std::printf("  函数 %s\n", xvc::GbkToUtf8(func).c_str());
      system.GetOneFuncVar(func.c_str(), vars);
      for (const std::string& var : vars) std::printf("    变量 %s\n", xvc::GbkToUtf8(var).c_str());
    }
  }
}

bool ParseArgs(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--quiet" || arg == "-q")
      options.quiet = true;
    else if (arg == "--list" || arg == "-l")
      options.list = true;
    else if (arg == "--strict")
      options.strict = true;
    else if (arg.rfind("-", 0) == 0)
      return false;
    else
      options.files.push_back(arg);
  }
  return !options.files.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseArgs(argc, argv, options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  int status = 0;
  int totalErrors = 0;
  int totalWarnings = 0;
  for (const std::string& file : options.files) {
    CVSystem system(0, 1, false);
    Printer printer{options.quiet};
    system.msgContext = &printer;
    system.msgCallback = &Printer::Sink;
    if (!system.LoadFile(file.c_str(), true)) {
      std::fprintf(stderr, "xvcc: cannot read %s\n", file.c_str());
      status = 2;
      continue;
    }
    totalErrors += system.errorCount;
    totalWarnings += system.warningCount;
    if (options.list) PrintTree(system);
  }
  std::printf("%d error(s), %d warning(s)\n", totalErrors, totalWarnings);
  if (status == 0 && (totalErrors > 0 || (options.strict && totalWarnings > 0))) status = 1;
  return status;
}
