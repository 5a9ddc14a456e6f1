// The extension-dialling scan: an idle extension that goes off-hook may dial an outside
// number; after five seconds without a new digit the core dials the number on the first free
// trunk that accepts the dial, connects the two, and follows the call until either side ends
// it. One pass per scheduling-loop pass; each free extension moves at most one state per pass.
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/core_state.h"
#include "core/halyard.h"
#include "platform/clock.h"

namespace halyard {

namespace {

constexpr int64_t kDialPauseMs = 5000;
constexpr int64_t kOutsideCallLimitS = 30;

class Scan {
public:
  Scan(Core& core, ChannelRows* rows, ChnStatusTables* tables) : m_core(core), m_rows(rows), m_tables(tables) {}

  void Visit(UserChannel& u) {
    const int e = m_core.UserAbs(u);
    int state;
    {
      std::lock_guard guard(m_core.lock);
      state = u.state;
    }
    switch (state) {
      case 0: Idle(u, e); break;
      case 50: Dialling(u, e); break;
      case 100: TakeTrunk(u, e); break;
      case 101: Calling(u, e); break;
      case 102: Answering(u, e); break;
      case 103: SetState(u, 888); break;
      case 888: Talking(u, e); break;
      default: break;  // reserved for an agent transfer, or unknown: not ours
    }
  }

private:
  // The agent server's threads reserve idle extensions for transfers under the core lock, so
  // the scan reads and writes the state under it too. Only the move out of 0 can meet them;
  // the scan owns every later state, and the rows and the driver are reached outside the lock
  // (the window's rows wait for the GUI thread).
  bool Claim(UserChannel& u) {
    std::lock_guard guard(m_core.lock);
    if (u.state != 0) return false;  // a transfer reserved it since the scan looked
    u.state = 50;
    return true;
  }
  void SetState(UserChannel& u, int state) {
    std::lock_guard guard(m_core.lock);
    u.state = state;
  }

  bool OffHook(int e) const { return m_core.Info(e, card::kInfoOffHook) != 0; }
  int64_t Now() const { return int64_t(xvc::SystemClock().Now()); }
  OneChnStatus* Status(int t) const {
    return m_tables && t >= 0 && t < kMaxTrunkChannels ? m_tables->trunks[t] : nullptr;
  }
  std::string Text(int row, int col) const { return m_rows ? m_rows->GetText(row, col) : std::string(); }
  void SetText(int row, int col, const std::string& text) {
    if (m_rows) m_rows->SetText(row, col, text);
  }

  void Release(UserChannel& u, int e) {
    card::ChannelPair pair{u.trunkInUse, e};
    m_core.Act(u.trunkInUse, card::kCmdDisconnectUser, &pair);
    m_core.Act(u.trunkInUse, card::kCmdHangUp);
    if (m_core.ValidTrunk(u.trunkIndex)) m_core.trunks[size_t(u.trunkIndex)].heldByExtension = false;
  }
  void ClearRow(int t) {
    if (!m_rows) return;
    m_rows->SetImage(t, kColumnChannel, 0);
    m_rows->SetText(t, kColumnState, "空闲");
    for (int col = 2; col <= 5; ++col) m_rows->SetText(t, col, "");
  }
  // The end of the extension's outside call: the trunk is released and the row cleared.
  void EndCall(UserChannel& u, int e) {
    Release(u, e);
    u.digitsSeen = 0;
    ClearRow(u.trunkIndex);
    SetState(u, 0);
  }
  int64_t Elapsed(const UserChannel& u) const {
    const OneChnStatus* s = Status(u.trunkIndex);
    return s ? Now() - s->startTime : 0;
  }
  void ShowTalk(const UserChannel& u) {
    OneChnStatus* s = Status(u.trunkIndex);
    if (!s) return;
    const int64_t seconds = Now() - s->startTime;
    if (seconds > s->talkSeconds) {
      s->talkSeconds = int32_t(seconds);
      SetText(u.trunkIndex, kColumnTalk, ChannelTalkText(seconds));
    }
  }
  // The host ended the trunk's call when it emptied the start column.
  bool HostEnded(const UserChannel& u) const { return Text(u.trunkIndex, kColumnStart).empty(); }

  void Idle(UserChannel& u, int e) {
    if (!OffHook(e) || !Claim(u)) return;
    u.dialTimer = xvc::SystemClock().TickMs();
    u.digitsSeen = 0;
    m_core.Act(e, card::kCmdOffHookFirst);
    m_core.Act(e, card::kCmdOffHookSecond);
  }

  void Dialling(UserChannel& u, int e) {
    const int64_t count = m_core.Info(e, card::kInfoDigitCount);
    const uint32_t now = xvc::SystemClock().TickMs();
    if (count != u.digitsSeen) {
      if (u.digitsSeen == 0) m_core.Act(e, card::kCmdFirstDigit);
      u.digitsSeen = count;
      u.dialTimer = now;
      return;
    }
    // The difference is taken modulo 2^32, so it stays right when the tick counter wraps
    // (every 49.7 days) between the last digit and now.
    if (int64_t(uint32_t(now - u.dialTimer)) <= kDialPauseMs) return;
    if (u.digitsSeen > 0) {
      char digits[50] = {};
      m_core.Info(e, card::kInfoDigits, digits);
      digits[sizeof digits - 1] = '\0';
      u.dialledNumber = std::strtoll(digits, nullptr, 10);
      u.leadingZeros = 0;
      while (digits[u.leadingZeros] == '0') ++u.leadingZeros;
      SetState(u, 100);
    } else if (!OffHook(e)) {
      m_core.Act(e, card::kCmdFirstDigit);
      SetState(u, 0);
    }
  }

