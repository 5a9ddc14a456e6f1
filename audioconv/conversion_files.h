#pragma once
// The two ends of one conversion. A source is read by exact counts taken from its size, so a
// file that ends early is a failed read rather than a shorter conversion that looks complete.
// A destination is removed again unless the conversion commits it: a caller never finds a
// half-written file beside a failure status.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace xvc::audioconv {

// Bytes read in order, with skips; the WAV header reader runs on a file or on memory.
class ByteSource {
public:
  virtual ~ByteSource() = default;
  // Up to `size` bytes; fewer only at the end of the bytes (or on a read error).
  virtual size_t Read(void* buffer, size_t size) = 0;
  // False when fewer than `count` bytes are left.
  virtual bool Skip(uint64_t count) = 0;
  virtual uint64_t Remaining() const = 0;
};

class MemorySource final : public ByteSource {
public:
  MemorySource(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  size_t Read(void* buffer, size_t size) override;
  bool Skip(uint64_t count) override;
  uint64_t Remaining() const override { return m_size - m_position; }

private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_position = 0;
};

class SourceFile final : public ByteSource {
public:
  SourceFile() = default;
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;
  ~SourceFile();

  // False when the path is missing, unreadable or a folder.
  bool Open(const char* path);
  uint64_t size() const { return m_size; }

  size_t Read(void* buffer, size_t size) override;
  bool Skip(uint64_t count) override;
  uint64_t Remaining() const override { return m_size > m_position ? m_size - m_position : 0; }

  // Reads exactly `size` bytes or marks the source failed.
  bool ReadAll(void* buffer, size_t size);
  bool failed() const { return m_failed; }

  dev_t device() const { return m_device; }
  ino_t inode() const { return m_inode; }

private:
  FILE* m_file = nullptr;
  uint64_t m_size = 0;
  uint64_t m_position = 0;
  bool m_failed = false;
  dev_t m_device = 0;
  ino_t m_inode = 0;
};

class DestinationFile {
public:
  DestinationFile() = default;
  DestinationFile(const DestinationFile&) = delete;
  DestinationFile& operator=(const DestinationFile&) = delete;
  ~DestinationFile();  // removes the file unless committed

  // Creates or truncates the file. Refuses the source's own file: truncating it would lose
  // the very bytes the conversion is about to read.
  bool Create(const char* path, const SourceFile& source);

  // After the first failed write every later one is skipped, and ok() stays false.
  void Write(const void* data, size_t size);
  bool ok() const { return !m_failed; }

  // Closes the file and keeps it when everything was written; otherwise removes it.
  bool Commit();

private:
  void Discard();

  FILE* m_file = nullptr;
  std::string m_path;
  bool m_regular = false;
  bool m_failed = false;
};

// The status of a conversion whose destination was created: a failed read of the source
// first, then the destination's own outcome. Commits or removes the destination.
int32_t Finish(const SourceFile& source, DestinationFile& destination);

}  // namespace xvc::audioconv
