// The SQL functions of the scripts. getdbconn, putsqlrecord and putsqlcommand post a request
// to a worker thread on their first step (operation not active) and complete on the step
// that finds its done flag set; getsqlrecord and closesqlrecord work on the record sets that
// are already in memory and complete in one step. None of them calls the database itself.
#include <algorithm>

#include "core/db_functions.h"
#include "core/db_pool.h"
#include "core/voice_step.h"

namespace halyard {

SqlCounters& TheSqlCounters() {
  static SqlCounters counters;
  return counters;
}

namespace {

constexpr int kMaxOutputVariables = 40;

void CountSql(bool succeeded) {
  SqlCounters& c = TheSqlCounters();
  c.calls.fetch_add(1, std::memory_order_relaxed);
  if (!succeeded) c.failures.fetch_add(1, std::memory_order_relaxed);
}

TrunkDatabase* DatabaseOf(const VoiceStep& s) { return TheDatabaseWorker().Trunk(s.trunk()); }

// The lowest empty record-set slot, or -1 when all are in use.
int FreeSlot(const TrunkDatabase& db) {
  for (int k = 0; k < kRecordsetSlots; ++k)
    if (!db.recordsets[size_t(k)]) return k;
  return -1;
}

// The slot a script names, or -1 outside 0 to 39.
int SlotArg(const VoiceStep& s, int k) {
  const int slot = s.IntArg(k, -1);
  return slot >= 0 && slot < kRecordsetSlots ? slot : -1;
}

void FillRequest(TrunkDatabase& db, DBList* connection, std::string sql, bool isQuery) {
  SqlRequest& r = db.request;
  r.connection = connection;
  r.sql = std::move(sql);
  r.owner = &db;
  r.isQuery = isQuery;
  r.rowCount = 0;
  r.success = false;
  r.attempts = 0;
  r.result.reset();
  r.done.store(false, std::memory_order_release);
}

}  // namespace

void GetDbConn(CParamList* params, CScriptVar* result) {
  auto s = VoiceStep::Begin(params, result);
  if (!s) return;
  TrunkDatabase* db = DatabaseOf(*s);
  if (!db) return;
  DatabaseWorker& worker = TheDatabaseWorker();
  DBList*& slot = worker.slots[size_t(PoolIndexOf(s->trunk()))];
  TrunkOperation& op = s->op();
  if (!op.active) {
    if (slot) {
      // The pool's connection may still be opening, or be reopening after its server went
      // away: the trunk takes it either way, and hears whether it works now.
      db->connection = slot;
      s->Complete(slot->connection && slot->connection->Connected() ? 1 : 0);
      return;
    }
    if (db->connection) {
      slot = db->connection;
      s->Complete(1);
      return;
    }
    // An earlier request of this trunk (of a call that ended before it was served) still
    // owns the request area.
    if (!db->connectDone.load(std::memory_order_acquire)) return;
    std::string text = s->TextArg(1);
    if (text.size() > kMaxConnectionText) {
      s->Complete(0);
      return;
    }
    db->connectionText = std::move(text);
    db->connectDone.store(false, std::memory_order_release);
    worker.PostConnect(PoolIndexOf(s->trunk()), db);
    op.active = true;
    return;
  }
  if (!db->connectDone.load(std::memory_order_acquire)) return;
  slot = db->connection;
  s->Complete(db->connection ? 1 : 0);
}

void PutSqlRecord(CParamList* params, CScriptVar* result) {
  auto s = VoiceStep::Begin(params, result);
  if (!s) return;
  TrunkDatabase* db = DatabaseOf(*s);
  if (!db) return;
  CScriptVar* slotVar = s->Arg(2);
  CScriptVar* rowsVar = s->Arg(3);
  if (slotVar) *slotVar = 0;
  if (rowsVar) *rowsVar = 0;
  TrunkOperation& op = s->op();
  SqlRequest& r = db->request;
  if (!op.active) {
    if (!r.done.load(std::memory_order_acquire)) return;  // an earlier request is still served
    db->currentSlot = FreeSlot(*db);
    std::string sql = s->TextArg(1);
    if (db->currentSlot < 0 || !db->connection || sql.size() > kMaxSqlText) {
      CountSql(false);
      s->Complete(0);
      return;
    }
    FillRequest(*db, db->connection, std::move(sql), true);
    TheDatabaseWorker().PostQuery(&r);
    op.active = true;
    return;
  }
  if (!r.done.load(std::memory_order_acquire)) return;
  if (r.result && db->currentSlot >= 0) {
    db->recordsets[size_t(db->currentSlot)] = std::move(r.result);
    if (slotVar) *slotVar = db->currentSlot;
    if (rowsVar) *rowsVar = r.rowCount;
    CountSql(true);
    s->Complete(1);
    return;
  }
  CountSql(false);
  s->Complete(0);
}

void PutSqlCommand(CParamList* params, CScriptVar* result) {
  auto s = VoiceStep::Begin(params, result);
  if (!s) return;
  TrunkDatabase* db = DatabaseOf(*s);
  if (!db) return;
  TrunkOperation& op = s->op();
  SqlRequest& r = db->request;
  if (!op.active) {
    if (!r.done.load(std::memory_order_acquire)) return;
    // The statement runs on the connection of the trunk's pool index; a slot not yet filled
    // has none, and the call fails at once rather than wait for ever.
    const int index = PoolIndexOf(s->trunk());
    DBList* connection = TheDatabaseWorker().slots[size_t(index)];
    db->currentSlot = FreeSlot(*db);
    std::string sql = s->TextArg(1);
    if (db->currentSlot < 0 || !connection || sql.size() > kMaxSqlText) {
      CountSql(false);
      s->Complete(0);
      return;
    }
    FillRequest(*db, connection, std::move(sql), false);
    TheDatabaseWorker().PostCommand(index, &r);
    op.active = true;
    return;
  }
  if (!r.done.load(std::memory_order_acquire)) return;
  CountSql(r.success);
  s->Complete(r.success ? 1 : 0);
}

void GetSqlRecord(CParamList* params, CScriptVar* result) {
  auto s = VoiceStep::Begin(params, result);
  if (!s) return;
  TrunkDatabase* db = DatabaseOf(*s);
  if (!db || s->op().active) return;
  const int slot = SlotArg(*s, 1);
  const RecordSet* set = slot >= 0 ? db->recordsets[size_t(slot)].get() : nullptr;
  if (!set || !db->connection || !db->connection->connection) {
    s->Complete(0);
    return;
  }
  std::vector<std::string> fields;
  if (!db->connection->connection->ReadRow(*set, s->IntArg(2, 0), fields)) {
    s->Complete(0);
    return;
  }
  // Output variables follow the slot and the row position; past the fortieth they are left
  // as they are.
  const int outputs = std::min(params->Count() - 4, kMaxOutputVariables);
  for (int k = 0; k < outputs; ++k)
    if (CScriptVar* v = s->Arg(3 + k)) *v = size_t(k) < fields.size() ? fields[size_t(k)] : std::string();
  s->Complete(1);
}

void CloseSqlRecord(CParamList* params, CScriptVar* result) {
  auto s = VoiceStep::Begin(params, result);
  if (!s) return;
  TrunkDatabase* db = DatabaseOf(*s);
  if (!db || s->op().active) return;
  const int slot = SlotArg(*s, 1);
  if (slot < 0 || !db->recordsets[size_t(slot)]) {
    s->Complete(0);  // outside 0 to 39, or nothing open there
    return;
  }
  db->recordsets[size_t(slot)].reset();
  s->Complete(1);
}

}  // namespace halyard
