/*
 * Simulates a telephone card in memory: a host sends commands and asks for information, a test
 * peer plays the callers and extensions, and both work on the same trunk and extension records
 * under one lock. No timer runs here. Elapsed time is worked out from the tick counter when a
 * record is next touched, which ends plays and recordings and moves queued audio on. Public
 * methods take the lock, and the private helpers expect it to be held. Open sizes the records, and
 * until then no channel or index is found. Each command is logged, accepted or not.
 */
#include "drivers/simulated/exchange.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <utility>

#include "core/card_driver.h"
#include "drivers/simulated/voice_files.h"
#include "platform/app_dir.h"
#include "platform/clock.h"

namespace simexchange {
namespace {

// The contract's number fields are 20 bytes with their NUL; the core's smallest information
// buffer is 20 bytes too.
constexpr size_t kNumberLength = 19;
// The core reads an extension's digits into a 50-byte buffer.
constexpr size_t kUserDigitsLength = 49;

uint32_t Now() { return xvc::SystemClock().TickMs(); }
// Unsigned subtraction gives the right span across one wrap: from 0xFFFFFFF0 to 0x10 is 0x20, or
// 32 ms. Comparing two tick values directly would fail there.
uint32_t Since(uint32_t start) { return Now() - start; }  // wraps like the tick counter

// True for one or more keys out of the sixteen; lower-case letters are refused. The NUL needs its
// own test because strchr also finds the terminator of the list.
bool IsDtmf(std::string_view keys) {
  if (keys.empty()) return false;
  for (char c : keys) {
    if (std::strchr("0123456789*#ABCD", c) == nullptr || c == '\0') return false;
  }
  return true;
}

// No size is passed, so the caller's buffer must hold the text and its NUL. The length limits on
// numbers and digits are what keep the texts within the buffers described above.
void WriteText(char* buffer, std::string_view text) {
  if (buffer == nullptr) return;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
}

// A field filled to its last byte has no NUL; strnlen then stops at the field's size and the whole
// field is taken.
std::string FieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// Paths that do not begin with '/' are taken against the application directory, as every
// relative path of the system is.
std::string ResolvePath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  return xvc::ApplicationDirectory() + path;
}

// A log line stays one line whatever bytes a path holds, so the control socket can carry it.
std::string Printable(const std::string& text) {
  std::string out;
  // The unsigned type matters: as a signed char, a UTF-8 byte such as 0xC3 would be negative, fall
  // below 0x20 and be escaped. A tab becomes the four characters \x09, which with the NUL fill the
  // five-byte buffer.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    } else {
      out += char(c);
    }
  }
  return out;
}

std::string IndexText(int32_t index) { return index < 0 ? "-" : std::to_string(index); }

}  // namespace

// ---- the card's life -------------------------------------------------------------------

void Exchange::Open(const Groups& groups) {
  // Starts every trunk and extension afresh and drops the log and automatic calls. Codes set by
  // RefuseCommand and the observer carry over from before.
  std::lock_guard lock(m_lock);
  m_groups = groups;
  m_trunks.assign(size_t(groups.trunks), Trunk{});
  m_users.assign(size_t(groups.users), User{});
  m_log.clear();
  m_auto = {};
  m_open = true;
  m_serving = true;  // a new card has not heard from its host yet
}

void Exchange::Close() {
  std::lock_guard lock(m_lock);
  // Must come before the trunks are cleared, since their records hold the paths and start times
  // from which the recordings get their final length. The log is kept and can still be read after
  // closing.
  EndAllRecordings();
  m_trunks.clear();
  m_users.clear();
  m_open = false;
}

bool Exchange::IsOpen() const {
  std::lock_guard lock(m_lock);
  return m_open;
}

bool Exchange::Serving() const {
  std::lock_guard lock(m_lock);
  return m_serving;
}

Groups Exchange::CurrentGroups() const {
  std::lock_guard lock(m_lock);
  return m_groups;
}