  // A driver refuses a dial on a trunk it cannot use just now: most often one whose own
  // incoming call is still ringing (a SIP trunk during its answer delay) before the host has
  // seen the call and marked the trunk busy. Connecting the extension there would join the
  // phone to a stranger's call, and hanging the trunk up would drop that stranger; so a
  // refusing trunk is left exactly as it was and the next free one is tried, as an exchange
  // hunts through its line group. When every free trunk refuses, the phone gets the outcome
  // of no free trunk at all: back to state 0, which gives dial tone again while the handset
  // stays lifted, rather than a line that belongs to someone else.
  void TakeTrunk(UserChannel& u, int e) {
    const std::string number =
        std::string(size_t(u.leadingZeros), '0') + std::to_string(u.dialledNumber);
    for (int t = 0; t < m_core.trunkCount; ++t) {
      if (!m_core.TrunkFree(t) || !Dial(t, number)) continue;
      Connect(u, e, t, number);
      SetState(u, 101);
      return;
    }
    SetState(u, 0);
  }

  bool Dial(int t, const std::string& number) {
    card::DialBlock dial{};
    std::snprintf(dial.caller, sizeof dial.caller, "%s", m_core.extensionCallerNumber.c_str());
    std::snprintf(dial.number, sizeof dial.number, "%s", number.c_str());
    return m_core.Act(m_core.TrunkAbs(t), card::kCmdDial, &dial);
  }

  // The trunk accepted the dial: from here on it is the extension's outside line.
  void Connect(UserChannel& u, int e, int t, const std::string& number) {
    u.trunkInUse = m_core.TrunkAbs(t);
    u.trunkIndex = t;
    m_core.trunks[size_t(t)].heldByExtension = true;
    card::ChannelPair pair{u.trunkInUse, e};
    m_core.Act(u.trunkInUse, card::kCmdConnectUser, &pair);
    int32_t calls = 0;
    const int64_t now = Now();
    if (OneChnStatus* s = Status(t)) {
      s->startTime = now;
      s->talkSeconds = 0;
      calls = ++s->callCount;
    }
    if (m_rows) {
      m_rows->SetText(t, kColumnStart, ChannelStartText(now));
      m_rows->SetText(t, kColumnTalk, ChannelTalkText(0));
      m_rows->SetImage(t, kColumnChannel, 1);
      m_rows->SetText(t, kColumnCaller, m_core.extensionCallerNumber);
      m_rows->SetText(t, kColumnCalled, number);
      m_rows->SetText(t, kColumnState, "外拨");
      m_rows->SetText(t, kColumnCount, std::to_string(calls));
    }
  }

  // Once the call was ended in this pass nothing further is looked at: the trunk is gone.
  void Calling(UserChannel& u, int e) {
    if (!OffHook(e)) return EndCall(u, e);
    if (HostEnded(u)) {
      SetText(u.trunkIndex, kColumnTalk, "");
      return EndCall(u, e);
    }
    ShowTalk(u);
    if (m_core.Info(u.trunkInUse, card::kInfoDialled) != 0) SetState(u, 102);
    if (Elapsed(u) > kOutsideCallLimitS) EndCall(u, e);
  }

  void Answering(UserChannel& u, int e) {
    const int32_t outcome = m_core.Info(u.trunkInUse, card::kInfoCallOutcome);
    if (outcome == 1) {
      SetText(u.trunkIndex, kColumnState, "接通");
      SetState(u, 103);
      return;
    }
    if (outcome == 2 || Elapsed(u) > kOutsideCallLimitS || !OffHook(e)) return EndCall(u, e);
    if (HostEnded(u)) {
      SetText(u.trunkIndex, kColumnTalk, "");
      return EndCall(u, e);
    }
    ShowTalk(u);
  }

  void Talking(UserChannel& u, int e) {
    if (!OffHook(e)) {
      Release(u, e);
      m_core.Act(e, card::kCmdUserCallEnded);
      u.digitsSeen = 0;
      ClearRow(u.trunkIndex);
      SetState(u, 0);
    } else if (HostEnded(u)) {
      SetText(u.trunkIndex, kColumnTalk, "");
      u.digitsSeen = 0;
      Release(u, e);
      SetState(u, 0);
    } else {
      ShowTalk(u);
    }
  }

  Core& m_core;
  ChannelRows* m_rows;
  ChnStatusTables* m_tables;
};

}  // namespace

void LookUserPass(ChannelRows* rows, ChnStatusTables* tables) {
  Core& core = TheCore();
  if (!core.initialized) return;
  // The agent server's threads append to the free list; the scan walks a copy.
  std::vector<int> channels;
  {
    std::lock_guard guard(core.lock);
    channels = core.freeUsers;
  }
  Scan scan(core, rows, tables);
  for (int e : channels) {
    const int k = e - core.firstUser;
    if (k >= 0 && k < core.userCount) scan.Visit(core.users[size_t(k)]);
  }
}

}  // namespace halyard
