/*
 * Moves audio between the ALSA default device and WAV files or in-memory queues, with a silent,
 * clock-paced substitute when no device opens. A play's header is parsed first into a WavSource,
 * whose offset and length then tell the player thread which bytes to stream. A recording collects
 * samples in memory under a lock; ending it joins the thread and hands the samples over, and only
 * then is a file written. The streamer runs two threads around two bounded queues that share one
 * mutex. In all three classes a stop flag ends the thread and a join follows, so the flag may be
 * cleared only after that join.
 */
#include "drivers/sound_device/sound_devices.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>

#include "audioconv/pumice.h"
#include "drivers/sip/rtp_packet.h"
#include "platform/clock.h"
#include "platform/private_files.h"

namespace gavotte {

namespace {

// Each audio thread reads this once as it starts, so a change leaves a running play, recording or
// stream on the device it has.
std::atomic<bool> g_nullDevice{false};

// Capture format of every recording and the size of one capture buffer.
constexpr WavFormat kRecordFormat{1, 1, 8000, 8000, 1, 8};
// At 8000 bytes a second this is 512 ms of sound.
constexpr size_t kCaptureBuffer = 4096;
// The player streams through three rotating buffers of a tenth of a second each.
constexpr size_t kPlayBuffers = 3;
constexpr uint32_t kPlayBufferMs = 100;

// Without a sound card ALSA prints many lines on every failed open.
void QuietAlsaErrors(const char*, int, const char*, int, const char*, ...) {}

// Null stands for both an unsupported format and a device that does not open; callers treat either
// as the null device. A returned handle is the caller's to close.
snd_pcm_t* OpenAlsa(snd_pcm_stream_t stream, const WavFormat& f) {
  static std::once_flag quiet;
  // The error handler is one setting for the whole process, and several audio threads may get here
  // together, so it is installed once, before the first open.
  std::call_once(quiet, [] { snd_lib_error_set_handler(QuietAlsaErrors); });
  snd_pcm_format_t format;
  if (f.tag == 6 && f.bits == 8) format = SND_PCM_FORMAT_A_LAW;
  else if (f.tag == 1 && f.bits == 8) format = SND_PCM_FORMAT_U8;
  else if (f.tag == 1 && f.bits == 16) format = SND_PCM_FORMAT_S16_LE;
  else return nullptr;
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, "default", stream, 0) < 0) return nullptr;
  // The 1 lets ALSA resample when the card lacks the rate; the last argument is the wanted latency
  // in microseconds, half a second.
  if (snd_pcm_set_params(pcm, format, SND_PCM_ACCESS_RW_INTERLEAVED, f.channels, f.rate, 1, 500000) < 0) {
    snd_pcm_close(pcm);
    return nullptr;
  }
  return pcm;
}

// Waits on the system clock until `elapsedMs` have passed since `startTick`, with real sleeps in
// small steps: a recording has no end of its own, so under a test's manual clock it must wait
// for the test to move time rather than move it itself. False when stopped first.
bool WaitUntil(uint32_t startTick, uint64_t elapsedMs, const std::atomic<bool>& stop,
               const std::function<void(uint32_t)>& onTick = {}) {
  for (;;) {
    if (stop) return false;
    // Unsigned subtraction keeps the elapsed time right when the tick counter wraps: from
    // 0xFFFFFFF0 to 0x10 gives 32 ms.
    const uint32_t now = xvc::SystemClock().TickMs() - startTick;
    // Runs before the deadline test, so the callback also sees the tick on which the wait ends.
    if (onTick) onTick(now);
    if (now >= elapsedMs) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint64_t>(elapsedMs - now, 5)));
  }
}

// Sleeps on the system clock until `elapsedMs` have passed since `startTick`, in short steps so
// that a stop is seen soon. A play's length is thus the clock's time: a test's manual clock
// advances by exactly the file's length. False when stopped first.
bool SleepUntil(uint32_t startTick, uint64_t elapsedMs, const std::atomic<bool>& stop) {
  constexpr uint32_t kStepMs = 20;
  for (;;) {
    // The stop is tested before the deadline, so a stop wins even when the time is already up.
    if (stop) return false;
    const uint32_t now = xvc::SystemClock().TickMs() - startTick;
    if (now >= elapsedMs) return true;
    xvc::SystemClock().SleepMs(uint32_t(std::min<uint64_t>(elapsedMs - now, kStepMs)));
  }
}

uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
void Put32(std::string& s, uint32_t v) { for (int i = 0; i < 32; i += 8) s += char(uint8_t(v >> i)); }
void Put16(std::string& s, uint16_t v) { s += char(uint8_t(v)); s += char(uint8_t(v >> 8)); }

}  // namespace

void UseNullDevice(bool on) { g_nullDevice = on; }

// The outputs may be partly filled when this returns false, so they count only after true.
bool ReadWavHeader(const std::string& path, WavFormat* format, uint32_t* dataOffset, uint32_t* dataBytes) {
  std::ifstream in(path, std::ios::binary);
  uint8_t h[58];
  if (!in.read(reinterpret_cast<char*>(h), 44)) return false;
  if (std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVEfmt ", 8) != 0) return false;
  format->tag = Le16(h + 20);
  format->channels = Le16(h + 22);
  format->rate = Le32(h + 24);
  format->byteRate = Le32(h + 28);
  format->blockAlign = Le16(h + 32);
  format->bits = Le16(h + 34);
  uint32_t offset = 36;
  if (std::memcmp(h + 36, "data", 4) != 0) {
    // An 18-byte format block ends at 38, so the letters of "fact" start there and its 'a' is at
    // 39.
    if (h[39] != 'a') return false;
    // The 58-byte layout: 2 bytes of format extension and a "fact" chunk before "data".
    if (!in.read(reinterpret_cast<char*>(h + 44), 14)) return false;
    // The "fact" chunk takes 8 bytes of header and 4 of content: 38 + 12 = 50, which puts the
    // samples at 58.
    offset = 50;
  }
  *dataBytes = Le32(h + offset + 4);
  *dataOffset = offset + 8;
  // The player divides by the byte rate to pace a play, so a zero must be refused here.
  return format->byteRate != 0 && format->channels != 0;
}

bool WriteWav(const std::string& path, const WavFormat& f, const std::vector<uint8_t>& samples) {
  std::string h = "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 plus the samples, so 8000 samples
  // give 8036.
  Put32(h, uint32_t(samples.size() + 36));
  h += "WAVEfmt ";
  Put32(h, 16);
  Put16(h, f.tag);
  Put16(h, f.channels);
  Put32(h, f.rate);
  Put32(h, f.byteRate);
  Put16(h, f.blockAlign);
  Put16(h, f.bits);
  h += "data";
  Put32(h, uint32_t(samples.size()));
  // A recording holds a caller's voice: made for the host's user and group only.
  std::FILE* out = xvc::CreatePrivateFile(path);
  if (out == nullptr) return false;
  bool ok = std::fwrite(h.data(), 1, h.size(), out) == h.size();
  ok = std::fwrite(samples.data(), 1, samples.size(), out) == samples.size() && ok;
  // The close comes first in the condition so that it happens after a failed write too; its result
  // matters because buffered bytes may reach the disk only then.
  return std::fclose(out) == 0 && ok;
}

std::optional<WavSource> ReadWavSource(const std::string& path) {
  WavSource source;
  source.path = path;
  if (!ReadWavHeader(path, &source.format, &source.dataOffset, &source.dataBytes)) return std::nullopt;
  return source;
}

void Player::Play(const WavSource& source) {
  Stop();
  m_stop = false;
  // Set before the thread exists, so Playing() is true as soon as Play returns. The thread works
  // on copies, so the caller's source need not outlive this call.
  m_playing = true;
  // The play's time starts now, not when its thread first runs.
  const uint32_t start = xvc::SystemClock().TickMs();
  m_thread = std::thread([=, this] { Run(source.path, source.format, source.dataOffset, source.dataBytes, start); });
}

void Player::Stop() {
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
  m_playing = false;
}

void Player::Run(std::string path, WavFormat format, uint32_t offset, uint32_t bytes, uint32_t start) {
  snd_pcm_t* pcm = g_nullDevice ? nullptr : OpenAlsa(SND_PCM_STREAM_PLAYBACK, format);
  std::ifstream in(path, std::ios::binary);
  in.seekg(offset);
  const uint32_t align = std::max<uint32_t>(format.blockAlign, 1);
  // A tenth of a second, rounded down to whole sample frames and at least one: 800 bytes at 8000
  // bytes a second.
  const size_t chunk = std::max<size_t>(align, format.byteRate * kPlayBufferMs / 1000 / align * align);
  std::array<std::vector<uint8_t>, kPlayBuffers> buffers;
  for (auto& b : buffers) b.resize(chunk);
  // Null-device deadlines come from this running total, not from single chunks, so rounding does
  // not add up: 8000 bytes at 8000 a second end at exactly 1000 ms.
  uint64_t played = 0;
  for (size_t turn = 0; played < bytes && !m_stop; ++turn) {
    std::vector<uint8_t>& buffer = buffers[turn % kPlayBuffers];
    in.read(reinterpret_cast<char*>(buffer.data()), std::streamsize(std::min<uint64_t>(chunk, bytes - played)));
    const size_t got = size_t(in.gcount());
    if (got == 0) break;  // the file is shorter than its header says
    played += got;
    if (pcm != nullptr) {
      snd_pcm_sframes_t frames = snd_pcm_sframes_t(got / align);
      const uint8_t* p = buffer.data();
      while (frames > 0 && !m_stop) {
        snd_pcm_sframes_t n = snd_pcm_writei(pcm, p, snd_pcm_uframes_t(frames));
        // A recovered error counts as zero frames written, so the same frames are tried again; an
        // unrecoverable one leaves this loop.
        if (n < 0) n = snd_pcm_recover(pcm, int(n), 1) < 0 ? -1 : 0;
        if (n < 0) break;
        frames -= n;
        p += size_t(n) * align;
      }
    } else if (!SleepUntil(start, played * 1000 / format.byteRate, m_stop)) {
      break;
    }
  }
  if (pcm != nullptr) {
    // Lets the frames already handed to the device be heard before the drop below discards what is
    // left. Polling instead of a blocking drain lets a stop cut in within about 10 ms.
    snd_pcm_sframes_t delay = 0;
    while (!m_stop && snd_pcm_delay(pcm, &delay) == 0 && delay > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    snd_pcm_drop(pcm);
    snd_pcm_close(pcm);
  }
  m_playing = false;
}

void Recorder::Start(const std::string& wavPath, const std::string& targetPath, uint32_t maxMs) {
  // Stopping here also saves a recording still held, on the caller's thread, unless EndCapture has
  // taken it before.
  Stop();
  {
    std::lock_guard lock(m_lock);
    m_samples.clear();
  }
  m_wavPath = wavPath;
  m_targetPath = targetPath;
  m_stop = false;
  m_overTime = false;
  m_recording = true;
  const uint32_t start = xvc::SystemClock().TickMs();
  m_thread = std::thread([this, start, maxMs] { Run(start, maxMs); });
}

void Recorder::Run(uint32_t startTick, uint32_t maxMs) {
  snd_pcm_t* pcm = g_nullDevice ? nullptr : OpenAlsa(SND_PCM_STREAM_CAPTURE, kRecordFormat);
  // Without non-blocking reads the loop could sit in the device and notice a stop late.
  if (pcm != nullptr) snd_pcm_nonblock(pcm, 1);
  std::vector<uint8_t> buffer(kCaptureBuffer);
  size_t filled = 0;
  uint64_t captured = 0;
  auto checkTime = [&](uint32_t elapsed) {
    // Only raises a flag; the capture goes on until someone ends it. The limit itself is still
    // within time: with 3000 ms, the flag comes at 3001.
    if (elapsed > maxMs) m_overTime = true;
  };
  while (!m_stop) {
    if (pcm != nullptr) {
      const snd_pcm_sframes_t n = snd_pcm_readi(pcm, buffer.data() + filled, kCaptureBuffer - filled);
      if (n == -EAGAIN) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      } else if (n < 0) {
        if (snd_pcm_recover(pcm, int(n), 1) < 0) break;
      } else {
        // One frame is one byte in this format, so the frame count serves as a byte count.
        filled += size_t(n);
      }
      checkTime(xvc::SystemClock().TickMs() - startTick);
    } else {
      // Silence, one capture buffer per 4096 samples' worth of time.
      if (!WaitUntil(startTick, (captured + kCaptureBuffer) * 1000 / kRecordFormat.byteRate, m_stop, checkTime))
        break;
      std::fill(buffer.begin(), buffer.end(), uint8_t(0x80));
      // On the null device buffers fall due at 512 ms, 1024 ms and so on. A stop at 600 ms
      // therefore keeps 4096 samples, and the unfinished buffer is dropped.
      filled = kCaptureBuffer;
    }
    if (filled == kCaptureBuffer) {
      std::lock_guard lock(m_lock);
      m_samples.insert(m_samples.end(), buffer.begin(), buffer.end());
      captured += filled;
      filled = 0;
    }
  }
  if (pcm != nullptr) {
    std::lock_guard lock(m_lock);
    // What a real device delivered since the last full buffer would otherwise be lost.
    m_samples.insert(m_samples.end(), buffer.begin(), buffer.begin() + std::ptrdiff_t(filled));
    snd_pcm_close(pcm);
  }
}

std::optional<FinishedRecording> Recorder::EndCapture() {
  // A thread that ended by itself after a device error is still joinable, so its samples can be
  // fetched once; a second call finds nothing.
  if (!m_thread.joinable()) return std::nullopt;
  m_stop = true;
  // Joined before the lock is taken, because the capture thread needs that lock to store its last
  // samples.
  m_thread.join();
  FinishedRecording done;
  {
    std::lock_guard lock(m_lock);
    done.samples.swap(m_samples);
  }
  done.wavPath = m_wavPath;
  done.targetPath = m_targetPath;
  m_recording = false;
  return done;
}

bool FinishedRecording::Save() const {
  // The conversion starts from the WAV on disk, so it is not tried when that write failed.
  if (!WriteWav(wavPath, kRecordFormat, samples)) return false;
  return targetPath == wavPath || WavetoPcm(wavPath.c_str(), targetPath.c_str()) == PUMICE_DONE;
}

}  // namespace gavotte