void Exchange::Maintain() {
  std::lock_guard lock(m_lock);
  for (Trunk& trunk : m_trunks) {
    Advance(trunk);
    // Plays and recordings move on in every pass, but the idle clock below is left alone while the
    // host is not serving. A trunk already seen idle therefore counts that time towards its delay.
    if (!m_auto.on || !m_serving) continue;
    if (trunk.line != Line::kIdle) {
      trunk.idleSeen = false;
    } else if (!trunk.idleSeen) {
      // The delay runs from the pass that first finds the trunk idle, not from the hang-up itself.
      // Even with a delay of 0 the call is offered one pass later.
      trunk.idleSeen = true;
      trunk.idleSince = Now();
    } else if (Since(trunk.idleSince) >= m_auto.delayMs) {
      trunk.idleSeen = false;
      Offer(trunk, m_auto.caller, m_auto.called, true);
    }
  }
}

// Everything is checked before anything is stored, so a refused request leaves the earlier
// settings in force. An empty caller turns automatic calls off.
bool Exchange::AutoCalls(std::string_view caller, std::string_view called, std::string_view keys,
                         uint32_t delayMs) {
  std::lock_guard lock(m_lock);
  if (caller.size() > kNumberLength || called.size() > kNumberLength) return false;
  if (!keys.empty() && !IsDtmf(keys)) return false;
  m_auto.on = !caller.empty();
  m_auto.caller = caller;
  m_auto.called = called;
  m_auto.keys = keys;
  m_auto.delayMs = delayMs;
  // Idle time already counted is forgotten, so each trunk waits the full new delay.
  for (Trunk& trunk : m_trunks) trunk.idleSeen = false;
  return true;
}

void Exchange::Reset() {
  // The card stays open with the same number of lines, and whether the host is serving is not
  // changed. Running recordings are finished first so that their files get their length.
  std::lock_guard lock(m_lock);
  EndAllRecordings();
  m_trunks.assign(m_trunks.size(), Trunk{});
  m_users.assign(m_users.size(), User{});
  m_log.clear();
  m_auto = {};
  m_refused.clear();
}

void Exchange::Observe(Observer observer, void* context) {
  // The observer is later called from Command with the lock held, so a slow one holds up every
  // other user of the exchange.
  std::lock_guard lock(m_lock);
  m_observer = observer;
  m_observerContext = context;
}

void Exchange::RefuseCommand(int32_t code, bool refuse) {
  // A refused code never reaches its handler, on a trunk, an extension or the whole card, and
  // changes no state there, but the attempt is still logged.
  std::lock_guard lock(m_lock);
  if (refuse) m_refused.insert(code);
  else m_refused.erase(code);
}

void Exchange::EndAllRecordings() {
  for (Trunk& trunk : m_trunks) {
    // A recording past its maximum must end at that maximum. Without this step StopRecording would
    // write the whole elapsed time instead.
    Advance(trunk);
    StopRecording(trunk);
  }
}

// ---- channels --------------------------------------------------------------------------

Exchange::Channel Exchange::Classify(int32_t channel) const {
  // Channels run on from the first number: trunks, then extensions, then faxes. With first 0, 4
  // trunks, 8 extensions and 1 fax, channel 5 is extension 1 (5 - 4), channel 12 is fax 0 (12 - 4
  // - 8) and channel 13 is nothing.
  if (!m_open || channel < m_groups.first) return {Kind::kNone, -1};
  int32_t index = channel - m_groups.first;
  if (index < m_groups.trunks) return {Kind::kTrunk, index};
  index -= m_groups.trunks;
  if (index < m_groups.users) return {Kind::kUser, index};
  index -= m_groups.users;
  if (index < m_groups.faxes) return {Kind::kFax, index};
  return {Kind::kNone, -1};
}

Exchange::Trunk* Exchange::FindTrunk(int32_t index) {
  // An index of -1, which marks a missing link, gives null; Unlink and Unbridge rely on that. The
  // pointer is good only under the lock, as Open, Close and Reset replace the records.
  if (!m_open || index < 0 || index >= int32_t(m_trunks.size())) return nullptr;
  return &m_trunks[size_t(index)];
}

Exchange::User* Exchange::FindUser(int32_t index) {
  if (!m_open || index < 0 || index >= int32_t(m_users.size())) return nullptr;
  return &m_users[size_t(index)];
}

