#pragma once
// The driver's channel table: what the host's scheduling thread reads through GetChnInfo and
// what the SIP and media threads change. Each line has its own small lock, held only while
// fields are copied in or out: never across a SIP-stack call, a socket call or a file access,
// so the scheduling thread never waits for I/O.
//
// The call stages of a trunk, and who moves them:
//   idle -> offered (SIP: INVITE taken) -> answered (SIP: 200 sent) -> ended (SIP: BYE, or the
//   host's hang-up) -> idle (scheduling thread: information 503 read as 0, so the host has seen
//   the end before a new caller can land in the old call's flow);
//   offered -> idle when the caller cancels before the answer (the host never saw it);
//   idle -> dialling (scheduling thread: 1012) -> out-up / out-failed (SIP) -> out-ended (SIP:
//   the far end hung up) -> idle (1007/1001 only: the core always hangs up what it dialled, and
//   until then the trunk is still its call-out's, not free for a caller).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace trellis {

enum class Stage : uint8_t { kIdle, kOffered, kAnswered, kEnded, kDialling, kOutUp, kOutFailed, kOutEnded };

// Outcomes of an outgoing call, as information 513 reports them.
inline constexpr int32_t kOutcomeWaiting = 0;
inline constexpr int32_t kOutcomeAnswered = 1;
inline constexpr int32_t kOutcomeFailed = 2;

inline constexpr size_t kMaxBufferedKeys = 64;

// The clock of registration expiries, read by the SIP thread and the scheduling thread alike.
inline int64_t SteadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

struct Line {
  mutable std::mutex lock;
  bool extension = false;
  Stage stage = Stage::kIdle;
  uint32_t generation = 0;  // a new value for every call, so a late event of an old call is ignored
  std::string called;
  std::string caller;
  std::deque<char> keys;
  bool sessionOpen = false;  // the SIP thread still holds a session of this line
  bool dialled = false;     // 512: the INVITE went out
  int32_t outcome = kOutcomeWaiting;
  // Extensions: registration and the phone's own call.
  std::string contact;      // where the phone is rung, a SIP URI
  std::string registeredFrom;  // host:port its REGISTER came from; its own calls come from there
  int64_t registeredUntilMs = 0;  // on the SteadyMs clock; past: not registered
  bool Registered(int64_t nowMs) const { return registeredUntilMs > nowMs; }
  bool offHook = false;     // 509: its call is up
  bool hungUp = false;      // 511: it hung up (or refused) after being rung or connected
  bool ringing = false;
  std::string dialledDigits;  // 516/517: the number a phone called through the platform
};

class LineTable {
public:
  void Reset(int trunks, int extensions);
  int trunks() const { return m_trunks; }
  int extensions() const { return m_extensions; }
  int size() const { return int(m_lines.size()); }
  bool Valid(int channel) const { return channel >= 0 && channel < size(); }
  bool IsExtension(int channel) const { return channel >= m_trunks && channel < size(); }
  Line& at(int channel) { return *m_lines[size_t(channel)]; }

  // The lowest idle trunk, moved to `offered` with the call's numbers; -1 when every trunk is
  // busy. `generation` receives the call's generation. Each line is tested and taken under its
  // own lock, so a dial of the scheduling thread never takes the same line.
  int TakeIdleTrunk(const std::string& called, const std::string& caller, uint32_t* generation);
  // A generation for a call that the driver starts itself (an outgoing call, a ringing phone).
  // Lock-free: callers may hold a line's lock.
  uint32_t NextGeneration() { return m_nextGeneration++; }
  // Appends a key to a line in a call; a full buffer drops the oldest key.
  void PushKey(int channel, char key);

private:
  std::vector<std::unique_ptr<Line>> m_lines;
  int m_trunks = 0;
  int m_extensions = 0;
  std::atomic<uint32_t> m_nextGeneration{1};
};

}  // namespace trellis
