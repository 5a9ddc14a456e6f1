#pragma once
// The SQL functions of the core: a trunk's connection (getdbconn), queries whose rows stay in
// one of the trunk's 40 record-set slots (putsqlrecord, getsqlrecord, closesqlrecord) and
// statements without rows (putsqlcommand). Module-function signature as the voice functions:
// position 0 the trunk, position 1 the completion flag, the script's arguments follow.
#include <atomic>
#include <cstdint>

#include "value/param_list.h"

namespace halyard {

// Statements and queries that reached the database worker, and those of them that failed, for
// monitoring. A call refused before it was posted (no connection, no free slot, too long a
// text) counts as a failed call too: the script sees the same 0.
struct SqlCounters {
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> failures{0};
};
SqlCounters& TheSqlCounters();

void GetDbConn(CParamList* params, CScriptVar* result);
void PutSqlRecord(CParamList* params, CScriptVar* result);
void GetSqlRecord(CParamList* params, CScriptVar* result);
void CloseSqlRecord(CParamList* params, CScriptVar* result);
void PutSqlCommand(CParamList* params, CScriptVar* result);

}  // namespace halyard