// Time moves plays and recordings on: a play ends when its file's audio has run out, a
// recording when it reaches its maximum, which is the length its file then gets.
void Exchange::Advance(Trunk& trunk) {
  // A play of 0 ms ends the next time the trunk is advanced, so it counts as accepted but is never
  // seen playing by a query.
  if (trunk.playing && Since(trunk.playStart) >= trunk.playMs) trunk.playing = false;
  // A maximum of zero or less means no limit; such a recording runs until it is stopped or the
  // call ends.
  if (trunk.recording && trunk.recordMaxMs > 0 && Since(trunk.recordStart) >= uint32_t(trunk.recordMaxMs)) {
    trunk.recording = false;
    WriteSilence(trunk.recordPath, uint32_t(trunk.recordMaxMs));
  }
}

void Exchange::StopRecording(Trunk& trunk) {
  // Does nothing when no recording runs, so callers need not ask first. The file is rewritten as
  // silence as long as the recording lasted: one stopped after 3 seconds gets 3000 ms.
  if (!trunk.recording) return;
  trunk.recording = false;
  // Advance ran first: within the maximum.
  if (!WriteSilence(trunk.recordPath, Since(trunk.recordStart))) trunk.recordFailed = true;
}

// Whichever side hangs up, the line is gone: what was playing or recording on it stops.
// The voice paths through the switch stay until the core takes them down.
void Exchange::Drain(Trunk& trunk) {
  // Audio leaves the queue at 8 bytes per millisecond, the A-law rate of 8000 bytes a second. With
  // 400 bytes queued and 20 ms gone, 160 move to the played audio and 240 wait. One reading of the
  // clock serves both the sum and the new mark, so no time is lost between calls.
  const uint32_t now = Now();
  const size_t played = std::min(trunk.queued.size(), size_t(now - trunk.drainedAt) * 8);
  trunk.streamed.append(trunk.queued, 0, played);
  trunk.queued.erase(0, played);
  trunk.drainedAt = now;
}

void Exchange::EndCall(Trunk& trunk) {
  Advance(trunk);
  trunk.playing = false;
  // Draining comes before the queue is cleared, so audio that had time to play is still there for
  // Streamed after the call; only the unplayed rest is dropped. Keys, numbers, the dialled flag
  // and the outcome are left for the callers of this method to deal with.
  Drain(trunk);
  trunk.streaming = false;
  trunk.kept.clear();
  trunk.queued.clear();
  StopRecording(trunk);
  trunk.line = Line::kIdle;
}

void Exchange::Unlink(int32_t trunkIndex) {
  Trunk& trunk = m_trunks[size_t(trunkIndex)];
  // The extension's side is cleared only if it points back at this trunk, so a link it has since
  // made with another trunk survives. Calling this on an unlinked trunk is harmless.
  if (User* user = FindUser(trunk.user); user != nullptr && user->trunk == trunkIndex) user->trunk = -1;
  trunk.user = -1;
}

void Exchange::Unbridge(int32_t trunkIndex) {
  Trunk& trunk = m_trunks[size_t(trunkIndex)];
  if (Trunk* other = FindTrunk(trunk.bridge); other != nullptr && other->bridge == trunkIndex) other->bridge = -1;
  trunk.bridge = -1;
}

void Exchange::ResetTrunk(int32_t index) {
  Trunk& trunk = m_trunks[size_t(index)];
  // The links are undone before the record is replaced. Otherwise the extension or the other trunk
  // would go on pointing at this one, and the recording would lose its path before it was
  // finished.
  EndCall(trunk);
  Unlink(index);
  Unbridge(index);
  trunk = Trunk{};
}

// ---- information -----------------------------------------------------------------------

int32_t Exchange::Info(int32_t channel, int32_t channelClass, int32_t code, char* buffer) {
  std::lock_guard lock(m_lock);
  const Channel ch = Classify(channel);
  if (ch.kind == Kind::kNone) return 0;
  // The type is the one question every kind of channel answers; a fax answers nothing else. A
  // return of 0 can mean "no", zero or an unknown question.
  if (code == card::kInfoChannelType) {
    WriteText(buffer, ch.kind == Kind::kTrunk ? "trunk" : ch.kind == Kind::kUser ? "user" : "fax");
    return 1;
  }
  if (ch.kind == Kind::kTrunk) return TrunkInfo(m_trunks[size_t(ch.index)], code, buffer);
  if (ch.kind == Kind::kUser) return UserInfo(m_users[size_t(ch.index)], code, buffer);
  return 0;
}

