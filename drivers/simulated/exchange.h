#pragma once
// The simulated exchange: the state of every channel of the simulated card, the rules by
// which it answers the card-driver contract, and the events a test peer makes happen on the
// lines (calls arriving, keys, hang-ups, extensions lifting their handsets). It owns no socket
// and no thread. Every public method takes the one lock, because the core polls from its
// scheduling thread while the control socket's thread and the test itself drive the lines.
//
// Channels are numbered in one absolute range: trunks from the first channel number (0 unless
// configured, as cards that reserve low numbers do), then the user channels (the extensions),
// then the fax channels. The driver calls carry absolute numbers; the test
// peer's calls name a trunk or an extension by its index within its group, and the command
// log shows the absolute numbers the driver received.
//
// Every time is a tick of the platform clock, so a test that installs a manual clock decides
// when a play ends or a recording reaches its maximum.
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace simexchange {

struct Groups {
  int32_t trunks = 0;
  int32_t users = 0;
  int32_t faxes = 0;
  int32_t first = 0;  // absolute number of the first trunk; the other groups follow on
};

class Exchange {
public:
  // The card's life. Open builds fresh channel tables and empties the command log; Close ends
  // every recording (writing its file) and drops the tables.
  void Open(const Groups& groups);
  void Close();
  bool IsOpen() const;
  Groups CurrentGroups() const;
  // Whether the host takes new calls (card::kCmdHostState): while it does not, a call offered
  // by the test peer or by AutoCalls is refused, as on a card whose trunks are all busy.
  // Serving from Open on, unless the card was opened without a flow (StopServing).
  bool Serving() const;
  void StopServing();
  // Link maintenance, once per pass of the host: recordings that reached their maximum end
  // and write their files, even when nobody asks about their trunk.
  void Maintain();

  // The driver's two channel entry points (GetChnInfo and ActChn). Every command is recorded,
  // accepted or not. The channel class is not checked: the system only ever passes 1, and a
  // command's log line notes any other class so that a test sees it.
  int32_t Info(int32_t channel, int32_t channelClass, int32_t code, char* buffer);
  bool Command(int32_t channel, int32_t channelClass, int32_t code, const void* data);

  // The test peer. Each returns false, changing nothing, when the card is closed, the index
  // is out of range or the line is not in a state where the event can happen.
  // Numbers are at most 19 characters (the size of the contract's number fields); keys and
  // dialled digits are DTMF symbols 0-9 * # A-D.
  bool IncomingCall(int32_t trunk, std::string_view caller, std::string_view called);
  bool PressKeys(int32_t trunk, std::string_view keys);      // during a connected call
  bool Speak(int32_t trunk, std::string_view alaw);          // the caller's audio, as it comes
  std::string Streamed(int32_t trunk);                       // what streamed audio it heard since last asked
  bool HangUp(int32_t trunk);                                // the far end hangs up
  bool AnswerOutgoing(int32_t trunk);                        // the dialled party answers
  bool FailOutgoing(int32_t trunk);                          // busy, no answer, bad number
  bool UserOffHook(int32_t user);
  bool UserDial(int32_t user, std::string_view digits);      // at most 49 digits per lift
  bool UserOnHook(int32_t user);
  // Load generation: every trunk that has stood idle for `delayMs` gets a call from `caller`
  // to `called`, and the caller presses `keys` as soon as the card answers. Run by Maintain on
  // the host's own thread, so a load test needs no second thread competing for the exchange.
  // An empty caller turns it off; keys may be empty. False for numbers over 19 characters or
  // keys that are not DTMF.
  bool AutoCalls(std::string_view caller, std::string_view called, std::string_view keys, uint32_t delayMs);

  // The recorded commands, oldest first, as "CODE ch=N [details]" lines with " refused"
  // appended when the command was not accepted; `channel` -1 means every channel.
  std::vector<std::string> CommandLog(int32_t channel) const;
  // One line describing a trunk or an extension; empty when there is none.
  std::string TrunkState(int32_t trunk);
  std::string UserState(int32_t user);
  // Every line back to idle and on-hook, recordings ended, the log emptied; the groups and the
  // host's state stay.
  void Reset();
  // Plays a driver of an older make: a command of this code is refused (and logged so) without
  // effect, until Reset or a call with `refuse` false.
  void RefuseCommand(int32_t code, bool refuse);
  // Hands every command, as the moment it arrives, to `observer` with its log line (null
  // turns it off; Reset keeps it). Called with the exchange's lock held, on the thread that
  // sent the command: the observer must not call back into the exchange. A flow-test runner
  // sees each prompt, hang-up and dial in the simulated millisecond it happened, instead of
  // reading the whole log after every pass.
  using Observer = void (*)(void* context, int32_t channel, int32_t code, const char* line);
  void Observe(Observer observer, void* context);

private:
  enum class Line { kIdle, kOffered, kTalking, kDialling, kAnswered };

  struct Trunk {
    Line line = Line::kIdle;
    std::string caller;
    std::string called;
    std::string keys;        // buffered key-presses, oldest first
    bool dialled = false;    // the last outgoing call has finished dialling
    int32_t outcome = 0;     // of the last outgoing call: 1 answered, 2 failed, 0 waiting
    bool playing = false;
    std::string playPath;
    uint32_t playStart = 0;
    uint32_t playMs = 0;
    int32_t playRefusal = 0;  // of the last play: the converters' status for a refused WAV prompt
    bool recording = false;
    bool recordFailed = false;  // the last recording's file could not be written
    std::string recordPath;
    uint32_t recordStart = 0;
    int32_t recordMaxMs = 0;  // 0 or less: until stopped
    int32_t user = -1;        // index of the extension whose voice path is connected
    int32_t bridge = -1;      // index of the trunk whose voice path is connected
    uint32_t idleSince = 0;   // automatic calls: when Maintain first saw the line idle
    bool idleSeen = false;
    bool autoCall = false;    // the offered call came from AutoCalls: its keys follow the answer
    // Streamed audio (A-law): what the caller said since the bridge last read it; what the
    // bridge queued, which the line plays at 8 bytes a millisecond of the clock; and what it
    // has played of it, for the test peer to hear.
    bool streaming = false;
    std::string kept;
    std::string queued;
    uint32_t drainedAt = 0;
    std::string streamed;
  };

  struct User {
    bool offHook = false;
    bool ringing = false;
    bool hungUp = false;  // went on-hook since it was last lifted or rung
    std::string digits;   // dialled since it was last lifted
    int32_t trunk = -1;   // index of the trunk connected to it
  };

  enum class Kind { kNone, kTrunk, kUser, kFax };
  struct Channel {
    Kind kind;
    int32_t index;
  };

  Channel Classify(int32_t channel) const;
  int32_t TrunkInfo(Trunk& trunk, int32_t code, char* buffer);
  int32_t UserInfo(const User& user, int32_t code, char* buffer) const;
  bool TrunkCommand(int32_t index, int32_t code, const void* data);
  bool UserCommand(int32_t index, int32_t code);
  bool CardCommand(int32_t code, const void* data);
  void Advance(Trunk& trunk);
  void Drain(Trunk& trunk);
  // A call arrives on an idle trunk; an automatic one brings the keys of AutoCalls.
  void Offer(Trunk& trunk, std::string_view caller, std::string_view called, bool automatic);
  void StopRecording(Trunk& trunk);
  void EndCall(Trunk& trunk);
  void Unlink(int32_t trunkIndex);
  void Unbridge(int32_t trunkIndex);
  void ResetTrunk(int32_t index);
  void EndAllRecordings();
  std::string Describe(int32_t code, const void* data) const;
  Trunk* FindTrunk(int32_t index);
  User* FindUser(int32_t index);

  mutable std::mutex m_lock;
  bool m_open = false;
  bool m_serving = true;
  Groups m_groups;
  std::vector<Trunk> m_trunks;
  std::vector<User> m_users;
  struct {
    bool on = false;
    std::string caller, called, keys;
    uint32_t delayMs = 0;
  } m_auto;
  // A command as received; its text is made only when the log is read, because the host's
  // scheduling thread sends commands by the thousand and a load test should measure the
  // host, not the simulator's bookkeeping.
  struct LogEntry {
    int32_t channel;
    int32_t channelClass;
    int32_t code;
    bool accepted;
    bool hasData;
    std::string data;  // the bytes of the command's data block that the code reads
    int32_t refusal = 0;  // a play's refused WAV prompt: the converters' status
  };
  // The newest entries; a long run drops the oldest beyond this many.
  static constexpr size_t kMaxLogEntries = 100000;
  std::string LogText(const LogEntry& entry) const;
  std::deque<LogEntry> m_log;
  std::set<int32_t> m_refused;
  Observer m_observer = nullptr;
  void* m_observerContext = nullptr;
};

}  // namespace simexchange
