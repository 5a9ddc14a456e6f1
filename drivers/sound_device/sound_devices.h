#pragma once
// The audio side of the sound-card driver: a player for one WAV file at a time and a recorder
// of 8 kHz 8-bit mono into a WAV file. Both use the ALSA default device; when it does not open,
// or when the null device is chosen, they use a timed null device that plays and records
// silence in real time, paced on the system clock, so that a play of 3 s lasts 3 s.
//
// Threads: each play and each recording runs on its own thread, started by Play/Start and
// joined by Stop (or the next Play/Start). The driver's callers only read atomic flags. Play
// and Start touch no file: the header a play needs is read beforehand (ReadWavSource), and a
// finished recording is written by whoever takes it off its recorder (FinishedRecording), so
// the driver does both away from the thread that commands the channel.
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace gavotte {

// Chooses the timed null device for every later play and recording.
void UseNullDevice(bool on);

struct WavFormat {
  uint16_t tag = 0;  // 1 PCM, 6 A-law
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint32_t byteRate = 0;
  uint16_t blockAlign = 0;
  uint16_t bits = 0;
};

// Reads the header of a WAV file the player accepts: the 44-byte canonical layout or the
// 58-byte one with an 18-byte format block and a "fact" chunk. `dataOffset` and `dataBytes`
// locate the samples. False for any other file.
bool ReadWavHeader(const std::string& path, WavFormat* format, uint32_t* dataOffset, uint32_t* dataBytes);

// The canonical 44-byte header followed by the samples.
bool WriteWav(const std::string& path, const WavFormat& format, const std::vector<uint8_t>& samples);

// A WAV file the player can play, its header read.
struct WavSource {
  std::string path;
  WavFormat format;
  uint32_t dataOffset = 0;
  uint32_t dataBytes = 0;
};
// Nothing when the file is not a WAV file the player reads.
std::optional<WavSource> ReadWavSource(const std::string& path);

class Player {
public:
  ~Player() { Stop(); }
  // Stops a running play, then starts this one; its time starts now.
  void Play(const WavSource& source);
  void Stop();
  bool Playing() const { return m_playing; }

private:
  void Run(std::string path, WavFormat format, uint32_t offset, uint32_t bytes, uint32_t startTick);
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_playing{false};
};

// A recording taken off its recorder: the samples and where they go. Saving writes the WAV
// file and converts it into the target; it touches no recorder, so the driver does it outside
// the lock its signalling needs.
struct FinishedRecording {
  std::vector<uint8_t> samples;
  std::string wavPath;
  std::string targetPath;
  // False when the WAV or its conversion could not be written.
  bool Save() const;
};

class Recorder {
public:
  ~Recorder() { Stop(); }
  // Stops a running recording first. Records into `wavPath`; on Stop the WAV is converted into
  // `targetPath` when the two differ. The over-time flag is set once more than `maxMs` passed.
  void Start(const std::string& wavPath, const std::string& targetPath, uint32_t maxMs);
  // Ends the capture, writes the WAV and converts it. Nothing when no recording runs.
  void Stop() {
    if (std::optional<FinishedRecording> done = EndCapture()) done->Save();
  }
  // Ends the capture and hands over what was recorded; nothing when no recording runs.
  std::optional<FinishedRecording> EndCapture();
  bool Recording() const { return m_recording; }
  bool OverTime() const { return m_overTime; }

private:
  void Run(uint32_t startTick, uint32_t maxMs);
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_recording{false};
  std::atomic<bool> m_overTime{false};
  std::mutex m_lock;  // m_samples, filled by the capture thread
  std::vector<uint8_t> m_samples;
  std::string m_wavPath;
  std::string m_targetPath;
};

// Streamed audio for a bridge (A-law, 8 kHz): while running, a capture thread keeps what the
// sound device hears (the last second of it), and a playback thread sends what is queued (two
// seconds at most) to the device; on the null device both run in real time, silence in and
// nothing out.
class Streamer {
public:
  ~Streamer() { Stop(); }
  void Start();
  void Stop();
  bool Running() const { return m_running; }
  size_t Read(uint8_t* out, size_t capacity);
  bool Write(const uint8_t* alaw, size_t length);
  void Flush();
  uint32_t QueuedMs();

private:
  void Capture();
  void Playback();
  std::thread m_capture, m_playback;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_running{false};
  std::mutex m_lock;
  std::deque<uint8_t> m_kept, m_queued;
};

}  // namespace gavotte
