/*
 * Turns requested texts into cached WAV files on one worker thread per service. A request replaces
 * the trunk's result entry with a pending one under a fresh ticket and queues a job; the worker
 * takes jobs in order and either finds the file in the cache folder or has a loaded engine write
 * it. The ticket ties job to entry, so an outcome is stored only while the trunk still waits for
 * that request. One lock guards queue, results and stop flag, and is released during synthesis so
 * that polling need not wait for an engine.
 */
#include "core/speech.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/speech_engine.h"
#include "platform/app_dir.h"
#include "platform/encoding.h"
#include "platform/module_loader.h"
#include "platform/private_files.h"
#include "platform/profile.h"

namespace halyard {
namespace {

namespace fs = std::filesystem;

// The product wraps modulo 2^64. These hashes name files on disk, so changing either constant
// orphans existing cache entries.
uint64_t Fnv1a(const std::string& text) {
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

std::string Hex(uint64_t value) {
  static const char* digits = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, value >>= 4) out[size_t(i)] = digits[value & 15];
  return out;
}

// A file that cannot be opened reads as empty, which never equals a cache key, since a key holds
// newlines.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool WritePrivate(const std::string& path, const std::string& text) {
  std::FILE* f = xvc::CreatePrivateFile(path);
  if (!f) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose stands first so the file is closed even after a short write; it also reports failures
  // in flushing buffered data.
  return std::fclose(f) == 0 && written;
}

// Removes the files used longest ago until the folder is under its limit; `keep` stays.
void Evict(const std::string& dir, uint64_t limit, const std::string& keep) {
  struct Entry {
    fs::file_time_type used;
    std::string path;
    uint64_t size;
  };
  std::vector<Entry> spoken;
  uint64_t total = 0;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir, ignored)) {
    if (entry.path().extension() != ".wav") continue;
    const uint64_t size = entry.file_size(ignored);
    spoken.push_back({entry.last_write_time(ignored), entry.path().string(), size});
    total += size;
  }
  // Only .wav sizes count. With a limit of 64 MB and three files of 30 MB, the oldest goes and the
  // remaining 60 MB stay.
  if (total <= limit) return;
  std::sort(spoken.begin(), spoken.end(), [](const Entry& a, const Entry& b) { return a.used < b.used; });
  for (const Entry& e : spoken) {
    if (total <= limit) break;
    if (e.path == keep) continue;
    fs::remove(e.path, ignored);
    fs::remove(fs::path(e.path).replace_extension(".key"), ignored);
    total -= e.size;
  }
}

// The engines loaded so far, by name: a module stays loaded for the life of the process.
speech::SynthesizeFn EngineNamed(const std::string& name, std::string* why) {
  // No lock guards this map: Speak reaches it on the worker thread. Only successes are stored, so
  // a failed load is tried again at the next request.
  static std::map<std::string, speech::SynthesizeFn> loaded;
  auto it = loaded.find(name);
  if (it != loaded.end()) return it->second;
  std::string error;
  xvc::ModuleHandle module = xvc::LoadModule(name, &error);
  auto fn = module ? reinterpret_cast<speech::SynthesizeFn>(xvc::FindExport(module, speech::kSynthesizeExport)) : nullptr;
  if (!fn) {
    *why = "语音合成引擎 " + name + " 无法载入" + (error.empty() ? "" : ": " + error);
    return nullptr;
  }
  loaded.emplace(name, fn);
  return fn;
}

}  // namespace

SpeechSettings ReadSpeechSettings() {
  const std::string ini = xvc::ApplicationDirectory() + "CTI.ini";
  SpeechSettings s;
  s.engine = xvc::ReadProfileString(ini, speech::kSection, "语音合成引擎", s.engine);
  s.voice = xvc::ReadProfileString(ini, speech::kSection, "语音", "");
  s.rate = std::clamp(xvc::ReadProfileInt(ini, speech::kSection, "语速", 0), 0, 1000);
  s.volume = std::clamp(xvc::ReadProfileInt(ini, speech::kSection, "音量", 100), 0, 200);
  s.cacheDir = xvc::ReadProfileString(ini, speech::kSection, "缓存目录", "TtsCache");
  if (s.cacheDir.empty()) s.cacheDir = "TtsCache";
  if (s.cacheDir.front() != '/') s.cacheDir = xvc::ApplicationDirectory() + s.cacheDir;
  const int megabytes = xvc::ReadProfileInt(ini, speech::kSection, "缓存上限MB", 64);
  // Widened before the shift, since 2048 MB and more would overflow an int; 64 becomes 67108864
  // bytes.
  s.cacheLimitBytes = uint64_t(std::clamp(megabytes, 1, 1 << 20)) << 20;
  return s;
}

