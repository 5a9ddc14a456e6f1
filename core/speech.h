#pragma once
// Speaking any text: the core's side of the speech engines (core/speech_engine.h). A trunk asks
// for a text and polls, once a pass, until the spoken file is there; the engine runs on a
// worker thread of its own, never on the scheduling thread. Spoken texts are kept in a cache
// folder by engine, voice, rate, volume and text, so a text said before plays at once; the
// folder is held under its size limit by removing the files used longest ago.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace halyard {

struct SpeechSettings {
  std::string engine = "Warbler";  // 语音合成引擎: the module, loaded by name
  std::string voice;               // 语音: empty, the engine's default
  int rate = 0;                    // 语速: words a minute, 0 the engine's default
  int volume = 100;                // 音量: 0..200
  std::string cacheDir;            // 缓存目录: relative paths are in the application directory
  uint64_t cacheLimitBytes = 64ull << 20;  // 缓存上限MB
};

// [语音合成] of CTI.ini, read each time a text is asked for (so a changed engine takes effect
// without a restart).
SpeechSettings ReadSpeechSettings();

class SpeechService {
public:
  enum class State { kNone, kPending, kReady, kFailed };
  ~SpeechService();
  // Trunk t wants `gbkText` spoken; replaces what the trunk asked for before.
  void Request(int trunk, const std::string& gbkText);
  // Where trunk t's text stands: the WAV file once spoken, or why it could not be.
  State Poll(int trunk, std::string* path, std::string* error);
  void Forget(int trunk);
  void Stop();

private:
  struct Job {
    uint64_t ticket;
    int trunk;
    std::string text;
  };
  struct Result {
    uint64_t ticket = 0;
    State state = State::kNone;
    std::string path, error;
  };
  void Run();
  Result Speak(const std::string& gbkText);

  std::mutex m_lock;
  std::condition_variable m_wake;
  std::deque<Job> m_jobs;
  std::map<int, Result> m_results;  // by trunk: at most one each
  uint64_t m_nextTicket = 0;
  bool m_stop = false;
  std::thread m_thread;
};

SpeechService& TheSpeech();

}  // namespace halyard
