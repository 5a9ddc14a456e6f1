// The exported surface of Halyard: everything the runtime host and the script runtime look
// up or link by name.
#include "core/bot_link.h"
#include "core/halyard.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>

#include "agentserver/rookery.h"
#include "core/core_state.h"
#include "core/db_pool.h"
#include "debugwindow/lantern.h"
#include "platform/app_dir.h"
#include "platform/module_loader.h"
#include "platform/profile.h"
#include "platform/text_format.h"

namespace halyard {
// Declared here by hand because the exported LookUser below forwards to it; this signature must
// stay in step with the definition.
void LookUserPass(ChannelRows* rows, ChnStatusTables* tables);
}

using halyard::Core;
using halyard::TheCore;

namespace {

// CTI.ini: the card, the driver library that serves it, the pool and the number presented on
// extensions' outside calls.
constexpr const char* kCardSection = "板卡配置";
constexpr const char* kCardTypeKey = "板卡类型";
constexpr const char* kDriverKey = "驱动程序";
// Serves both as the default for a missing key and as the fallback for an empty library name, and
// it is also the prefix of the statistics export that LoadDriver looks up.
constexpr const char* kDefaultDriver = "Gavotte";
constexpr const char* kCallerNumberKey = "内线外拨主叫号码";
constexpr const char* kDefaultCallerNumber = "800000000";
constexpr const char* kPoolSection = "数据库连接池配置";
constexpr const char* kPoolSizeKey = "连接个数";
constexpr const char* kNetSection = "CTI网络配置";
constexpr const char* kAgentPortKey = "服务器端口";
constexpr const char* kNoAgentPort = "座席服务器未启动: CTI.ini 的 [CTI网络配置] 没有服务器端口";
// The %d receives the port read from CTI.ini, so the text must keep exactly one integer
// placeholder.
constexpr const char* kAgentServerFailed = "座席服务器启动失败 (端口 %d), 详见 NetSvrLog.txt";
// Equals kMaxPoolIndexes in core/db_pool.h, the size of the worker's pool, slot and command-queue
// arrays. Raise the two together.
constexpr int kMaxPool = 10;

// Joined without a separator, so the application directory has to end in one.
std::string IniPath() { return xvc::ApplicationDirectory() + "CTI.ini"; }

bool LoadDriver(Core& core, int32_t* outs[6]) {
  const std::string ini = IniPath();
  core.cardType = halyard::ClassifyCardType(xvc::ReadProfileString(ini, kCardSection, kCardTypeKey, ""));
  const std::string library = xvc::ReadProfileString(ini, kCardSection, kDriverKey, kDefaultDriver);
  void* module = xvc::LoadModule(library.empty() ? kDefaultDriver : library);
  if (!module) return false;
  halyard::Driver& d = core.driver;
  d.module = module;
  d.initCard = reinterpret_cast<InitCardFn>(xvc::FindExport(module, "InitCard"));
  d.closeCard = reinterpret_cast<CloseCardFn>(xvc::FindExport(module, "CloseCard"));
  d.initLink = reinterpret_cast<InitLinkFn>(xvc::FindExport(module, "InitLink"));
  d.getChnInfo = reinterpret_cast<GetChnInfoFn>(xvc::FindExport(module, "GetChnInfo"));
  d.actChn = reinterpret_cast<ActChnFn>(xvc::FindExport(module, "ActChn"));
  d.stats = reinterpret_cast<halyard::DriverStatsFn>(
      xvc::FindExport(module, ((library.empty() ? std::string(kDefaultDriver) : library) + "Stats").c_str()));
  const int32_t flags = card::kInitStandard | (core.cardWithoutFlow ? card::kInitWithoutFlow : 0);
  if (d.initCard && d.initCard(flags, outs[0], outs[1], outs[2], outs[3], outs[4], outs[5])) return true;
  // A card that is not ready leaves the core without a driver. The library stays loaded:
  // other parts of the process may hold it too, and loading is cheap to repeat.
  d = halyard::Driver{};
  return false;
}

}  // namespace