namespace gavotte {
namespace {

constexpr size_t kStreamKept = 8000;      // a second of what the caller says
constexpr size_t kStreamQueue = 2 * 8000;  // two seconds of what the bridge sends
constexpr size_t kStreamChunk = 160;      // 20 ms

}  // namespace

void Streamer::Start() {
  Stop();
  m_stop = false;
  m_running = true;
  m_capture = std::thread([this] { Capture(); });
  m_playback = std::thread([this] { Playback(); });
}

void Streamer::Stop() {
  m_stop = true;
  // Both threads take the lock in their loops, so joining them while holding it could deadlock.
  if (m_capture.joinable()) m_capture.join();
  if (m_playback.joinable()) m_playback.join();
  // Cleared before the queues are emptied: Write tests it under the lock, so no late block can
  // slip in and be heard in the next stream.
  m_running = false;
  std::lock_guard lock(m_lock);
  m_kept.clear();
  m_queued.clear();
}

// Hands out the oldest bytes first and removes them. It does not wait: an empty store gives 0.
size_t Streamer::Read(uint8_t* out, size_t capacity) {
  std::lock_guard lock(m_lock);
  const size_t n = std::min(capacity, m_kept.size());
  std::copy_n(m_kept.begin(), n, out);
  m_kept.erase(m_kept.begin(), m_kept.begin() + std::ptrdiff_t(n));
  return n;
}

bool Streamer::Write(const uint8_t* alaw, size_t length) {
  std::lock_guard lock(m_lock);
  // A block is taken whole or not at all: with 15900 bytes queued, 100 more fit and 101 are
  // refused.
  if (!m_running || m_queued.size() + length > kStreamQueue) return false;
  m_queued.insert(m_queued.end(), alaw, alaw + length);
  return true;
}

void Streamer::Flush() {
  std::lock_guard lock(m_lock);
  m_queued.clear();
}

uint32_t Streamer::QueuedMs() {
  std::lock_guard lock(m_lock);
  // A-law at 8 kHz is 8 bytes a millisecond, so 400 bytes are 50 ms.
  return uint32_t(m_queued.size() / 8);
}

// The device's 8-bit PCM (as recordings take it), turned into A-law as it comes.
void Streamer::Capture() {
  snd_pcm_t* pcm = g_nullDevice ? nullptr : OpenAlsa(SND_PCM_STREAM_CAPTURE, kRecordFormat);
  if (pcm != nullptr) snd_pcm_nonblock(pcm, 1);
  const uint32_t start = xvc::SystemClock().TickMs();
  uint64_t captured = 0;
  std::vector<uint8_t> buffer(kStreamChunk);
  while (!m_stop) {
    size_t got = 0;
    if (pcm != nullptr) {
      const snd_pcm_sframes_t n = snd_pcm_readi(pcm, buffer.data(), buffer.size());
      if (n == -EAGAIN) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      if (n < 0) {
        if (snd_pcm_recover(pcm, int(n), 1) < 0) break;
        continue;
      }
      got = size_t(n);
    } else {
      if (!SleepUntil(start, (captured + kStreamChunk) * 1000 / 8000, m_stop)) break;
      std::fill(buffer.begin(), buffer.end(), uint8_t(0x80));
      got = kStreamChunk;
    }
    captured += got;
    // Taken only after the device read or the sleep, so Read and Write do not wait for the pace of
    // the audio.
    std::lock_guard lock(m_lock);
    // Unsigned 8-bit samples centre on 128; shifting the difference gives the 16-bit range: 0
    // becomes -32768, 128 becomes 0, 255 becomes 32512.
    for (size_t i = 0; i < got; ++i) m_kept.push_back(trellis::LinearToAlaw(int16_t((int(buffer[i]) - 128) << 8)));
    // Drops the oldest bytes, so a slow reader loses old sound and not the newest: 8100 kept bytes
    // lose their first 100.
    if (m_kept.size() > kStreamKept) m_kept.erase(m_kept.begin(), m_kept.begin() + std::ptrdiff_t(m_kept.size() - kStreamKept));
  }
  if (pcm != nullptr) snd_pcm_close(pcm);
}

// What is queued, 20 ms at a time, as 16-bit PCM; on the null device, taken at the pace of
// real time.
void Streamer::Playback() {
  static constexpr WavFormat kPlayFormat{1, 1, 8000, 16000, 2, 16};
  snd_pcm_t* pcm = g_nullDevice ? nullptr : OpenAlsa(SND_PCM_STREAM_PLAYBACK, kPlayFormat);
  const uint32_t start = xvc::SystemClock().TickMs();
  uint64_t ticks = 0;
  std::vector<int16_t> frame(kStreamChunk);
  while (!m_stop) {
    size_t n = 0;
    {
      std::lock_guard lock(m_lock);
      n = std::min(kStreamChunk, m_queued.size());
      for (size_t i = 0; i < n; ++i) frame[i] = trellis::AlawToLinear(m_queued[i]);
      // Once taken out, a frame is beyond the reach of Flush and no longer counted by QueuedMs.
      m_queued.erase(m_queued.begin(), m_queued.begin() + std::ptrdiff_t(n));
    }
    // A short or empty queue is padded with silence, so a real device gets a full 20 ms each turn,
    // and its blocking write sets the pace.
    std::fill(frame.begin() + std::ptrdiff_t(n), frame.end(), int16_t(0));
    if (pcm != nullptr) {
      snd_pcm_sframes_t written = snd_pcm_writei(pcm, frame.data(), frame.size());
      if (written < 0 && snd_pcm_recover(pcm, int(written), 1) < 0) break;
    } else if (!SleepUntil(start, ++ticks * 20, m_stop)) {
      break;
    }
  }
  if (pcm != nullptr) {
    // Cuts off what the device still holds, where a file's play waits for it to be heard.
    snd_pcm_drop(pcm);
    snd_pcm_close(pcm);
  }
}

}  // namespace gavotte
