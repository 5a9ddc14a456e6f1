#pragma once
// The core's state: the loaded card driver, one record per trunk and per user channel, the
// agent links and the list of free user channels. One instance per process, like the card.
#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/card_driver.h"

namespace halyard {

inline constexpr int kRecordsetSlots = 40;
inline constexpr int kReadOutFiles = 30;

// What a script-function operation keeps between steps; cleared by the operation reset. Only
// the scheduling thread reads or writes it, without the core lock: what the agent server's
// threads need of a transfer stands in the trunk's agent link instead.
struct TrunkOperation {
  bool active = false;
  bool playing = false;
  int playsStarted = 0;
  uint32_t lastPlayEnd = 0;
  uint32_t recordStart = 0;
  bool recording = false;
  bool beepPlaying = false;
  uint8_t callOutStage = 0;  // 0 dialling, 1 dialled, 2 answered; also part of the free-trunk test
  int digitCount = 0;
  char digits[20] = {};
  uint32_t waitStart = 0;
  bool readOutPrepared = false;
  int readOutNext = 0;
  int readOutCount = 0;  // entries of the trunk's read-out list in use
  int agentUser = -1;
  uint32_t transferStart = 0;
  char agentText[20] = {};
  char requestTime[22] = {};
  char connectTime[22] = {};
  char endTime[23] = {};
  int callOutMode = 0;  // -1 dial on this trunk, 0 dial on a second trunk and bridge
  bool callOutVoice = false;
  bool callOutActive = false;
  uint32_t callOutStart = 0;
  int callOutPartner = 0;
  bool bridged = false;
  bool speechAsked = false;  // playtext: the text is with the speech engine
  int64_t botBridge = 0;     // botlink: the open bridge (0: none)
  uint32_t botHeard = 0;     // botlink: when the bot was last heard from
};

struct TrunkChannel {
  TrunkOperation op;
  // The read-out list of playtts: only the first op.readOutCount entries mean anything, so
  // the operation reset, which runs for every idle trunk on every pass, need not clear it.
  // Made when the trunk first reads something out: most trunks never do, and the scheduling
  // pass walks every trunk's record, which stays small without 3 KB of names inside it.
  std::vector<std::array<char, 100>> readOutFiles;
  // Persistent: survives the operation reset.
  // The connection, the pending SQL request and the record-set slots; owned by the database
  // worker (core/db_pool.h), which also survives the end of a call.
  struct TrunkDatabase* database = nullptr;
  int runState = 0;  // 0 idle, 1 a script runs, 3 reserved by another trunk's call-out
  int callOutOwner = -1;
  // An extension's outside call holds this trunk (its run state stays 0), so no free-trunk
  // search may take it until that call ends.
  bool heldByExtension = false;
  // What the agent queue must still hear of this trunk (a type-8 report): the end of a call
  // that the host started here, and the end of a transfer that asked the queue for an agent.
  // An idle trunk passes the operation reset on every pass; reporting each pass would flood
  // the queue with frames about callers that never existed.
  bool callEndToReport = false;
  bool transferEndToReport = false;
};

struct UserChannel;

// A trunk's side of the agent queue, under the core lock. The event handler writes the state
// and the user; the transfer writes agentConnected, on the scheduling thread and under the
// lock as well, so that the handler can read it there when another agent takes the call
// (only the scheduling thread may read it without the lock: no other thread writes it).
struct TrunkAgentLink {
  int state = 0;
  UserChannel* user = nullptr;
  bool agentConnected = false;  // the linked extension's voice path is joined to the trunk
};

struct UserChannel {
  int state = 0;  // 0 idle, 1 reserved for a transfer, 50..888 extension dialling
  int agentEvent = 0;
  int index = 0;
  int trunkInUse = 0;  // absolute
  char agentText[20] = {};
  int64_t returnCommand = 0;
  char returnData[30] = {};
  uint32_t dialTimer = 0;
  int64_t digitsSeen = 0;
  int64_t dialledNumber = 0;
  int64_t leadingZeros = 0;
  int trunkIndex = 0;
};

// What a driver has counted, "name value" lines (the optional export "<library>Stats", e.g.
// TrellisStats): bytes written up to size (NUL-terminated), the whole length returned.
using DriverStatsFn = int32_t (*)(char* buffer, int32_t size);

struct Driver {
  void* module = nullptr;
  DriverStatsFn stats = nullptr;
  InitCardFn initCard = nullptr;
  CloseCardFn closeCard = nullptr;
  InitLinkFn initLink = nullptr;
  GetChnInfoFn getChnInfo = nullptr;
  ActChnFn actChn = nullptr;
};

struct Core {
  bool initialized = false;
  Driver driver;
  int firstTrunk = 0, trunkCount = 0, firstUser = 0, userCount = 0, firstFax = 0, faxCount = 0;
  int poolSize = 0;
  int cardType = -1;
  bool cardWithoutFlow = false;  // HalyardOpenCardWithoutFlow: InitCard gets kInitWithoutFlow
  std::string extensionCallerNumber;
  std::vector<TrunkChannel> trunks;
  std::vector<TrunkAgentLink> links;
  std::vector<UserChannel> users;
  std::vector<int> freeUsers;  // absolute user-channel numbers, in order
  std::mutex lock;             // the core lock: agent links, user reservations, the free list

  bool ValidTrunk(int t) const { return t >= 0 && t < trunkCount; }
  int TrunkAbs(int t) const { return firstTrunk + t; }
  int UserAbs(const UserChannel& u) const { return firstUser + u.index; }
  // Driver calls; a driver without the entry point does nothing and answers 0.
  bool Act(int channel, int32_t code, void* data = nullptr) const {
    return driver.actChn && driver.actChn(channel, card::kChannelClass, code, data) != 0;
  }
  int32_t Info(int channel, int32_t code, char* buffer = nullptr) const {
    char scratch[64] = {};
    return driver.getChnInfo
               ? driver.getChnInfo(channel, card::kChannelClass, code, buffer ? buffer : scratch)
               : 0;
  }
  // Appends an absolute user channel to the free list unless it is there already (under lock).
  void FreeUserAppend(int absUser);
  // A trunk that is idle, not calling out and not held by an extension.
  bool TrunkFree(int t) const;
  // The lowest free trunk; -1 none.
  int FreeTrunk(int except = -1) const;
};

Core& TheCore();

// Card types as CTI.ini names them; anything else is -1.
int ClassifyCardType(const std::string& text);

void ResetTrunkOperation(int t);
// Every trunk and extension back to idle, as a fresh start leaves them: operations reset, no
// call running, no call-out partner, no extension held, every extension free. For the
// processes that run one call after another on one core (tests, the flow-test runner).
void ResetAllLines();
void AgentEvent(int32_t user, int32_t code, const void* payload, int32_t arg);

}  // namespace halyard