SpeechService::~SpeechService() { Stop(); }

// The lock is released before the join because Run needs it to see the flag. A synthesis under way
// is waited for; queued jobs are dropped. A second call finds nothing to join.
void SpeechService::Stop() {
  {
    std::lock_guard lock(m_lock);
    m_stop = true;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

void SpeechService::Request(int trunk, const std::string& gbkText) {
  std::lock_guard lock(m_lock);
  if (m_stop) return;
  const uint64_t ticket = ++m_nextTicket;
  // An older job of this trunk stays queued, but its ticket no longer matches: after tickets 7 and
  // 8, job 7 is skipped.
  m_results[trunk] = Result{ticket, State::kPending, "", ""};
  m_jobs.push_back({ticket, trunk, gbkText});
  if (!m_thread.joinable()) m_thread = std::thread([this] { Run(); });
  m_wake.notify_one();
}

// Reading does not consume the result; it stays until Forget or the next Request.
SpeechService::State SpeechService::Poll(int trunk, std::string* path, std::string* error) {
  std::lock_guard lock(m_lock);
  auto it = m_results.find(trunk);
  if (it == m_results.end()) return State::kNone;
  if (path) *path = it->second.path;
  if (error) *error = it->second.error;
  return it->second.state;
}

void SpeechService::Forget(int trunk) {
  std::lock_guard lock(m_lock);
  m_results.erase(trunk);
}

void SpeechService::Run() {
  std::unique_lock lock(m_lock);
  for (;;) {
    m_wake.wait(lock, [&] { return m_stop || !m_jobs.empty(); });
    if (m_stop) return;
    Job job = std::move(m_jobs.front());
    m_jobs.pop_front();
    // A trunk that asked again (or whose call ended) no longer wants this one.
    auto wanted = m_results.find(job.trunk);
    if (wanted == m_results.end() || wanted->second.ticket != job.ticket) continue;
    lock.unlock();
    Result spoken = Speak(job.text);
    lock.lock();
    // Looked up again because the entry may have been erased or replaced while the lock was
    // released, leaving `wanted` invalid.
    auto it = m_results.find(job.trunk);
    if (it != m_results.end() && it->second.ticket == job.ticket) {
      spoken.ticket = job.ticket;
      it->second = std::move(spoken);
    }
  }
}

SpeechService::Result SpeechService::Speak(const std::string& gbkText) {
  Result r;
  // Failure is the starting state, so each early return reports it unless kReady was set.
  r.state = State::kFailed;
  const SpeechSettings s = ReadSpeechSettings();
  const std::string text = xvc::GbkToUtf8(gbkText);
  if (text.empty()) {
    r.error = "没有要合成的文本";
    return r;
  }
  const std::string key = s.engine + "\n" + s.voice + "\n" + std::to_string(s.rate) + "\n" +
                          std::to_string(s.volume) + "\n" + text;
  std::error_code ignored;
  fs::create_directories(s.cacheDir, ignored);
  fs::permissions(s.cacheDir, fs::perms(xvc::kPrivateFolderMode), ignored);
  const std::string base = s.cacheDir + "/" + Hex(Fnv1a(key));
  const std::string wav = base + ".wav", keyFile = base + ".key";
  // The stored key is compared in full, so two texts with the same hash cannot play each other's
  // file.
  if (fs::exists(wav, ignored) && ReadAll(keyFile) == key) {
    fs::last_write_time(wav, fs::file_time_type::clock::now(), ignored);  // used now: kept longest
    r.state = State::kReady;
    r.path = wav;
    return r;
  }
  speech::SynthesizeFn synthesize = EngineNamed(s.engine, &r.error);
  if (!synthesize) return r;
  char error[512] = {};
  if (synthesize(text.c_str(), s.voice.c_str(), s.rate, s.volume, wav.c_str(), error, sizeof error) != 1) {
    r.error = error[0] ? error : "语音合成引擎 " + s.engine + " 合成失败";
    fs::remove(wav, ignored);
    return r;
  }
  // Written after the engine succeeds, since a matching key is what makes the WAV a cache hit.
  if (!WritePrivate(keyFile, key)) {
    r.error = "无法写入 " + keyFile;
    return r;
  }
  Evict(s.cacheDir, s.cacheLimitBytes, wav);
  r.state = State::kReady;
  r.path = wav;
  return r;
}

// Built on first use; its destructor joins the worker at process exit.
SpeechService& TheSpeech() {
  static SpeechService service;
  return service;
}

}  // namespace halyard
