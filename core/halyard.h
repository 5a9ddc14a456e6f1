#pragma once
// Halyard, the CTI core: the exports the runtime host calls (initialisation, the driver's
// entry points, the run state of trunks, the extension-dialling scan) and the ones the script
// runtime binds by name (GetModeFunc, the script functions and the trunk-control exports).
#include <cstdint>

#include "core/card_driver.h"
#include "core/channel_status.h"
#include "value/param_list.h"

#if defined(__GNUC__)
#define HALYARD_API extern "C" __attribute__((visibility("default")))
#else
#define HALYARD_API extern "C"
#endif

HALYARD_API uint8_t InitHalyard(int32_t* firstTrunk, int32_t* trunkCount, int32_t* firstUser,
                                int32_t* userCount, int32_t* firstFax, int32_t* faxCount);
// The next InitHalyard opens the card without a flow (card::kInitWithoutFlow): it takes no
// caller until the host says it serves. For a host, which loads its flow once the card is up.
HALYARD_API void HalyardOpenCardWithoutFlow();
HALYARD_API InitCardFn Get_InitCard();
HALYARD_API InitLinkFn Get_InitLink();
HALYARD_API GetChnInfoFn Get_GetChnInfo();
HALYARD_API ActChnFn Get_ActChn();
HALYARD_API CloseCardFn Get_CloseCard();

HALYARD_API int32_t GetModeFunc(CStringArray* names);
HALYARD_API void SetStartTrunk(int32_t trunk, int32_t value);
HALYARD_API void SetEndTrunk(int32_t trunk);
HALYARD_API int32_t GetTrunkRunState(int32_t trunk);
HALYARD_API void TrunkBeginRun(int32_t trunk);
HALYARD_API void TrunkRunOver(int32_t trunk);
HALYARD_API uint8_t IsTrunkConn(int32_t trunk);
HALYARD_API void FreeOneTrunkCard(int32_t trunk);
HALYARD_API void ResetTrunkOperation(int32_t trunk);
HALYARD_API uint8_t LookUser(ChannelRows* rows, ChnStatusTables* tables);
HALYARD_API uint8_t CreateDWin();
// The agent server's event handler, exported so the agent server's tests and tools can feed it.
HALYARD_API void HalyardAgentEvent(int32_t user, int32_t code, const void* payload, int32_t arg);
// Opens the database pool connections for a connection text (an ODBC connection string) on
// pool indexes 0 to min(pool size, trunks) - 1 and gives every trunk the connection of its
// index; returns at once, the connections opening in the background (and reopening whenever
// they drop). The debug window names only the indexes.
HALYARD_API void StartDBPool(const char* connectionText);
// What the core and its card driver have counted, for monitoring: one "name value" line each
// (sql_calls, sql_failures, pool_connections_open, agent_queue_connected, then the driver's
// own lines when it counts any). Writes at most `size` bytes, NUL-terminated, and returns the
// length of the whole text; when the counters cannot be read, an empty text and 0. Called on
// the scheduling thread, as the SQL functions are.
HALYARD_API int32_t HalyardStats(char* buffer, int32_t size);
// 1 when the core holds trunk `t` (0-based) for something the host's table does not show as a
// call: the second leg of another trunk's call-out, or an extension's outside call; else 0.
// Called on the scheduling thread, where those holds change.
HALYARD_API int32_t HalyardTrunkHeld(int32_t t);

// The SQL functions (script functions bound by name; see core/db_functions.h).
HALYARD_API void getdbconn(CParamList* params, CScriptVar* result);
HALYARD_API void putsqlrecord(CParamList* params, CScriptVar* result);
HALYARD_API void getsqlrecord(CParamList* params, CScriptVar* result);
HALYARD_API void closesqlrecord(CParamList* params, CScriptVar* result);
HALYARD_API void putsqlcommand(CParamList* params, CScriptVar* result);

// The voice functions (script functions bound by name; see core/voice_functions.h): position
// 0 of the list is the trunk index, position 1 the completion flag, the script's arguments
// follow; the result may be null.
HALYARD_API void playvox(CParamList* params, CScriptVar* result);
HALYARD_API void recordvox(CParamList* params, CScriptVar* result);
HALYARD_API void playtts(CParamList* params, CScriptVar* result);
HALYARD_API void getdiatel(CParamList* params, CScriptVar* result);
HALYARD_API void getrediatel(CParamList* params, CScriptVar* result);
HALYARD_API void getalltel(CParamList* params, CScriptVar* result);
HALYARD_API void downline(CParamList* params, CScriptVar* result);
HALYARD_API void waittime(CParamList* params, CScriptVar* result);
HALYARD_API void callout(CParamList* params, CScriptVar* result);
// The agent transfer (see core/agent_transfer.h).
HALYARD_API void turnagint(CParamList* params, CScriptVar* result);
