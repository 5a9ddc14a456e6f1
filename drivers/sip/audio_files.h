#pragma once
// The SIP driver's I/O worker: the one thread that touches the disk for audio (an
// xvc::SerialWorker, as the sound-card driver's). It reads prompts ahead of the media thread
// into a play stream and writes what the media thread recorded. Jobs run in the order they were
// queued, so a recording's last bytes are in its file before a later play of the same file
// starts reading it.
//
// Audio moves as A-law bytes at 8000 per second (160 per 20 ms packet).
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/serial_worker.h"

namespace trellis {

// A prompt on its way from the disk to the media thread. The worker appends blocks; the
// media thread takes 160 bytes per packet. Both sides hold the lock only to move bytes.
class PlayStream {
public:
  // Takes up to `count` bytes; returns how many were taken (fewer while the worker is behind).
  size_t Take(uint8_t* out, size_t count);
  // True once the whole file was delivered and taken, or it could not be read.
  bool Finished() const;
  size_t Buffered() const;
  void Append(std::vector<uint8_t> block);
  void MarkEnd();
  std::atomic<bool> refillQueued{false};
  std::atomic<bool> cancelled{false};
  std::string path;       // the file as given
  std::string source;     // the A-law file streamed: the path itself or its converted copy
  uint64_t offset = 0;    // where the next read starts (worker only)
  bool opened = false;    // worker only

private:
  mutable std::mutex m_lock;
  std::deque<std::vector<uint8_t>> m_blocks;
  size_t m_front = 0;     // bytes of the first block already taken
  size_t m_buffered = 0;
  bool m_end = false;
};

// A recording: the media thread collects A-law bytes and hands full blocks to the worker.
struct RecordFile {
  std::string path;       // the target as given: ".vox" raw A-law, anything else a WAV file
  std::atomic<bool> failed{false};  // set by the worker: the file could not be made or written
  bool opened = false;    // worker only
  uint64_t written = 0;   // worker only: sample bytes that reached the file
};

class AudioWorker {
public:
  ~AudioWorker() { Stop(); }
  // `refused` hears of each WAV prompt the converters refuse, with the reason (on the worker).
  void Start(std::string tempFolder, std::function<void(const std::string&)> refused = {});
  void Stop();

  // Opens the prompt and reads the first blocks. A ".vox" file is raw A-law; any other file is
  // a WAV file, turned into an A-law copy by the system's converters first (A-law, 8 or 16-bit
  // PCM at 8000 Hz).
  void Fill(std::shared_ptr<PlayStream> stream);
  // The stream is no longer played (stopped, replaced, ended): its converted copy, if it has
  // one, is removed after every job queued before (a fill still under way included).
  void Release(std::shared_ptr<PlayStream> stream);
  // Makes the recording's file (a WAV target with its header) before any audio comes.
  void Open(std::shared_ptr<RecordFile> file);
  // Appends to the recording. Beyond kMaxPendingWriteBytes waiting for the disk, the block is
  // dropped and the recording marked failed: a disk that cannot keep up must not make the
  // queue, and the process, grow without end.
  void Write(std::shared_ptr<RecordFile> file, std::vector<uint8_t> alaw);
  uint64_t droppedBlocks() const { return m_droppedBlocks; }
  // Ends the recording: a WAV target gets its header (8-bit PCM at 8000 Hz, as the sound-card
  // driver writes); `done` runs on the worker afterwards.
  void Close(std::shared_ptr<RecordFile> file, std::function<void()> done = {});
  // Waits until every job queued before it has run (tests, and the driver's own shutdown).
  void Drain();

private:
  void Push(std::function<void()> job) { m_jobs.Post(std::move(job)); }
  void FillNow(PlayStream& stream);
  bool OpenStream(PlayStream& stream);
  std::string m_tempFolder;
  std::function<void(const std::string&)> m_refused;
  xvc::SerialWorker m_jobs;
  std::atomic<uint64_t> m_converted{0};
  std::atomic<uint64_t> m_pendingWriteBytes{0};
  std::atomic<uint64_t> m_droppedBlocks{0};
};

inline constexpr uint64_t kMaxPendingWriteBytes = 16u << 20;  // half an hour of one call's audio

inline constexpr size_t kReadBlockBytes = 8000;     // one second of audio per read
inline constexpr size_t kReadAheadBytes = 3 * 8000; // a refill is asked for below this

bool IsVoxPath(const std::string& path);

}  // namespace trellis
