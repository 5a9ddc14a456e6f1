// The call-out: a script places an outgoing call either on its own trunk (mode -1, as an
// outbound dialler does from the idle flow) or on a second, free trunk whose voice path is
// then bridged to the caller's (mode 0). The operation follows the call through its stages
// (0 dialling, 1 dialled, 2 answered) and ends, always with the result 0, when the call fails,
// times out or is over; the operation reset then hangs up whatever the call-out still holds.
#include <algorithm>
#include <cstring>

#include "core/halyard.h"
#include "core/voice_functions.h"
#include "core/voice_step.h"

namespace halyard {
namespace {

enum Stage : uint8_t { kDialling = 0, kDialled = 1, kAnswered = 2 };
enum Outcome : int32_t { kOutcomeAnswered = 1, kOutcomeFailed = 2 };

card::DialBlock DialBlockOf(const VoiceStep& s) {
  card::DialBlock block{};
  // Longer numbers are cut to the 19 characters a number field holds.
  const std::string caller = s.TextArg(1), number = s.TextArg(2);
  std::memcpy(block.caller, caller.data(), std::min(caller.size(), sizeof block.caller - 1));
  std::memcpy(block.number, number.data(), std::min(number.size(), sizeof block.number - 1));
  return block;
}

void End(const VoiceStep& s) { s.Complete(0); }

bool TimedOut(const VoiceStep& s) {
  return ElapsedMs(s.op().callOutStart) > int64_t(SecondsToMs(s.IntArg(3, 0)));
}

// Ends the call-out of mode -1 and gives the trunk back: it no longer carries a call.
void EndOwnCall(const VoiceStep& s) {
  s.Act(card::kCmdHangUp);
  End(s);
  s.record().runState = 0;
}

// Mode -1: the trunk dials itself.
void DialHere(const VoiceStep& s) {
  TrunkOperation& op = s.op();
  if (!op.active) {
    op.callOutStage = kDialling;
    op.callOutStart = NowMs();
    card::DialBlock block = DialBlockOf(s);
    // A refused dial changes nothing: the next pass tries again.
    if (!s.Act(card::kCmdDial, &block)) return;
    op.callOutActive = true;
    op.active = true;
    s.record().runState = 1;
    return;
  }
  switch (op.callOutStage) {
    case kDialling:
      if (s.Info(card::kInfoDialled) != 0) op.callOutStage = kDialled;
      // The trunk took run state 1 when it dialled; an unanswered call gives it back, here
      // as after the dialling.
      if (TimedOut(s)) EndOwnCall(s);
      break;
    case kDialled: {
      const int32_t outcome = s.Info(card::kInfoCallOutcome);
      if (outcome == kOutcomeAnswered)
        op.callOutStage = kAnswered;
      else if (outcome == kOutcomeFailed || TimedOut(s))
        EndOwnCall(s);
      break;
    }
    default:  // answered: the operation lasts as long as the conversation
      if (!IsTrunkConn(s.trunk())) EndOwnCall(s);
      break;
  }
}

// Mode 0: a free trunk dials, and its voice path is bridged to this one's.
class Bridge {
public:
  explicit Bridge(const VoiceStep& s) : m_s(s), m_op(s.op()) {}

  void Step() {
    if (!m_op.active) {
      Start();
      return;
    }
    if (m_op.callOutStage == kDialling) {
      if (PartnerInfo(card::kInfoDialled) != 0) m_op.callOutStage = kDialled;
      if (TimedOut(m_s)) {
        HangUpPartner();
        StopVoice();
        End(m_s);
      }
      return;
    }
    // Dialled: bridge at once, whatever the outcome so far, so that the caller hears the
    // far end ring, and talks with it as soon as it answers; a call answered before this
    // step is bridged the same way. A bridged call-out lasts until the partner's line drops.
    if (m_op.bridged) {
      if (PartnerInfo(card::kInfoInCall) == 0) {
        HangUpPartner();
        End(m_s);
      }
      return;
    }
    if (m_op.callOutVoice) m_s.Act(card::kCmdStopPlay);
    card::ChannelPair pair{m_s.channel(), PartnerChannel()};
    if (m_s.Act(card::kCmdBridge, &pair)) {
      m_op.bridged = true;
    } else {
      HangUpPartner();
      End(m_s);
    }
  }

private:
  void Start() {
    Core& core = m_s.core();
    // A call-out run from the idle flow stands on a trunk that looks free: never take it.
    const int partner = core.FreeTrunk(m_s.trunk());
    if (partner < 0) {
      End(m_s);
      return;
    }
    TrunkChannel& other = core.trunks[size_t(partner)];
    m_op.callOutPartner = partner;
    m_op.callOutStage = kDialling;
    m_op.callOutStart = NowMs();
    // Reserved while it dials for us: the runtime runs no flow of a trunk in run state 3.
    other.runState = 3;
    other.callOutOwner = m_s.trunk();
    card::DialBlock block = DialBlockOf(m_s);
    if (!core.Act(PartnerChannel(), card::kCmdDial, &block)) {
      // The next pass tries again, perhaps with another trunk.
      other.runState = 0;
      other.callOutOwner = -1;
      return;
    }
    if (!m_s.TextArg(5).empty()) {
      m_s.Play(m_s.FileArg(5));
      m_op.callOutVoice = true;
    }
    m_op.callOutActive = true;
    m_op.active = true;
  }

  int PartnerChannel() const { return m_s.core().TrunkAbs(m_op.callOutPartner); }
  int32_t PartnerInfo(int32_t code) const { return m_s.core().Info(PartnerChannel(), code); }
  void HangUpPartner() const { m_s.core().Act(PartnerChannel(), card::kCmdHangUp); }
  void StopVoice() {
    if (!m_op.callOutVoice) return;
    m_s.Act(card::kCmdStopPlay);
    m_op.callOutVoice = false;
  }

  const VoiceStep& m_s;
  TrunkOperation& m_op;
};

}  // namespace

void CallOut(CParamList* params, CScriptVar* result) {
  auto s = VoiceStep::Begin(params, result);
  if (!s) return;
  const int mode = s->IntArg(4, -1);
  s->op().callOutMode = mode;
  if (mode == -1)
    DialHere(*s);
  else if (mode == 0)
    Bridge(*s).Step();
  else
    End(*s);
}

}  // namespace halyard
