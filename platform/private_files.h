#pragma once
// Files and folders the system writes — recordings of callers and agents, converted prompt
// copies, logs naming the addresses that connected — belong to its own user and group (an
// operator's group may read them), never to every account on the machine.
//
// The host sets its umask at start, but these writers also run in programs that set none: a
// test or a tool loads a card driver or the audio conversion directly. So the mode is given
// where the file is made, not left to whoever started the process. A file that exists already
// keeps its mode: an operator who widened it did so on purpose.
//
// Header only, so that libraries that take nothing else from the platform layer (the audio
// conversion) use the same modes without a second copy of the layer inside them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace xvc {

inline constexpr mode_t kPrivateFileMode = 0640;
inline constexpr mode_t kPrivateFolderMode = 0750;

// A descriptor open for writing, the file made with kPrivateFileMode when missing; `flags`
// adds O_TRUNC, O_APPEND or O_EXCL. -1 with errno set when it cannot be opened.
inline int OpenPrivateFile(const std::string& path, int flags) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, kPrivateFileMode);
}

// The same as a stdio stream on an emptied file, as fopen(path, "wb") would give; nullptr
// when it cannot be opened.
inline std::FILE* CreatePrivateFile(const std::string& path) {
  const int fd = OpenPrivateFile(path, O_TRUNC);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) ::close(fd);
  return file;
}

// Makes the folder, and the folders on the way that are missing, with kPrivateFolderMode.
// True when the folder exists afterwards.
inline bool MakePrivateFolder(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    ::mkdir(path.substr(0, slash).c_str(), kPrivateFolderMode);
  if (::mkdir(path.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) return false;
  struct stat made {};
  return ::stat(path.c_str(), &made) == 0 && S_ISDIR(made.st_mode);
}

}  // namespace xvc