int32_t Exchange::TrunkInfo(Trunk& trunk, int32_t code, char* buffer) {
  Advance(trunk);
  switch (code) {
    case card::kInfoKey:
      // Only looks at the oldest key. It stays in front until a take-key command removes it, so
      // asking twice gives the same key.
      WriteText(buffer, trunk.keys.substr(0, 1));
      return trunk.keys.empty() ? 0 : 1;
    case card::kInfoNewCall:
      // The card answers an offered call itself and reports it once; from then on the call
      // is in progress.
      if (buffer != nullptr) buffer[0] = '\0';
      if (trunk.line != Line::kOffered) return 0;
      trunk.line = Line::kTalking;
      // Offer empties the keys, so an automatic caller's keys go in once the call is talking, as
      // PressKeys requires of a test peer. They come from the settings in force now, not from
      // those at the time of the offer.
      if (trunk.autoCall) trunk.keys = m_auto.keys;
      trunk.autoCall = false;
      return 1;
    case card::kInfoPlayIdle: return trunk.playing ? 0 : 1;
    case card::kInfoAudioQueued:
      Drain(trunk);
      // Bytes become whole milliseconds, rounded down: 160 bytes give 20, and fewer than 8 give 0
      // although the queue is not quite empty.
      return int32_t(trunk.queued.size() / 8);
    case card::kInfoRecording: return trunk.recording ? 1 : 0;
    case card::kInfoRecordFailed: return trunk.recordFailed ? 1 : 0;
    case card::kInfoInCall: return trunk.line == Line::kIdle ? 0 : 1;
    case card::kInfoCalled: WriteText(buffer, trunk.called); return 1;
    case card::kInfoCaller: WriteText(buffer, trunk.caller); return 1;
    case card::kInfoDialled: return trunk.dialled ? 1 : 0;
    // 0 while there is no result, 1 once answered, 2 when the call failed.
    case card::kInfoCallOutcome: return trunk.outcome;
    default: return 0;
  }
}

int32_t Exchange::UserInfo(const User& user, int32_t code, char* buffer) const {
  switch (code) {
    case card::kInfoOffHook: return user.offHook ? 1 : 0;
    case card::kInfoAgentHungUp: return user.hungUp ? 1 : 0;
    case card::kInfoDigitCount: return int32_t(user.digits.size());
    // The digits are returned whole and not used up; they stay until the handset is next lifted.
    case card::kInfoDigits: WriteText(buffer, user.digits); return 1;
    default: return 0;
  }
}

// ---- commands --------------------------------------------------------------------------

bool Exchange::Command(int32_t channel, int32_t channelClass, int32_t code, const void* data) {
  std::lock_guard lock(m_lock);
  const Channel ch = Classify(channel);
  bool accepted = false;
  const bool refused = m_refused.count(code) != 0;
  if (ch.kind == Kind::kTrunk && !refused) accepted = TrunkCommand(ch.index, code, data);
  if (ch.kind == Kind::kUser && !refused) accepted = UserCommand(ch.index, code);
  if (channel == card::kWholeCard && m_open && !refused) accepted = CardCommand(code, data);

  // The entry is made after the command has run because it records the result, and for a play also
  // the reason the prompt was refused, which the trunk has only by then.
  LogEntry entry{channel, channelClass, code, accepted, data != nullptr, {}};
  if (accepted && ch.kind == Kind::kTrunk && code == card::kCmdPlay) entry.refusal = m_trunks[size_t(ch.index)].playRefusal;
  if (data != nullptr) {
    // The data is copied so that the log can be written out later without the caller's memory. The
    // size depends on the code, and the NUL of a path is included because Describe reads it as a C
    // string. Codes without a size here keep only the fact that data came.
    size_t bytes = 0;
    switch (code) {
      case card::kCmdPlay: bytes = std::strlen(static_cast<const char*>(data)) + 1; break;
      case card::kCmdRecord: bytes = sizeof(card::RecordBlock); break;
      case card::kCmdDial: bytes = sizeof(card::DialBlock); break;
      case card::kCmdConnectUser:
      case card::kCmdDisconnectUser:
      case card::kCmdBridge: bytes = sizeof(card::ChannelPair); break;
      case card::kCmdHostState: bytes = sizeof(int32_t); break;
      default: break;
    }
    entry.data.assign(static_cast<const char*>(data), bytes);
  }
  // Reports refused commands too, and comes before the entry is moved into the log and left
  // without its contents.
  if (m_observer) m_observer(m_observerContext, channel, code, LogText(entry).c_str());
  if (m_log.size() >= kMaxLogEntries) m_log.pop_front();
  m_log.push_back(std::move(entry));
  return accepted;
}

