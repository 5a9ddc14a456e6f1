#include "audioconv/conversion_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "audioconv/pumice.h"
#include "platform/private_files.h"

namespace xvc::audioconv {

namespace {
// Conversions move small fixed blocks; larger stream buffers keep system calls rare.
constexpr size_t kStreamBuffer = 1 << 16;
}  // namespace

size_t MemorySource::Read(void* buffer, size_t size) {
  const size_t count = std::min(size, m_size - m_position);
  if (count != 0) std::memcpy(buffer, m_data + m_position, count);
  m_position += count;
  return count;
}

bool MemorySource::Skip(uint64_t count) {
  // Comparing with what is left avoids the overflow that m_position + count could have with a huge
  // count.
  if (count > m_size - m_position) return false;
  m_position += size_t(count);
  return true;
}

SourceFile::~SourceFile() {
  if (m_file != nullptr) std::fclose(m_file);
}

bool SourceFile::Open(const char* path) {
  if (path == nullptr) return false;
  m_file = std::fopen(path, "rb");
  if (m_file == nullptr) return false;
  struct stat info {};
  // On Linux fopen can open a folder for reading, so the type has to be checked here.
  if (fstat(fileno(m_file), &info) != 0 || S_ISDIR(info.st_mode)) {
    std::fclose(m_file);
    m_file = nullptr;
    return false;
  }
  // setvbuf has to come before the first read on the stream.
  std::setvbuf(m_file, nullptr, _IOFBF, kStreamBuffer);
  m_size = S_ISREG(info.st_mode) ? uint64_t(info.st_size) : 0;
  m_device = info.st_dev;
  m_inode = info.st_ino;
  return true;
}

size_t SourceFile::Read(void* buffer, size_t size) {
  const size_t count = std::fread(buffer, 1, size, m_file);
  m_position += count;
  if (count < size && std::ferror(m_file)) m_failed = true;
  return count;
}

bool SourceFile::ReadAll(void* buffer, size_t size) {
  // A short count fails even at a plain end of file, where ferror reports nothing.
  if (Read(buffer, size) != size) m_failed = true;
  return !m_failed;
}

bool SourceFile::Skip(uint64_t count) {
  // fseeko can move past the end of a file without an error, so the bound is checked first.
  if (count > Remaining()) return false;
  if (fseeko(m_file, off_t(count), SEEK_CUR) != 0) {
    m_failed = true;
    return false;
  }
  m_position += count;
  return true;
}

DestinationFile::~DestinationFile() {
  if (m_file != nullptr) {
    std::fclose(m_file);
    Discard();
  }
}

// Only a regular file this conversion wrote is removed; a device such as /dev/null given as
// the destination stays.
void DestinationFile::Discard() {
  if (m_regular) std::remove(m_path.c_str());
}

bool DestinationFile::Create(const char* path, const SourceFile& source) {
  if (path == nullptr) return false;
  struct stat existing {};
  if (stat(path, &existing) == 0 && existing.st_dev == source.device() &&
      existing.st_ino == source.inode())
    return false;
  // A converted copy (a prompt in TempWav, a recording) is as private as what it came from.
  m_file = xvc::CreatePrivateFile(path);
  if (m_file == nullptr) return false;
  struct stat created {};
  m_regular = fstat(fileno(m_file), &created) == 0 && S_ISREG(created.st_mode);
  std::setvbuf(m_file, nullptr, _IOFBF, kStreamBuffer);
  m_path = path;
  return true;
}

void DestinationFile::Write(const void* data, size_t size) {
  if (m_failed || size == 0) return;
  if (std::fwrite(data, 1, size, m_file) != size) m_failed = true;
}

bool DestinationFile::Commit() {
  // A full disk often shows only when the last buffer is flushed.
  const bool closed = std::fclose(m_file) == 0;
  // The null pointer tells the destructor that the file is settled; otherwise it would close it
  // again and remove the committed output.
  m_file = nullptr;
  if (closed && !m_failed) return true;
  m_failed = true;
  Discard();
  return false;
}

int32_t Finish(const SourceFile& source, DestinationFile& destination) {
  if (source.failed()) return PUMICE_NO_SOURCE;  // the destructor removes the destination
  return destination.Commit() ? PUMICE_DONE : PUMICE_NO_DESTINATION;
}

}  // namespace xvc::audioconv
