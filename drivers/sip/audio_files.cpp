#include "drivers/sip/audio_files.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "audioconv/pumice.h"
#include "drivers/sip/rtp_packet.h"
#include "platform/private_files.h"

namespace trellis {
namespace {

constexpr const char* kPlayRefused = "SIP: 拒绝放音 ";
constexpr const char* kBadWavHeader = "WAV 文件头前后矛盾";
constexpr const char* kUnsupportedWav = "WAV 格式不能转换 (只放 8000 Hz 单声道的 A 律、8 位或 16 位 PCM)";

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The canonical 44-byte header of an 8-bit PCM mono recording at 8000 Hz.
std::array<uint8_t, 44> RecordingHeader(uint32_t samples) {
  std::array<uint8_t, 44> h{};
  std::memcpy(h.data(), "RIFF", 4);
  // 36 is the header without its first 8 bytes, which the RIFF size does not count.
  PutLe32(h.data() + 4, samples + 36);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  PutLe32(h.data() + 16, 16);
  h[20] = 1;  // PCM
  h[22] = 1;  // mono
  PutLe32(h.data() + 24, 8000);
  PutLe32(h.data() + 28, 8000);
  h[32] = 1;  // block alignment
  h[34] = 8;  // bits
  std::memcpy(h.data() + 36, "data", 4);
  PutLe32(h.data() + 40, samples);
  return h;
}

}  // namespace

bool IsVoxPath(const std::string& path) {
  if (path.size() < 4) return false;
  std::string ext = path.substr(path.size() - 4);
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".vox";
}

size_t PlayStream::Take(uint8_t* out, size_t count) {
  std::lock_guard lock(m_lock);
  size_t taken = 0;
  // A request may span blocks. With 100 bytes left in the first block and 160 wanted, the first
  // round takes 100 and drops the block, the second takes 60 and leaves m_front at 60.
  while (taken < count && !m_blocks.empty()) {
    std::vector<uint8_t>& block = m_blocks.front();
    const size_t n = std::min(count - taken, block.size() - m_front);
    std::memcpy(out + taken, block.data() + m_front, n);
    taken += n;
    m_front += n;
    if (m_front == block.size()) {
      m_blocks.pop_front();
      m_front = 0;
    }
  }
  m_buffered -= taken;
  return taken;
}

bool PlayStream::Finished() const {
  std::lock_guard lock(m_lock);
  // The end mark alone may leave bytes to play, and an empty buffer alone may only mean that the
  // worker is behind.
  return m_end && m_buffered == 0;
}

size_t PlayStream::Buffered() const {
  std::lock_guard lock(m_lock);
  return m_buffered;
}

void PlayStream::Append(std::vector<uint8_t> block) {
  // FillNow hands over an empty block when the file length is a multiple of the block size.
  if (block.empty()) return;
  std::lock_guard lock(m_lock);
  m_buffered += block.size();
  m_blocks.push_back(std::move(block));
}

void PlayStream::MarkEnd() {
  std::lock_guard lock(m_lock);
  m_end = true;
}

void AudioWorker::Start(std::string tempFolder, std::function<void(const std::string&)> refused) {
  Stop();
  m_tempFolder = std::move(tempFolder);
  m_refused = std::move(refused);
  m_jobs.Start();
}

// Whatever is still queued (a recording's last blocks and its header) is written first.
void AudioWorker::Stop() { m_jobs.Stop(); }

void AudioWorker::Drain() { m_jobs.Drain(); }

bool AudioWorker::OpenStream(PlayStream& s) {
  s.opened = true;
  if (IsVoxPath(s.path)) {
    s.source = s.path;
    s.offset = 0;
    return true;
  }
  // A WAV file goes through the converters the sound-card driver uses, into a copy.
  const std::string copy = m_tempFolder + "/trellis-" + std::to_string(++m_converted) + ".vox";
  const int32_t converted = WavetoPcm(s.path.c_str(), copy.c_str());
  if (converted != PUMICE_DONE) {
    // A missing file ends the play as on every driver; a WAV that would play as noise says why.
    const char* why = converted == PUMICE_BAD_HEADER    ? kBadWavHeader
                      : converted == PUMICE_UNSUPPORTED ? kUnsupportedWav
                                                        : nullptr;
    if (why && m_refused) m_refused(std::string(kPlayRefused) + s.path + ": " + why);
    return false;
  }
  s.source = copy;
  s.offset = 0;
  return true;
}

void AudioWorker::FillNow(PlayStream& s) {
  // Cleared before reading, so a refill asked for during this one is queued and not lost.
  s.refillQueued = false;
  if (s.cancelled) return;
  if (!s.opened && !OpenStream(s)) {
    s.MarkEnd();
    return;
  }
  std::ifstream in(s.source, std::ios::binary);
  if (!in) {
    s.MarkEnd();
    return;
  }
  in.seekg(std::streamoff(s.offset));
  bool wholeFile = false;
  // Tested before each read, so the buffer may pass the limit by less than one block: 23840 bytes
  // buffered become 31840.
  while (s.Buffered() < kReadAheadBytes && !s.cancelled) {
    std::vector<uint8_t> block(kReadBlockBytes);
    in.read(reinterpret_cast<char*>(block.data()), std::streamsize(block.size()));
    const size_t got = size_t(in.gcount());
    block.resize(got);
    s.offset += got;
    s.Append(std::move(block));
    // A short read means the end of the file. A file of 20000 bytes gives 8000, 8000 and 4000.
    if (got < kReadBlockBytes) {
      s.MarkEnd();
      wholeFile = true;
      break;
    }
  }
  // A converted copy is ours: gone once it has been read to its end or the play was stopped.
  if (s.source != s.path && (s.cancelled || wholeFile)) std::remove(s.source.c_str());
}

void AudioWorker::Fill(std::shared_ptr<PlayStream> stream) {
  stream->refillQueued = true;
  Push([this, stream] { FillNow(*stream); });
}

// A recording holds what a caller said: it is made private whatever the process's umask;
// otherwise it is opened to be written in place.
static std::FILE* OpenRecording(const std::string& path, bool create) {
  return create ? xvc::CreatePrivateFile(path) : std::fopen(path.c_str(), "r+b");
}

void AudioWorker::Release(std::shared_ptr<PlayStream> stream) {
  if (!stream) return;
  stream->cancelled = true;
  Push([stream] {
    if (!stream->source.empty() && stream->source != stream->path) std::remove(stream->source.c_str());
  });
}

namespace {

// Makes the file of a recording that has none yet: empty for ".vox", a WAV header otherwise.
void CreateRecording(RecordFile& file) {
  if (file.opened || file.failed) return;
  std::FILE* f = OpenRecording(file.path, true);
  bool ok = f != nullptr;
  if (ok && !IsVoxPath(file.path)) {
    const auto header = RecordingHeader(0);
    ok = std::fwrite(header.data(), 1, header.size(), f) == header.size();
  }
  if (f && std::fclose(f) != 0) ok = false;
  file.opened = ok;
  if (!ok) file.failed = true;
}

}  // namespace

void AudioWorker::Open(std::shared_ptr<RecordFile> file) {
  Push([file] { CreateRecording(*file); });
}

void AudioWorker::Write(std::shared_ptr<RecordFile> file, std::vector<uint8_t> alaw) {
  if (alaw.empty()) return;
  const uint64_t size = alaw.size();
  if (m_pendingWriteBytes.fetch_add(size) + size > kMaxPendingWriteBytes) {
    m_pendingWriteBytes -= size;
    ++m_droppedBlocks;
    file->failed = true;
    return;
  }
  Push([this, file, size, data = std::move(alaw)] {
    m_pendingWriteBytes -= size;
    CreateRecording(*file);
    if (file->failed) return;
    std::FILE* f = OpenRecording(file->path, false);
    if (f == nullptr) {
      file->failed = true;
      return;
    }
    std::fseek(f, 0, SEEK_END);
    size_t wrote = 0;
    if (IsVoxPath(file->path)) {
      wrote = std::fwrite(data.data(), 1, data.size(), f);
    } else {
      std::vector<uint8_t> pcm(data.size());
      for (size_t i = 0; i < data.size(); ++i) pcm[i] = uint8_t((AlawToLinear(data[i]) >> 8) + 128);
      wrote = std::fwrite(pcm.data(), 1, pcm.size(), f);
    }
    // Only what reached the file is counted, so a WAV header never claims samples it lacks.
    file->written += wrote;
    if (std::fclose(f) != 0 || wrote != data.size()) file->failed = true;
  });
}

void AudioWorker::Close(std::shared_ptr<RecordFile> file, std::function<void()> done) {
  Push([file, done = std::move(done)] {
    CreateRecording(*file);  // a recording that heard nothing is still a file
    // The header counts what reached the file, a write that failed half-way included.
    if (file->opened && !IsVoxPath(file->path)) {
      if (std::FILE* f = OpenRecording(file->path, false)) {
        const auto header = RecordingHeader(uint32_t(std::min<uint64_t>(file->written, UINT32_MAX - 36)));
        if (std::fwrite(header.data(), 1, header.size(), f) != header.size()) file->failed = true;
        if (std::fclose(f) != 0) file->failed = true;
      }
    }
    if (done) done();
  });
}

}  // namespace trellis