std::string Exchange::LogText(const LogEntry& entry) const {
  std::string text = std::to_string(entry.code) + " ch=" + std::to_string(entry.channel);
  if (entry.channelClass != card::kChannelClass) text += " class=" + std::to_string(entry.channelClass);
  text += Describe(entry.code, entry.hasData ? entry.data.data() : nullptr);
  if (entry.refusal != 0) text += RefusalText(entry.refusal);
  if (!entry.accepted) text += " refused";
  // Escaping covers the finished line, so paths and numbers from the host are both included.
  // Refused code 7 on channel 2, of the usual class and without data, would read "7 ch=2 refused".
  return Printable(text);
}

// What travelled with a command, as the log shows it. Data that a code ignores is not read.
std::string Exchange::Describe(int32_t code, const void* data) const {
  if (data == nullptr) return "";
  switch (code) {
    case card::kCmdPlay: return " data=" + std::string(static_cast<const char*>(data));
    case card::kCmdRecord: {
      card::RecordBlock block;
      // The bytes come from a string's storage, which need not be aligned for the block, so they
      // are copied into a real one before its fields are read.
      std::memcpy(&block, data, sizeof block);
      return " data=" + FieldText(block.path, sizeof block.path) + " max=" + std::to_string(block.maxMs);
    }
    case card::kCmdDial: {
      card::DialBlock block;
      std::memcpy(&block, data, sizeof block);
      return " caller=" + FieldText(block.caller, sizeof block.caller) +
             " number=" + FieldText(block.number, sizeof block.number);
    }
    case card::kCmdConnectUser:
    case card::kCmdDisconnectUser:
    case card::kCmdBridge: {
      card::ChannelPair pair;
      std::memcpy(&pair, data, sizeof pair);
      return " pair=" + std::to_string(pair.first) + "," + std::to_string(pair.second);
    }
    case card::kCmdHostState: {
      int32_t state;
      std::memcpy(&state, data, sizeof state);
      return " state=" + std::to_string(state);
    }
    default: return "";
  }
}