// No exception may leave an export: the callers are plain C calls. A script function that
// fails is completed with the result 0 (so its flow goes on instead of calling it again every
// pass), and the fault is said in the debug list window.
namespace {

void ReportFault(const char* where, const char* what) {
  AddCTIData((std::string(where) + " 出错: " + what).c_str());
}

// Common path of the script functions: runs the body and, if it throws, completes the call in its
// place. The body gets `params` and `result` unchecked, so it must cope with null itself.
void ScriptCall(const char* name, CParamList* params, CScriptVar* result,
                void (*body)(CParamList*, CScriptVar*)) noexcept {
  try {
    body(params, result);
    return;
  } catch (const std::exception& e) {
    ReportFault(name, e.what());
  } catch (...) {
    ReportFault(name, "?");
  }
  // Completing the call touches script values and may throw as well. In a noexcept function that
  // would end the process, so it has its own try and a second failure is dropped.
  try {
    // Parameter 1 is the completion mark; setting it to 1 lets the flow move on. It is written
    // before the result, and either is skipped when absent.
    if (params && params->At(1)) *params->At(1) = 1;
    if (result) *result = 0;
  } catch (...) {
  }
}

// The type of `failure` fixes the return type R, which is why callers write uint8_t(0) or
// int32_t(0) instead of a plain 0.
template <typename R, typename F>
R Guarded(const char* name, R failure, F&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    ReportFault(name, e.what());
  } catch (...) {
    ReportFault(name, "?");
  }
  return failure;
}

// Overload for bodies without a result, told apart by its two arguments. A caller that needs a
// value lets the body write a captured variable, as HalyardStats does with its length.
template <typename F>
void Guarded(const char* name, F&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    ReportFault(name, e.what());
  } catch (...) {
    ReportFault(name, "?");
  }
}

}  // namespace

// Opens the card, checks its channel counts, builds the channel tables, then starts the agent
// server and the database threads. Returns 1 at once when already initialised, leaving the out
// parameters unwritten. A failed card start returns 0 with `initialized` still false, so the call
// can be repeated.
static uint8_t Initialise(int32_t* firstTrunk, int32_t* trunkCount, int32_t* firstUser, int32_t* userCount,
                          int32_t* firstFax, int32_t* faxCount) {
  Core& core = TheCore();
  if (core.initialized) return 1;
  int32_t local[6] = {};
  // A null out parameter is redirected to a scratch cell, so the driver can write all six values
  // and the code below can read them back whatever the caller passed.
  int32_t* outs[6] = {firstTrunk ? firstTrunk : &local[0], trunkCount ? trunkCount : &local[1],
                      firstUser ? firstUser : &local[2],   userCount ? userCount : &local[3],
                      firstFax ? firstFax : &local[4],     faxCount ? faxCount : &local[5]};
  if (!LoadDriver(core, outs)) return 0;
  // Must come before the tables are sized: a negative count cast to size_t would ask for an
  // enormous vector. A count of zero is accepted and gives an empty table.
  if (*outs[1] < 0 || *outs[1] > kMaxTrunkChannels || *outs[3] < 0 || *outs[3] > kMaxExtensionChannels ||
      *outs[5] < 0 || *outs[5] > kMaxFaxChannels) {
    AddCTIData("板卡通道数超出范围,最多360个外线、361个内线和361个传真通道");
    // The card was opened for nothing: close it, so that a later start finds it closed and
    // reads its configuration again instead of the refused one.
    if (core.driver.closeCard) core.driver.closeCard();
    core.driver = halyard::Driver{};
    return 0;
  }
  AddCTIData("初始化卡成功");
  core.firstTrunk = *outs[0];
  core.trunkCount = *outs[1];
  core.firstUser = *outs[2];
  core.userCount = *outs[3];
  core.firstFax = *outs[4];
  core.faxCount = *outs[5];
  core.trunks.assign(size_t(core.trunkCount), halyard::TrunkChannel{});
  core.links.assign(size_t(core.trunkCount), halyard::TrunkAgentLink{});
  core.users.assign(size_t(core.userCount), halyard::UserChannel{});
  core.freeUsers.clear();
  // `index` is relative while the free list holds absolute channel numbers: with firstUser 30 and
  // three extensions, indexes 0, 1, 2 go with free channels 30, 31, 32.
  for (int k = 0; k < core.userCount; ++k) {
    core.users[size_t(k)].index = k;
    core.freeUsers.push_back(core.firstUser + k);
  }
  const std::string ini = IniPath();
  core.extensionCallerNumber =
      xvc::ReadProfileString(ini, kCardSection, kCallerNumberKey, kDefaultCallerNumber);
  // The agent-queue application must find the server where CTI.ini says: without a port it
  // is not started (it would listen on a port of the system's choosing), and a failure to
  // start is said where the operator looks, not only in the server's own log.
  const int agentPort = xvc::ReadProfileInt(ini, kNetSection, kAgentPortKey, 0);
  // Neither a missing port nor a failed agent server stops the start; both are only reported, and
  // trunks and database come up regardless.
  if (agentPort <= 0) AddCTIData(kNoAgentPort);
  else if (!StartCTINet(0, &HalyardAgentEvent)) AddCTIData(xvc::Format(kAgentServerFailed, agentPort).c_str());
  const int pool = xvc::ReadProfileInt(ini, kPoolSection, kPoolSizeKey, 0);
  // Caps the configured size: 12 becomes 10, 4 stays 4.
  core.poolSize = pool >= kMaxPool ? kMaxPool : pool;
  // A pool size of 0 (the key missing) still gives one pool index, so that a script naming a
  // connection works out of the box.
  halyard::TheDatabaseWorker().Start(core.poolSize, core.trunkCount);
  // Set last, once the tables and database threads exist, because StartDBPool takes this flag as
  // leave to use them.
  core.initialized = true;
  return 1;
}

