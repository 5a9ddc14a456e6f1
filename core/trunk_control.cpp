// Trunk control: the run state of every trunk, the operation reset that ends every script
// function's operation, releasing a trunk's card resources, and the events the agent server
// reports. Agent events arrive on the agent server's threads and update the links and user
// channels under the core lock; everything else runs on the host's scheduling thread.
#include <cstring>

#include "agentserver/rookery.h"
#include "core/bot_link.h"
#include "core/core_state.h"

namespace halyard {

namespace {

int32_t ReadInt(const void* payload, size_t offset) {
  int32_t value;
  std::memcpy(&value, static_cast<const uint8_t*>(payload) + offset, sizeof value);
  return value;
}

// The link takes user channel `index` when it is idle; otherwise it gets none.
void TakeUser(Core& core, TrunkAgentLink& link, int index, int event, const char* text) {
  link.user = nullptr;
  if (index < 0 || index >= core.userCount) return;
  UserChannel& user = core.users[size_t(index)];
  if (user.state != 0) return;
  link.user = &user;
  user.agentEvent = event;
  user.state = 1;
  if (text) {
    std::memcpy(user.agentText, text, sizeof user.agentText);
    user.agentText[sizeof user.agentText - 1] = '\0';
  }
}

// The extension serving a trunk's link is given back: its ringing stopped, its voice path
// parted from the trunk, itself idle and free again.
void ReleaseLinkedUser(Core& core, int trunk) {
  TrunkAgentLink& link = core.links[size_t(trunk)];
  UserChannel* old = link.user;
  if (old == nullptr) return;
  core.Act(core.UserAbs(*old), card::kCmdRelease);
  if (link.agentConnected) {
    card::ChannelPair pair{core.TrunkAbs(trunk), core.UserAbs(*old)};
    core.Act(core.TrunkAbs(trunk), card::kCmdDisconnectUser, &pair);
  }
  old->state = 0;
  old->agentEvent = 0;
  core.FreeUserAppend(core.UserAbs(*old));
  link.user = nullptr;
}

// Another agent takes the call: the one serving it is released first.
void HandOver(Core& core, int trunk, int newUser, int event) {
  TrunkAgentLink& link = core.links[size_t(trunk)];
  ReleaseLinkedUser(core, trunk);
  TakeUser(core, link, newUser, event, nullptr);
  link.state = event;
}

}  // namespace

void ResetAllLines() {
  Core& core = TheCore();
  for (int t = 0; t < core.trunkCount; ++t) {
    ResetTrunkOperation(t);
    core.trunks[size_t(t)].runState = 0;
    core.trunks[size_t(t)].callOutOwner = -1;
    core.trunks[size_t(t)].heldByExtension = false;
  }
  std::lock_guard guard(core.lock);
  core.freeUsers.clear();
  for (int k = 0; k < core.userCount; ++k) {
    core.users[size_t(k)] = UserChannel{};
    core.users[size_t(k)].index = k;
    core.freeUsers.push_back(core.firstUser + k);
  }
}

void ResetTrunkOperation(int t) {
  Core& core = TheCore();
  if (!core.ValidTrunk(t)) return;
  TrunkChannel& trunk = core.trunks[size_t(t)];
  {
    // One hold of the core lock from reading the link to clearing it, driver commands
    // included: an agent event for this trunk in between (an assignment, another agent taking
    // over) would link an extension that the clearing then forgets, reserved for good. An
    // idle trunk, which comes here on every pass, takes the lock only this once.
    std::lock_guard guard(core.lock);
    TrunkAgentLink& link = core.links[size_t(t)];
    // A call counts as ended once its run is over; the resets of its operations before then
    // report nothing unless a transfer took part.
    const bool callOver = trunk.runState != 1;
    if (trunk.transferEndToReport || link.user || link.state != 0 || (trunk.callEndToReport && callOver))
      CTIDownUser(t);
    trunk.transferEndToReport = false;
    if (callOver) trunk.callEndToReport = false;
    if (UserChannel* user = link.user) {
      core.Act(core.UserAbs(*user), card::kCmdRelease);
      if (link.agentConnected) {
        card::ChannelPair pair{core.TrunkAbs(t), core.UserAbs(*user)};
        core.Act(core.TrunkAbs(t), card::kCmdDisconnectUser, &pair);
        core.Act(core.TrunkAbs(t), card::kCmdStopRecord);
      }
      user->state = 0;
      core.FreeUserAppend(core.UserAbs(*user));
    }
    link = TrunkAgentLink{};
  }
  if (trunk.op.callOutActive) {
    if (trunk.op.callOutMode == -1) {
      core.Act(core.TrunkAbs(t), card::kCmdHangUp);
    } else if (trunk.op.callOutMode == 0) {
      const int partner = trunk.op.callOutPartner;
      if (trunk.op.bridged) core.Act(core.TrunkAbs(t), card::kCmdUnbridge);
      core.Act(core.TrunkAbs(partner), card::kCmdHangUp);
      if (core.ValidTrunk(partner)) {
        core.trunks[size_t(partner)].runState = 0;
        core.trunks[size_t(partner)].callOutOwner = -1;
      }
      if (trunk.op.callOutVoice) core.Act(core.TrunkAbs(t), card::kCmdStopPlay);
    }
  }
  // A bridge to a voice bot ends with its call (the caller hung up, or the flow moved on).
  if (trunk.op.botBridge != 0) CloseBotLink(t, trunk.op.botBridge);
  trunk.op = TrunkOperation{};  // every transient field cleared, agent user -1
}

void AgentEvent(int32_t /*user*/, int32_t code, const void* payload, int32_t arg) {
  Core& core = TheCore();
  std::lock_guard guard(core.lock);
  auto linkOf = [&](int trunk) -> TrunkAgentLink* {
    return core.ValidTrunk(trunk) ? &core.links[size_t(trunk)] : nullptr;
  };
  switch (code) {
    case -123:  // the agent client connected
      for (TrunkAgentLink& link : core.links) link.state = 0;
      break;
    case -1:  // the agent side is lost, for every trunk or for one
      if (arg == 12345) {
        for (TrunkAgentLink& link : core.links) link.state = 13;
      } else if (TrunkAgentLink* link = linkOf(arg)) {
        link->state = 13;
      }
      break;
    case 5:
      if (TrunkAgentLink* link = payload ? linkOf(ReadInt(payload, 0)) : nullptr) {
        const int trunk = ReadInt(payload, 0), index = ReadInt(payload, 4);
        link->state = 5;
        // A second assignment for the trunk: the same extension again keeps it; another one
        // first gives the earlier extension back, which would otherwise stay reserved for good.
        if (link->user != nullptr && link->user->index == index) break;
        ReleaseLinkedUser(core, trunk);
        TakeUser(core, *link, index, 5, static_cast<const char*>(payload) + 8);
      }
      break;
    case 7:
    case 9:
    case 12:
      if (TrunkAgentLink* link = payload ? linkOf(ReadInt(payload, 0)) : nullptr) link->state = code;
      break;
    case 20:
    case 21:
      if (payload && core.ValidTrunk(ReadInt(payload, 28)))
        HandOver(core, ReadInt(payload, 28), ReadInt(payload, code == 20 ? 24 : 20), code);
      break;
    case 22:
      if (TrunkAgentLink* link = payload ? linkOf(ReadInt(payload, 4)) : nullptr) {
        link->state = 22;
        if (UserChannel* user = link->user) {
          user->returnCommand = ReadInt(payload, 0);
          std::memcpy(user->returnData, static_cast<const char*>(payload) + 12, sizeof user->returnData);
        }
      }
      break;
    default:
      break;
  }
}

}  // namespace halyard