bool Exchange::TrunkCommand(int32_t index, int32_t code, const void* data) {
  Trunk& trunk = m_trunks[size_t(index)];
  // Brings the trunk up to the present first, so every command below sees plays and recordings
  // that have run out as ended.
  Advance(trunk);
  switch (code) {
    case card::kCmdReset: ResetTrunk(index); return true;
    case card::kCmdFlushKeys: trunk.keys.clear(); return true;
    case card::kCmdTakeKey:
      if (!trunk.keys.empty()) trunk.keys.erase(0, 1);
      return true;
    case card::kCmdPlay: {
      if (data == nullptr) return false;
      trunk.playPath = ResolvePath(static_cast<const char*>(data));
      // A missing file plays for no time at all, and so does a refused WAV prompt.
      const PromptFacts prompt = ReadPrompt(trunk.playPath);
      trunk.playRefusal = prompt.refusal;
      trunk.playMs = prompt.ms;
      trunk.playStart = Now();
      trunk.playing = true;
      return true;
    }
    case card::kCmdStopPlay: trunk.playing = false; return true;
    case card::kCmdAudioStream:
      if (data == nullptr) return false;
      // What has played so far is saved for Streamed before the buffers go. Turning the stream on
      // or off both leave nothing waiting in either direction.
      Drain(trunk);
      trunk.streaming = *static_cast<const int32_t*>(data) != 0;
      trunk.kept.clear();
      trunk.queued.clear();
      return true;
    case card::kCmdAudioRead: {
      // The block is an answer as well as a request: the bytes and their count are written back
      // through it, hence the cast. At most the capacity is taken, oldest first, and a length of 0
      // means nothing was waiting.
      auto* block = static_cast<card::AudioBlock*>(const_cast<void*>(data));
      if (block == nullptr || block->capacity < 0 || (block->capacity > 0 && block->data == nullptr)) return false;
      const size_t n = std::min(size_t(block->capacity), trunk.kept.size());
      std::memcpy(block->data, trunk.kept.data(), n);
      trunk.kept.erase(0, n);
      block->length = int32_t(n);
      return true;
    }
    case card::kCmdAudioWrite: {
      const auto* block = static_cast<const card::AudioBlock*>(data);
      if (block == nullptr || block->length < 0 || (block->length > 0 && block->data == nullptr)) return false;
      // Draining first frees the room of bytes already played, so the limit applies to what is
      // really still waiting. A block that does not fit is refused whole, never cut.
      Drain(trunk);
      if (!trunk.streaming || trunk.queued.size() + size_t(block->length) > card::kAudioQueueBytes) return false;
      if (trunk.queued.empty()) trunk.drainedAt = Now();
      trunk.queued.append(reinterpret_cast<const char*>(block->data), size_t(block->length));
      return true;
    }
    case card::kCmdAudioFlush:
      Drain(trunk);
      trunk.queued.clear();
      return true;
    case card::kCmdRecord: {
      if (data == nullptr) return false;
      card::RecordBlock block;
      std::memcpy(&block, data, sizeof block);
      const std::string path = FieldText(block.path, sizeof block.path);
      if (path.empty()) return false;
      // The earlier recording is finished before the new file is made; with the same path, the
      // other order would overwrite the new file. It has therefore ended even when the new path is
      // then refused.
      StopRecording(trunk);
      // The file is made at once, so a path that cannot be written is refused now rather
      // than lost when the recording ends.
      trunk.recordFailed = !WriteSilence(ResolvePath(path), 0);
      if (trunk.recordFailed) return false;
      trunk.recordPath = ResolvePath(path);
      trunk.recordMaxMs = block.maxMs;
      trunk.recordStart = Now();
      trunk.recording = true;
      return true;
    }
    case card::kCmdStopRecord: StopRecording(trunk); return true;
    case card::kCmdHangUp:
      EndCall(trunk);
      trunk.dialled = false;
      trunk.outcome = 0;
      return true;
    case card::kCmdConnectUser:
    case card::kCmdDisconnectUser: {
      if (data == nullptr) return false;
      card::ChannelPair pair;
      std::memcpy(&pair, data, sizeof pair);
      const Channel first = Classify(pair.first);
      const Channel second = Classify(pair.second);
      if (first.kind != Kind::kTrunk || second.kind != Kind::kUser) return false;
      Trunk& t = m_trunks[size_t(first.index)];
      User& u = m_users[size_t(second.index)];
      if (code == card::kCmdDisconnectUser) {
        // Only this exact pair is taken apart. If the trunk is linked elsewhere or not at all,
        // nothing changes and the command still succeeds.
        if (t.user == second.index) Unlink(first.index);
        return true;
      }
      // Both sides give up earlier partners, so a link is always one to one. With trunk 0 on
      // extension 1 and trunk 2 on extension 3, connecting trunk 0 to extension 3 leaves extension
      // 1 and trunk 2 free.
      Unlink(first.index);
      if (u.trunk >= 0) Unlink(u.trunk);
      t.user = second.index;
      u.trunk = first.index;
      return true;
    }
    case card::kCmdDial: {
      if (data == nullptr || trunk.line != Line::kIdle) return false;
      card::DialBlock block;
      std::memcpy(&block, data, sizeof block);
      const std::string number = FieldText(block.number, sizeof block.number);
      if (number.empty()) return false;
      // The exchange takes the whole number at once: dialling has finished as soon as the
      // call is started, and the call waits for the test to answer or fail it.
      trunk.line = Line::kDialling;
      trunk.caller = FieldText(block.caller, sizeof block.caller).substr(0, kNumberLength);
      trunk.called = number.substr(0, kNumberLength);
      trunk.keys.clear();
      trunk.dialled = true;
      trunk.outcome = 0;
      return true;
    }
    case card::kCmdBridge: {
      if (data == nullptr) return false;
      card::ChannelPair pair;
      std::memcpy(&pair, data, sizeof pair);
      const Channel first = Classify(pair.first);
      const Channel second = Classify(pair.second);
      // A trunk cannot be bridged to itself, and both channels are checked before any existing
      // bridge is touched.
      if (first.kind != Kind::kTrunk || second.kind != Kind::kTrunk || first.index == second.index) {
        return false;
      }
      // With trunks 0 and 1 bridged and 2 and 3 bridged, bridging 0 to 2 leaves 1 and 3 without a
      // partner.
      Unbridge(first.index);
      Unbridge(second.index);
      m_trunks[size_t(first.index)].bridge = second.index;
      m_trunks[size_t(second.index)].bridge = first.index;
      return true;
    }
    case card::kCmdUnbridge: Unbridge(index); return true;
    default: return false;
  }
}