HALYARD_API uint8_t InitHalyard(int32_t* firstTrunk, int32_t* trunkCount, int32_t* firstUser,
                                int32_t* userCount, int32_t* firstFax, int32_t* faxCount) {
  return Guarded("InitHalyard", uint8_t(0),
                 [&] { return Initialise(firstTrunk, trunkCount, firstUser, userCount, firstFax, faxCount); });
}

HALYARD_API void HalyardOpenCardWithoutFlow() { TheCore().cardWithoutFlow = true; }

// These getters read the driver table at the moment of the call. A pointer fetched before
// InitHalyard has succeeded is not updated later, so fetch them afterwards.
HALYARD_API InitCardFn Get_InitCard() { return TheCore().driver.initCard; }
HALYARD_API InitLinkFn Get_InitLink() { return TheCore().driver.initLink; }
HALYARD_API GetChnInfoFn Get_GetChnInfo() { return TheCore().driver.getChnInfo; }
HALYARD_API ActChnFn Get_ActChn() { return TheCore().driver.actChn; }
HALYARD_API CloseCardFn Get_CloseCard() { return TheCore().driver.closeCard; }

// ORDER halyard-functions
static const char* const kScriptFunctions[] = {
    "playvox",      "recordvox",      "getdiatel",    "getrediatel",  "getalltel",
    "downline",     "waittime",       "getdbconn",    "closesqlrecord", "putsqlrecord",
    "getsqlrecord", "putsqlcommand",  "playtts",      "turnagint",    "callout",
    // Appended: the names above keep their places.
    "playtext",     "botlink",
};
static_assert(sizeof kScriptFunctions / sizeof kScriptFunctions[0] == 17);

// Replaces whatever the array held and returns the number of names, 15; a null array gives 0.
HALYARD_API int32_t GetModeFunc(CStringArray* names) {
  return Guarded("GetModeFunc", int32_t(0), [&] {
    if (!names) return int32_t(0);
    names->assign(std::begin(kScriptFunctions), std::end(kScriptFunctions));
    return int32_t(names->size());
  });
}

// Stores the value as given. Zero means not running to IsTrunkConn and TrunkBeginRun, so passing 0
// has the same effect as SetEndTrunk.
HALYARD_API void SetStartTrunk(int32_t trunk, int32_t value) {
  if (TheCore().ValidTrunk(trunk)) TheCore().trunks[size_t(trunk)].runState = value;
}

HALYARD_API void SetEndTrunk(int32_t trunk) {
  if (TheCore().ValidTrunk(trunk)) TheCore().trunks[size_t(trunk)].runState = 0;
}

