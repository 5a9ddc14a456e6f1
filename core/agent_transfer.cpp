// The agent transfer (`turnagint`): the caller hears a waiting voice while the agent queue,
// reached through the agent server, picks an agent; the agent's extension is rung, connected
// to the caller when it picks up, and the conversation is recorded until it ends.
//
// The queue's answers never reach this function directly: the agent event handler (on the
// agent server's threads) writes each answer into the trunk's agent link and reserves or
// releases user channels. Each step, on the scheduling thread, reads the link under the core
// lock and acts on its state, holding the lock while it sends the driver commands of that
// state, so that an answer arriving meanwhile waits for the step's decision. Completing runs
// the operation reset, which takes the core lock itself; a step therefore decides under the
// lock and completes after releasing it.
#include "core/agent_transfer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

#include "agentserver/rookery.h"
#include "core/voice_step.h"
#include "debugwindow/lantern.h"
#include "platform/app_dir.h"
#include "platform/clock.h"
#include "platform/encoding.h"
#include "platform/private_files.h"

namespace halyard {
namespace {

// Script arguments, numbered from 1.
enum Argument {
  kArgVoice = 1,
  kArgText3 = 2,
  kArgText4 = 3,
  kArgText5 = 4,
  kArgWaitSeconds = 5,
  kArgCommand = 6,
  kArgData = 7,
  kArgAgentText = 8,
  kArgRequestTime = 9,
  kArgConnectTime = 10,
  kArgEndTime = 11,
};

enum Result { kNoAgent = 0, kEnded = 1, kAbandoned = 2 };

// Link states: the queue's answers, as the event handler stores them, and the two that this
// function writes while it follows an extension.
enum LinkState {
  kAssigned = 5,         // an agent's extension is assigned
  kGoAhead = 7,          // ring it and wait for the pick-up
  kTransferAbandoned = 9,
  kEndCall = 12,
  kAgentLost = 13,       // also the whole queue lost
  kMoved = 20,           // another agent takes the call
  kMovedAfresh = 21,     // another agent takes the call, and the wait starts again
  kAgentCommand = 22,
  kRinging = -100,       // the assigned extension rings; waiting for the go-ahead
  kAwaitingPickUp = -120,
};

constexpr int kDefaultWaitSeconds = 50;
// A conversation is recorded for at most 100 minutes.
constexpr int32_t kRecordingMs = 6000000;
constexpr const char* kRecordingFolder = "AgintVox";
constexpr const char* kAgentCommandFormat = "由座席返回命令:%d,数据:%s";

// The call's numbers are read into buffers of 30 bytes; the request carries at most 19
// characters of each.
constexpr size_t kNumberBuffer = 30;

std::tm LocalNow() {
  const std::time_t now = xvc::SystemClock().Now();
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm;
}

std::string StampText() {
  const std::tm tm = LocalNow();
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// The connection time is written without leading zeros.
std::string ConnectText() {
  const std::tm tm = LocalNow();
  char text[64];
  std::snprintf(text, sizeof text, "%d-%d-%d %d:%d:%d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

void CopyField(char* field, size_t size, const std::string& text) {
  const size_t length = std::min(text.size(), size - 1);
  std::memcpy(field, text.data(), length);
  field[length] = '\0';
}

// A fixed text field that may fill its width without a NUL.
std::string FieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// What a step decided under the lock and carries out after releasing it.
struct Ending {
  int result;
  bool hangUp = false;  // the queue ended the call: the caller is hung up as well
};

class Transfer {
public:
  explicit Transfer(const VoiceStep& s) : m_s(s), m_core(s.core()), m_op(s.op()) {}

  void Step() {
    if (!m_op.active)
      Start();
    else if (!Link().agentConnected)  // written only on this thread: read without the lock
      Waiting();
    else
      Connected();
  }

private:
  // ---- first step ----

  void Start() {
    char called[64] = {}, caller[64] = {};
    m_s.Info(card::kInfoCalled, called);
    m_s.Info(card::kInfoCaller, caller);
    called[kNumberBuffer - 1] = caller[kNumberBuffer - 1] = '\0';
    {
      std::lock_guard guard(m_core.lock);  // the event handler reads it
      Link().agentConnected = false;
    }
    m_op.active = true;
    m_s.record().transferEndToReport = true;  // the queue hears when this transfer ends
    PlayVoice();
    // The agent server cuts each text to its field of the request.
    const std::string text3 = m_s.TextArg(kArgText3), text4 = m_s.TextArg(kArgText4),
                      text5 = m_s.TextArg(kArgText5);
    if (CTINeedUser(m_s.trunk(), called, caller, text3.c_str(), text4.c_str(), text5.c_str())) {
      CopyField(m_op.requestTime, sizeof m_op.requestTime, StampText());
      Put(kArgRequestTime, m_op.requestTime);
    }
    m_op.transferStart = NowMs();
  }

  // ---- waiting for an agent ----

  void Waiting() {
    const int64_t limit = SecondsToMs(m_s.IntArg(kArgWaitSeconds, kDefaultWaitSeconds));
    if (ElapsedMs(m_op.transferStart) > limit) {
      if (m_s.Info(card::kInfoPlayIdle) == 0) StopVoice();
      m_s.Complete(kNoAgent);
      return;
    }
    if (m_s.Info(card::kInfoPlayIdle) != 0) PlayVoice();  // a short voice repeats
    std::optional<Ending> ending;
    {
      std::lock_guard guard(m_core.lock);
      TrunkAgentLink& link = Link();
      if (link.user) ending = WhileWaiting(link, *link.user);
    }
    if (ending) Finish(*ending);
  }

  std::optional<Ending> WhileWaiting(TrunkAgentLink& link, UserChannel& u) {
    switch (link.state) {
      case kAssigned:
        Adopt(u);
        Ring(u);
        CTIWillTurnUser(m_s.trunk(), 1);
        TakeAgentText(u);
        link.state = kRinging;
        return std::nullopt;
      case kGoAhead:
        // A go-ahead that overtook the assignment (both arrived within one pass) still names
        // the linked extension; ringing "the agent user" would otherwise address no extension.
        if (m_op.agentUser != u.index) {
          Adopt(u);
          TakeAgentText(u);
        }
        Ring(u);
        link.state = kAwaitingPickUp;
        return std::nullopt;
      case kAwaitingPickUp:
        if (AgentInfo(card::kInfoOffHook) != 0) ConnectAgent();
        return std::nullopt;
      case kTransferAbandoned:
      case kAgentLost:
        StopVoice();
        if (UserChannel* agent = AgentUser()) m_core.Act(m_core.UserAbs(*agent), card::kCmdRelease);
        m_core.FreeUserAppend(m_core.UserAbs(u));
        return Ending{kAbandoned};
      case kEndCall:
        m_core.FreeUserAppend(m_core.UserAbs(u));
        return Ending{kEnded, true};
      case kMoved:
      case kMovedAfresh:
        m_op.transferStart = NowMs();
        MoveTo(link, u);
        return std::nullopt;
      default:
        return std::nullopt;
    }
  }

  // The extension picked up: the caller is connected to it and the conversation recorded.
  void ConnectAgent() {
    StopVoice();
    const int extension = m_core.UserAbs(*AgentUser());
    m_core.Act(extension, card::kCmdRelease);
    card::ChannelPair pair{m_s.channel(), extension};
    m_s.Act(card::kCmdConnectUser, &pair);
    Link().agentConnected = true;  // under the core lock, as every step's decision
    CTIToUserOK(m_s.trunk());
    StartRecording();
    CopyField(m_op.connectTime, sizeof m_op.connectTime, ConnectText());
    Put(kArgConnectTime, m_op.connectTime);
  }

  // ---- connected to an agent ----

  void Connected() {
    if (AgentInfo(card::kInfoAgentHungUp) != 0) {
      CTIDownUser(m_s.trunk());
      SetEndTime();
      m_s.Complete(kEnded);
      return;
    }
    std::optional<Ending> ending;
    {
      std::lock_guard guard(m_core.lock);
      TrunkAgentLink& link = Link();
      if (link.user) ending = WhileConnected(link, *link.user);
    }
    // Shown only now: the window may keep us waiting, and the agent server's threads need
    // the core lock for every event meanwhile.
    if (!m_announce.empty()) AddCTIData(m_announce.c_str());
    if (ending) Finish(*ending);
  }

  std::optional<Ending> WhileConnected(TrunkAgentLink& link, UserChannel& u) {
    switch (link.state) {
      case kTransferAbandoned:
      case kAgentLost:
        SetEndTime();
        m_core.FreeUserAppend(m_core.UserAbs(u));
        return Ending{kEnded};
      case kEndCall:
        SetEndTime();
        m_core.FreeUserAppend(m_core.UserAbs(u));
        return Ending{kEnded, true};
      case kMoved:
      case kMovedAfresh: {
        const bool afresh = link.state == kMovedAfresh;
        MoveTo(link, u);
        link.agentConnected = false;
        // The conversation with the first agent is over; its recording ends with it, and
        // the next agent's conversation gets a file of its own on pick-up.
        StopRecording();
        PlayVoice();
        if (afresh) m_op.transferStart = NowMs();
        return std::nullopt;
      }
      case kAgentCommand: {
        const std::string data = FieldText(u.returnData, sizeof u.returnData);
        Put(kArgCommand, int(u.returnCommand));
        Put(kArgData, data);
        m_announce = AgentCommandLine(int(u.returnCommand), data);
        SetEndTime();
        m_core.FreeUserAppend(m_core.UserAbs(u));
        return Ending{kEnded};
      }
      default:
        return std::nullopt;
    }
  }

  // ---- shared actions ----

  void Finish(const Ending& ending) {
    m_s.Complete(ending.result);
    if (!ending.hangUp) return;
    m_s.Act(card::kCmdHangUp);
    m_s.record().runState = 0;  // as SetEndTrunk: the host sees the call as over
  }

  // The linked extension becomes the trunk's agent: it leaves the free list while it serves.
  void Adopt(UserChannel& u) {
    m_op.agentUser = u.index;
    auto& free = m_core.freeUsers;
    free.erase(std::remove(free.begin(), free.end(), m_core.UserAbs(u)), free.end());
  }
  // Only an assignment carries an agent text; a move to another agent keeps the first one's.
  void TakeAgentText(const UserChannel& u) {
    CopyField(m_op.agentText, sizeof m_op.agentText, FieldText(u.agentText, sizeof u.agentText));
    Put(kArgAgentText, m_op.agentText);
  }

  // Another agent takes the call (the event handler has released the one before).
  void MoveTo(TrunkAgentLink& link, UserChannel& u) {
    Adopt(u);
    Ring(u);
    CTIWillTurnUser(m_s.trunk(), 1);
    link.state = kRinging;
  }

  void Ring(const UserChannel& u) { m_core.Act(m_core.UserAbs(u), card::kCmdRing); }

  UserChannel* AgentUser() const {
    const int k = m_op.agentUser;
    return k >= 0 && k < m_core.userCount ? &m_core.users[size_t(k)] : nullptr;
  }
  int32_t AgentInfo(int32_t code) const {
    const UserChannel* agent = AgentUser();
    return agent ? m_core.Info(m_core.UserAbs(*agent), code) : 0;
  }
  TrunkAgentLink& Link() const { return m_core.links[size_t(m_s.trunk())]; }

  void PlayVoice() {
    m_s.Play(m_s.FileArg(kArgVoice));
    m_op.playing = true;
  }
  void StopVoice() {
    m_s.Act(card::kCmdStopPlay);
    m_op.playing = false;
  }

  // The folder is made when missing, so that no conversation goes unrecorded for want of it.
  void StartRecording() {
    // The card driver makes the recording itself; the folder is private as well, so that
    // other accounts cannot even list which agent talked to whom and when.
    const std::string folder = xvc::ApplicationDirectory() + kRecordingFolder;
    xvc::MakePrivateFolder(folder);
    xvc::Clock& clock = xvc::SystemClock();
    card::RecordBlock block{};
    CopyField(block.path, sizeof block.path,
              folder + "/" + AgentRecordingName(m_op.agentText, clock.Now(), clock.NowMillis()));
    block.maxMs = kRecordingMs;
    m_s.Act(card::kCmdRecord, &block);
    m_op.recording = true;
    m_op.recordStart = NowMs();
  }
  void StopRecording() {
    if (!m_op.recording) return;
    m_s.Act(card::kCmdStopRecord);
    m_op.recording = false;
  }

  void SetEndTime() {
    CopyField(m_op.endTime, sizeof m_op.endTime, StampText());
    Put(kArgEndTime, m_op.endTime);
  }

  static std::string AgentCommandLine(int command, const std::string& data) {
    char line[160];
    std::snprintf(line, sizeof line, kAgentCommandFormat, command, xvc::GbkToUtf8(data).c_str());
    return line;
  }

  template <typename T>
  void Put(int k, const T& value) const {
    if (CScriptVar* v = m_s.Arg(k)) *v = value;
  }

  const VoiceStep& m_s;
  std::string m_announce;  // a debug line decided under the core lock, shown after it
  Core& m_core;
  TrunkOperation& m_op;
};

}  // namespace

std::string AgentRecordingName(const std::string& agentText, int64_t seconds, int millis) {
  // The text comes from the queue: it may name nothing but this one file.
  std::string text = xvc::GbkToUtf8(agentText);
  std::replace(text.begin(), text.end(), '/', '_');
  std::replace(text.begin(), text.end(), '\\', '_');
  const std::time_t t = std::time_t(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%d%02d%02d%02d%02d%02d%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return "(" + text + ")" + stamp + ".vox";
}

void TurnAgint(CParamList* params, CScriptVar* result) {
  auto s = VoiceStep::Begin(params, result);
  if (!s) return;
  Transfer(*s).Step();
}

}  // namespace halyard