// An offered call that the host has not seen yet stays: the host's next pass reports it, so
// the state change leaves nothing behind that the host would miss.
void Exchange::StopServing() {
  std::lock_guard lock(m_lock);
  m_serving = false;
}

bool Exchange::CardCommand(int32_t code, const void* data) {
  if (code != card::kCmdHostState || data == nullptr) return false;
  int32_t state;
  std::memcpy(&state, data, sizeof state);
  // An unknown state is refused and leaves the present one in force. Of the three known states
  // only serving lets new calls in; calls already up are not touched.
  if (state != card::kHostServing && state != card::kHostNoFlow && state != card::kHostDraining) return false;
  m_serving = state == card::kHostServing;
  return true;
}

bool Exchange::UserCommand(int32_t index, int32_t code) {
  User& user = m_users[size_t(index)];
  switch (code) {
    case card::kCmdRing:
      user.ringing = !user.offHook;  // a lifted handset does not ring
      user.hungUp = false;           // a new call to the extension begins
      return true;
    case card::kCmdRelease: user.ringing = false; return true;
    // Tones of the extension's own outside call: dial tone on lifting, off at the first digit
    // or on hanging up, and the end of the call. The simulation has no audio to change.
    case card::kCmdUserCallEnded:
    case card::kCmdOffHookFirst:
    case card::kCmdOffHookSecond:
    case card::kCmdFirstDigit: return true;
    default: return false;
  }
}

// ---- the test peer ---------------------------------------------------------------------

bool Exchange::IncomingCall(int32_t index, std::string_view caller, std::string_view called) {
  std::lock_guard lock(m_lock);
  Trunk* trunk = FindTrunk(index);
  // Only an idle trunk can ring. True means the call is waiting, not that the host has seen it;
  // that happens when the host next asks for a new call.
  if (trunk == nullptr || trunk->line != Line::kIdle || !m_serving) return false;
  if (caller.size() > kNumberLength || called.size() > kNumberLength) return false;
  Offer(*trunk, caller, called, false);
  return true;
}

void Exchange::Offer(Trunk& trunk, std::string_view caller, std::string_view called, bool automatic) {
  trunk.line = Line::kOffered;
  trunk.autoCall = automatic;
  trunk.caller = caller;
  trunk.called = called;
  // Ending a call leaves its keys, dialled flag and outcome in place, so they are cleared here to
  // keep them out of the new call.
  trunk.keys.clear();
  trunk.dialled = false;
  trunk.outcome = 0;
}

bool Exchange::PressKeys(int32_t index, std::string_view keys) {
  std::lock_guard lock(m_lock);
  Trunk* trunk = FindTrunk(index);
  if (trunk == nullptr || !IsDtmf(keys)) return false;
  // Keys are refused while a call is only offered or still dialling, because nobody has answered
  // yet.
  if (trunk->line != Line::kTalking && trunk->line != Line::kAnswered) return false;
  trunk->keys += keys;
  return true;
}

bool Exchange::Speak(int32_t index, std::string_view alaw) {
  std::lock_guard lock(m_lock);
  Trunk* trunk = FindTrunk(index);
  if (trunk == nullptr || (trunk->line != Line::kTalking && trunk->line != Line::kAnswered)) return false;
  if (!trunk->streaming) return true;  // heard by nobody, as on a line
  trunk->kept.append(alaw);
  // When the host reads too slowly the oldest audio is dropped. If the limit were 1000 bytes, 900
  // kept and 300 new would lose the first 200.
  if (trunk->kept.size() > card::kAudioKeptBytes) trunk->kept.erase(0, trunk->kept.size() - card::kAudioKeptBytes);
  return true;
}

std::string Exchange::Streamed(int32_t index) {
  std::lock_guard lock(m_lock);
  Trunk* trunk = FindTrunk(index);
  if (trunk == nullptr) return "";
  Drain(*trunk);
  // Handing the audio over empties the store, so each byte is returned once. It can still be
  // fetched after the call has ended.
  return std::exchange(trunk->streamed, {});
}