// A result of 0 stands for an idle trunk and for an invalid number alike.
HALYARD_API int32_t GetTrunkRunState(int32_t trunk) {
  return TheCore().ValidTrunk(trunk) ? TheCore().trunks[size_t(trunk)].runState : 0;
}

HALYARD_API void TrunkBeginRun(int32_t trunk) {
  Core& core = TheCore();
  if (!core.ValidTrunk(trunk)) return;
  halyard::TrunkChannel& channel = core.trunks[size_t(trunk)];
  // A nonzero state set earlier through SetStartTrunk is kept: 2 stays 2, only 0 becomes 1.
  if (channel.runState == 0) channel.runState = 1;
  channel.callEndToReport = true;
}

HALYARD_API void TrunkRunOver(int32_t trunk) { SetEndTrunk(trunk); }

// Needs both a nonzero run state and the card reporting a call; an idle trunk answers 0 without
// asking the card.
HALYARD_API uint8_t IsTrunkConn(int32_t trunk) {
  return Guarded("IsTrunkConn", uint8_t(0), [&] {
    Core& core = TheCore();
    if (!core.ValidTrunk(trunk) || core.trunks[size_t(trunk)].runState == 0) return uint8_t(0);
    return uint8_t(core.Info(core.TrunkAbs(trunk), card::kInfoInCall) != 0);
  });
}

HALYARD_API void FreeOneTrunkCard(int32_t trunk) {
  Guarded("FreeOneTrunkCard", [&] {
    Core& core = TheCore();
    if (!core.ValidTrunk(trunk)) return;
    halyard::TrunkChannel& channel = core.trunks[size_t(trunk)];
    // Playing and recording are stopped while the operation's flags can still be read, so this has
    // to precede the reset below. Without a driver the stop commands are skipped, but the reset
    // and the record-set cleanup still happen.
    if (core.driver.actChn) {
      if (channel.op.playing) core.Act(core.TrunkAbs(trunk), card::kCmdStopPlay);
      if (channel.op.recording) core.Act(core.TrunkAbs(trunk), card::kCmdStopRecord);
    }
    halyard::ResetTrunkOperation(trunk);
    // The trunk's record sets are closed; it keeps its connection.
    halyard::FreeTrunkDatabase(trunk);
  });
}

HALYARD_API void ResetTrunkOperation(int32_t trunk) {
  // The halyard:: qualifier is essential: unqualified, the name would mean this export, which
  // would call itself without end.
  Guarded("ResetTrunkOperation", [&] { halyard::ResetTrunkOperation(trunk); });
}

// Returns 1 even when the pass throws; the fault shows only in the debug list window.
HALYARD_API uint8_t LookUser(ChannelRows* rows, ChnStatusTables* tables) {
  Guarded("LookUser", [&] { halyard::LookUserPass(rows, tables); });
  return 1;
}

HALYARD_API uint8_t CreateDWin() {
  return Guarded("CreateDWin", uint8_t(0), [] { return uint8_t(CreateShow() ? 1 : 0); });
}

// Initialise hands this function to StartCTINet as its event callback, so its signature is bound
// to what that call expects.
HALYARD_API void HalyardAgentEvent(int32_t user, int32_t code, const void* payload, int32_t arg) {
  Guarded("HalyardAgentEvent", [&] { halyard::AgentEvent(user, code, payload, arg); });
}

// ---- the database pool and the SQL functions ----

#include "core/db_functions.h"

HALYARD_API void StartDBPool(const char* connectionText) {
  Guarded("StartDBPool", [&] {
    if (TheCore().initialized) halyard::StartDatabasePool(connectionText ? connectionText : "");
  });
}
HALYARD_API int32_t HalyardTrunkHeld(int32_t t) {
  int32_t held = 0;
  Guarded("HalyardTrunkHeld", [&] {
    const halyard::Core& core = TheCore();
    if (!core.ValidTrunk(t)) return;
    const halyard::TrunkChannel& trunk = core.trunks[size_t(t)];
    held = trunk.runState == 3 || trunk.heldByExtension ? 1 : 0;
  });
  return held;
}

