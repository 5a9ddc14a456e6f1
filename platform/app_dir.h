#pragma once
// Where the system keeps its files: CTI.ini, SysVox/, AgintVox/, TempWav/ and scripts.
//
// A build tree keeps them all in one folder, the programs' own. An installed system splits
// them as Linux programs do: the programs in <prefix>/bin, the files shipped with them
// (syllable prompts, example flows and their prompts, a commented CTI.ini) read-only in
// <prefix>/share/xvc, and what a user or a service writes in an application directory of
// their own. Reads of a shipped file fall back from the latter to the former.
#include <string>

namespace xvc {

// The folder of the running executable (/proc/self/exe), ending in '/'.
std::string ExecutableDirectory();

// The folder of the shipped read-only files, ending in '/', for a program whose executable
// lies in `executableDirectory`: the installed data folder beside it when that exists, or ""
// (a build tree has none).
std::string DataDirectoryFor(const std::string& executableDirectory);
// The same for the running program.
std::string DataDirectory();

// The application directory, ending in '/': $XVC_HOME when set; otherwise, for an installed
// program, the user's own folder ${XDG_DATA_HOME:-~/.local/share}/xvc/ (made when first
// named); otherwise the executable's folder. Read afresh on every call so tests can switch it.
std::string ApplicationDirectory();

// A file the system only reads, named relative to the application directory: the copy there
// when it exists, else the shipped copy in DataDirectory() when that exists, else the path in
// the application directory (so that a failure names the place a user would put the file).
std::string ApplicationFile(const std::string& relative);
// The same choice between two given folders (each "" or ending in '/').
std::string ApplicationFileIn(const std::string& relative, const std::string& applicationDir,
                              const std::string& dataDir);

}  // namespace xvc