bool Exchange::HangUp(int32_t index) {
  std::lock_guard lock(m_lock);
  Trunk* trunk = FindTrunk(index);
  if (trunk == nullptr) return false;
  // A call still dialling has no far end to hang up; FailOutgoing ends that one. The outcome of an
  // answered call stays readable after this.
  if (trunk->line != Line::kOffered && trunk->line != Line::kTalking && trunk->line != Line::kAnswered) {
    return false;
  }
  EndCall(*trunk);
  return true;
}

bool Exchange::AnswerOutgoing(int32_t index) {
  std::lock_guard lock(m_lock);
  Trunk* trunk = FindTrunk(index);
  if (trunk == nullptr || trunk->line != Line::kDialling) return false;
  trunk->line = Line::kAnswered;
  trunk->outcome = 1;
  return true;
}

bool Exchange::FailOutgoing(int32_t index) {
  std::lock_guard lock(m_lock);
  Trunk* trunk = FindTrunk(index);
  if (trunk == nullptr || trunk->line != Line::kDialling) return false;
  EndCall(*trunk);
  trunk->outcome = 2;  // kept until the core hangs up or the next call
  return true;
}

bool Exchange::UserOffHook(int32_t index) {
  std::lock_guard lock(m_lock);
  User* user = FindUser(index);
  if (user == nullptr || user->offHook) return false;
  user->offHook = true;
  user->ringing = false;  // lifting a ringing handset answers it
  user->hungUp = false;
  user->digits.clear();
  return true;
}

bool Exchange::UserDial(int32_t index, std::string_view digits) {
  std::lock_guard lock(m_lock);
  User* user = FindUser(index);
  if (user == nullptr || !user->offHook || !IsDtmf(digits)) return false;
  // Digits are taken all or not at all: with 48 stored, one more fits and two are refused.
  if (user->digits.size() + digits.size() > kUserDigitsLength) return false;
  user->digits += digits;
  return true;
}

bool Exchange::UserOnHook(int32_t index) {
  std::lock_guard lock(m_lock);
  User* user = FindUser(index);
  if (user == nullptr || !user->offHook) return false;
  user->offHook = false;
  user->ringing = false;
  // Stays set until the extension is rung again or its handset lifted, so the host can find the
  // hang-up at a later poll.
  user->hungUp = true;
  return true;
}

std::vector<std::string> Exchange::CommandLog(int32_t channel) const {
  std::lock_guard lock(m_lock);
  std::vector<std::string> lines;
  for (const LogEntry& entry : m_log) {
    // A negative channel selects every entry. Lines come oldest first and, since the log is
    // limited, may not reach back to the start.
    if (channel < 0 || entry.channel == channel) lines.push_back(LogText(entry));
  }
  return lines;
}

std::string Exchange::TrunkState(int32_t index) {
  std::lock_guard lock(m_lock);
  Trunk* trunk = FindTrunk(index);
  if (trunk == nullptr) return "";
  // Asking for the state can itself end a play or a recording that is due, and write the
  // recording's file.
  Advance(*trunk);
  // Indexed by the numeric value of the line state, so the names must keep the order of that
  // enumeration.
  static constexpr const char* kLineNames[] = {"idle", "offered", "talking", "dialling", "answered"};
  return std::string(kLineNames[int(trunk->line)]) + " caller=" + trunk->caller +
         " called=" + trunk->called + " keys=" + trunk->keys +
         " dialled=" + (trunk->dialled ? "1" : "0") + " outcome=" + std::to_string(trunk->outcome) +
         " play=" + (trunk->playing ? Printable(trunk->playPath) : "-") +
         " record=" + (trunk->recording ? Printable(trunk->recordPath) : "-") +
         " user=" + IndexText(trunk->user) + " bridge=" + IndexText(trunk->bridge);
}

std::string Exchange::UserState(int32_t index) {
  std::lock_guard lock(m_lock);
  User* user = FindUser(index);
  // Empty text means there is no such extension; a real one always gives a full line.
  if (user == nullptr) return "";
  return std::string(user->offHook ? "off-hook" : "on-hook") + " ringing=" + (user->ringing ? "1" : "0") +
         " hungup=" + (user->hungUp ? "1" : "0") + " digits=" + user->digits +
         " trunk=" + IndexText(user->trunk);
}

}  // namespace simexchange