HALYARD_API int32_t HalyardStats(char* buffer, int32_t size) {
  // A fill that fails (a driver's counters that throw, memory that runs out) leaves an empty
  // text and the length 0, never what the caller's buffer held before.
  if (buffer && size > 0) buffer[0] = '\0';
  int32_t length = 0;
  Guarded("HalyardStats", [&] {
    const halyard::SqlCounters& sql = halyard::TheSqlCounters();
    int open = 0;
    for (halyard::DBList* slot : halyard::TheDatabaseWorker().slots)
      if (slot && slot->connection && slot->connection->Connected()) ++open;
    std::string text = "sql_calls " + std::to_string(sql.calls.load(std::memory_order_relaxed)) + "\n" +
                       "sql_failures " + std::to_string(sql.failures.load(std::memory_order_relaxed)) + "\n" +
                       "pool_connections_open " + std::to_string(open) + "\n" +
                       "agent_queue_connected " + (CTIQueueConnected() ? "1" : "0") + "\n";
    if (halyard::DriverStatsFn stats = TheCore().driver.stats) {
      const int32_t more = stats(nullptr, 0);
      if (more > 0) {
        std::string driver(size_t(more) + 1, '\0');
        // A driver that could not fill its text this time adds nothing to it.
        if (stats(driver.data(), more + 1) > 0) {
          driver.resize(std::strlen(driver.c_str()));
          text += driver;
        }
      }
    }
    if (buffer && size > 0) {
      const size_t n = std::min(text.size(), size_t(size) - 1);
      std::memcpy(buffer, text.data(), n);
      buffer[n] = '\0';
    }
    length = int32_t(text.size());
  });
  return length;
}
HALYARD_API void getdbconn(CParamList* params, CScriptVar* result) {
  ScriptCall("getdbconn", params, result, halyard::GetDbConn);
}
HALYARD_API void putsqlrecord(CParamList* params, CScriptVar* result) {
  ScriptCall("putsqlrecord", params, result, halyard::PutSqlRecord);
}
HALYARD_API void getsqlrecord(CParamList* params, CScriptVar* result) {
  ScriptCall("getsqlrecord", params, result, halyard::GetSqlRecord);
}
HALYARD_API void closesqlrecord(CParamList* params, CScriptVar* result) {
  ScriptCall("closesqlrecord", params, result, halyard::CloseSqlRecord);
}
HALYARD_API void putsqlcommand(CParamList* params, CScriptVar* result) {
  ScriptCall("putsqlcommand", params, result, halyard::PutSqlCommand);
}

// ---- the voice functions ----

#include "core/voice_functions.h"

HALYARD_API void playvox(CParamList* params, CScriptVar* result) {
  ScriptCall("playvox", params, result, halyard::PlayVox);
}
HALYARD_API void recordvox(CParamList* params, CScriptVar* result) {
  ScriptCall("recordvox", params, result, halyard::RecordVox);
}
HALYARD_API void playtts(CParamList* params, CScriptVar* result) {
  ScriptCall("playtts", params, result, halyard::PlayTts);
}
HALYARD_API void playtext(CParamList* params, CScriptVar* result) {
  ScriptCall("playtext", params, result, halyard::PlayText);
}
HALYARD_API void botlink(CParamList* params, CScriptVar* result) {
  ScriptCall("botlink", params, result, halyard::BotLink);
}
HALYARD_API void getdiatel(CParamList* params, CScriptVar* result) {
  ScriptCall("getdiatel", params, result, halyard::GetDiaTel);
}
HALYARD_API void getrediatel(CParamList* params, CScriptVar* result) {
  ScriptCall("getrediatel", params, result, halyard::GetReDiaTel);
}
HALYARD_API void getalltel(CParamList* params, CScriptVar* result) {
  ScriptCall("getalltel", params, result, halyard::GetAllTel);
}
HALYARD_API void downline(CParamList* params, CScriptVar* result) {
  ScriptCall("downline", params, result, halyard::DownLine);
}
HALYARD_API void waittime(CParamList* params, CScriptVar* result) {
  ScriptCall("waittime", params, result, halyard::WaitTime);
}
HALYARD_API void callout(CParamList* params, CScriptVar* result) {
  ScriptCall("callout", params, result, halyard::CallOut);
}

#include "core/agent_transfer.h"

HALYARD_API void turnagint(CParamList* params, CScriptVar* result) {
  ScriptCall("turnagint", params, result, halyard::TurnAgint);
}
