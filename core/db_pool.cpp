// The database pool and its worker threads.
//
// Design: the scheduling thread never calls the database. A script function fills its
// trunk's request and posts it to a queue; a worker thread serves it and sets the request's
// done flag last; the script function polls that flag on later passes.
//  - connect thread: connection requests, served in order, each opening or finding the
//    shared connection of its text in the pool of the request's index;
//  - query thread: every trunk's queries (record sets), in posting order;
//  - command thread i: the statements of the trunks of pool index i, in posting order.
// A worker sleeps on its queue's condition variable; posting appends under the queue's lock
// and notifies, so no request waits while its thread sleeps. The stop flag ends every loop.
// A query's rows are read whole on the query thread and handed back inside the request; the
// script function moves them into the trunk's record-set slot, so the slots are only ever
// touched by the scheduling thread. The query thread and a command thread may share one
// pooled connection: each connection serialises its own calls.
#include "core/db_pool.h"

#include <sql.h>
#include <sqlext.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "debugwindow/lantern.h"
#include "platform/text_format.h"

namespace halyard {

namespace {

// Messages of the pool start, one per pool index.
constexpr const char* kPoolIndexOpened = "连接IVR数据库索引:%d成功";
constexpr const char* kPoolIndexFailed = "连接IVR数据库索引:%d失败";

// A server that does not answer must not hold the connect thread for minutes.
constexpr SQLULEN kLoginTimeoutSeconds = 10;

bool Ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The SQL threads wait on the database most of the time; when they have work it is a caller
// waiting, so they go before the scheduling thread. Raising a thread's priority needs the
// privilege to do so: without it they keep the normal one.
void RaiseThreadPriority() {
  const auto tid = id_t(syscall(SYS_gettid));
  for (int nice = -20; nice < 0; nice += 5)
    if (setpriority(PRIO_PROCESS, tid, nice) == 0) return;
}

// A character field of any length, read piece by piece.
bool ReadText(SQLHSTMT stmt, SQLUSMALLINT column, std::string& out, bool& isNull) {
  out.clear();
  isNull = false;
  char buffer[1024];
  for (;;) {
    SQLLEN indicator = 0;
    const SQLRETURN rc = SQLGetData(stmt, column, SQL_C_CHAR, buffer, sizeof buffer, &indicator);
    if (rc == SQL_NO_DATA) return true;
    if (!Ok(rc)) return false;
    if (indicator == SQL_NULL_DATA) {
      isNull = true;
      return true;
    }
    // A truncated piece fills the buffer but for its terminating NUL.
    const size_t got = indicator == SQL_NO_TOTAL || indicator >= SQLLEN(sizeof buffer)
                           ? sizeof buffer - 1
                           : size_t(indicator);
    out.append(buffer, got);
    if (rc == SQL_SUCCESS) return true;
  }
}

// The text of one field, by its SQL type: integers in decimal, floating point with two
// decimals, dates and times of day as "YYYY-MM-DD hh:mm:ss", character data as it is, bits
// as TRUE or FALSE, exact numerics as their exact decimal text; NULL and every other type
// give the empty text.
bool FieldText(SQLHSTMT stmt, SQLUSMALLINT column, SQLSMALLINT type, std::string& out) {
  out.clear();
  SQLLEN indicator = 0;
  switch (type) {
    case SQL_SMALLINT:
    case SQL_INTEGER: {
      SQLINTEGER v = 0;
      if (!Ok(SQLGetData(stmt, column, SQL_C_SLONG, &v, 0, &indicator))) return false;
      if (indicator != SQL_NULL_DATA) out = xvc::Format("%d", int(v));
      return true;
    }
    case SQL_TINYINT:
    case SQL_BIGINT: {
      SQLBIGINT v = 0;
      if (!Ok(SQLGetData(stmt, column, SQL_C_SBIGINT, &v, 0, &indicator))) return false;
      if (indicator != SQL_NULL_DATA) out = xvc::Format("%" PRId64, int64_t(v));
      return true;
    }
    case SQL_REAL:
    case SQL_FLOAT:
    case SQL_DOUBLE: {
      double v = 0;
      const SQLRETURN rc = SQLGetData(stmt, column, SQL_C_DOUBLE, &v, 0, &indicator);
      if (Ok(rc)) {
        if (indicator != SQL_NULL_DATA) out = xvc::Format("%.2f", v);
        return true;
      }
      // A money column reaches some drivers as a float whose text carries a currency sign:
      // it is shown as the server formats it, as a currency is.
      bool isNull = false;
      return ReadText(stmt, column, out, isNull);
    }
    case SQL_TYPE_DATE:
    case SQL_TYPE_TIMESTAMP:
    case SQL_DATE:
    case SQL_TIMESTAMP: {
      SQL_TIMESTAMP_STRUCT v{};
      if (!Ok(SQLGetData(stmt, column, SQL_C_TYPE_TIMESTAMP, &v, sizeof v, &indicator))) return false;
      if (indicator != SQL_NULL_DATA)
        out = xvc::Format("%04d-%02d-%02d %02d:%02d:%02d", int(v.year), int(v.month), int(v.day), int(v.hour),
                         int(v.minute), int(v.second));
      return true;
    }
    case SQL_BIT: {
      unsigned char v = 0;
      if (!Ok(SQLGetData(stmt, column, SQL_C_BIT, &v, 0, &indicator))) return false;
      if (indicator != SQL_NULL_DATA) out = v ? "TRUE" : "FALSE";
      return true;
    }
    case SQL_CHAR:
    case SQL_VARCHAR:
    case SQL_LONGVARCHAR:
    case SQL_WCHAR:
    case SQL_WVARCHAR:
    case SQL_WLONGVARCHAR:
    case SQL_DECIMAL:
    case SQL_NUMERIC: {
      bool isNull = false;
      return ReadText(stmt, column, out, isNull);
    }
    default:
      return true;
  }
}

struct Statement {
  SQLHSTMT handle = SQL_NULL_HSTMT;
  ~Statement() {
    if (handle != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, handle);
  }
};

}  // namespace

std::string CutAtDoubleSpace(const std::string& text) {
  const size_t at = text.find("  ");
  return at == std::string::npos ? text : text.substr(0, at);
}

// ---- DatabaseConnection -----------------------------------------------------------------

DatabaseConnection::DatabaseConnection() = default;

DatabaseConnection::~DatabaseConnection() {
  std::lock_guard guard(m_lock);
  CloseLocked();
}

std::string DatabaseConnection::Text() const {
  std::lock_guard guard(m_lock);
  return m_text;
}

void DatabaseConnection::CloseLocked() {
  m_connected.store(false, std::memory_order_release);
  if (m_dbc) {
    SQLDisconnect(SQLHDBC(m_dbc));
    SQLFreeHandle(SQL_HANDLE_DBC, SQLHDBC(m_dbc));
    m_dbc = nullptr;
  }
  if (m_env) {
    SQLFreeHandle(SQL_HANDLE_ENV, SQLHENV(m_env));
    m_env = nullptr;
  }
}

bool DatabaseConnection::OpenLocked(const std::string& text) {
  CloseLocked();
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  if (!Ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) return false;
  m_env = env;
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  if (!Ok(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
    CloseLocked();
    return false;
  }
  m_dbc = dbc;
  SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(kLoginTimeoutSeconds), 0);
  std::string in = text;  // the driver manager's argument is not const
  SQLCHAR outText[1024];
  SQLSMALLINT outLength = 0;
  const SQLRETURN rc = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(in.data()), SQLSMALLINT(in.size()),
                                        outText, sizeof outText, &outLength, SQL_DRIVER_NOPROMPT);
  // The completed connection text may hold the password: it is wiped, never kept.
  std::memset(outText, 0, sizeof outText);
  if (!Ok(rc)) {
    CloseLocked();
    return false;
  }
  m_text = text;
  m_connected.store(true, std::memory_order_release);
  return true;
}

bool DatabaseConnection::Open(const std::string& text) {
  std::lock_guard guard(m_lock);
  return OpenLocked(text);
}

bool DatabaseConnection::Reconnect() {
  std::lock_guard guard(m_lock);
  const std::string text = m_text;
  return OpenLocked(text);
}

void DatabaseConnection::Keep(const std::string& text) {
  std::lock_guard guard(m_lock);
  m_text = text;
}

bool DatabaseConnection::ReopenIfClosed() {
  std::lock_guard guard(m_lock);
  if (Connected()) return true;
  const std::string text = m_text;
  return OpenLocked(text);
}

std::unique_ptr<RecordSet> DatabaseConnection::OpenRecordSet(const std::string& sql) {
  std::lock_guard guard(m_lock);
  if (!Connected()) return nullptr;
  Statement stmt;
  if (!Ok(SQLAllocHandle(SQL_HANDLE_STMT, SQLHDBC(m_dbc), &stmt.handle))) return nullptr;
  std::string text = sql;
  const SQLRETURN rc = SQLExecDirect(stmt.handle, reinterpret_cast<SQLCHAR*>(text.data()), SQLINTEGER(text.size()));
  if (!Ok(rc) && rc != SQL_NO_DATA) return nullptr;
  auto set = std::make_unique<RecordSet>();
  SQLSMALLINT columns = 0;
  if (!Ok(SQLNumResultCols(stmt.handle, &columns))) return nullptr;
  set->columns = columns;
  if (columns <= 0) return set;
  std::vector<SQLSMALLINT> types(size_t(columns), 0);
  for (SQLUSMALLINT c = 1; c <= SQLUSMALLINT(columns); ++c) {
    SQLCHAR name[256];
    SQLSMALLINT nameLength = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    if (!Ok(SQLDescribeCol(stmt.handle, c, name, sizeof name, &nameLength, &type, &size, &digits, &nullable)))
      return nullptr;
    types[size_t(c - 1)] = type;
  }
  for (;;) {
    const SQLRETURN fetched = SQLFetch(stmt.handle);
    if (fetched == SQL_NO_DATA) break;
    if (!Ok(fetched)) return nullptr;
    std::vector<std::string> row(static_cast<size_t>(columns));
    for (SQLUSMALLINT c = 1; c <= SQLUSMALLINT(columns); ++c)
      if (!FieldText(stmt.handle, c, types[size_t(c - 1)], row[size_t(c - 1)])) return nullptr;
    set->rows.push_back(std::move(row));
  }
  return set;
}

bool DatabaseConnection::Execute(const std::string& sql) {
  std::lock_guard guard(m_lock);
  if (!Connected()) return false;
  Statement stmt;
  if (!Ok(SQLAllocHandle(SQL_HANDLE_STMT, SQLHDBC(m_dbc), &stmt.handle))) return false;
  std::string text = sql;
  const SQLRETURN rc = SQLExecDirect(stmt.handle, reinterpret_cast<SQLCHAR*>(text.data()), SQLINTEGER(text.size()));
  // An update that matched no row is no error.
  return Ok(rc) || rc == SQL_NO_DATA;
}

bool DatabaseConnection::ReadRow(const RecordSet& set, int position, std::vector<std::string>& fields) const {
  if (!Connected() || position < 0 || size_t(position) >= set.rows.size()) return false;
  fields.clear();
  for (const std::string& text : set.rows[size_t(position)]) fields.push_back(CutAtDoubleSpace(text));
  return true;
}

// ---- CAdoDatabaseList and CDbPool -------------------------------------------------------

CAdoDatabaseList::~CAdoDatabaseList() {
  while (DBList* entry = TakeHead()) {
    delete entry->connection;
    delete entry;
  }
}

void CAdoDatabaseList::Append(DBList* entry) {
  entry->next = nullptr;
  if (tail)
    tail->next = entry;
  else
    head = entry;
  tail = entry;
}

DBList* CAdoDatabaseList::TakeHead() {
  DBList* entry = head;
  if (!entry) return nullptr;
  head = entry->next;
  if (!head) tail = nullptr;
  entry->next = nullptr;
  return entry;
}

CDbPool::~CDbPool() { Clear(); }

void CDbPool::Clear() {
  std::lock_guard guard(m_lock);
  for (auto& [text, list] : m_lists) delete list;
  m_lists.clear();
  current = nullptr;
}

DBList* CDbPool::GetOneDbConn(const std::string& text, bool keep) {
  DBList* found = nullptr;
  {
    std::lock_guard guard(m_lock);
    if (auto it = m_lists.find(text); it != m_lists.end()) {
      found = it->second->head;
      if (!found) return nullptr;  // its one connection is out for exclusive use
    }
  }
  if (found) {
    // An entry that a pool start made and that is not open yet (or that dropped) is tried
    // once more here rather than handed out as if it worked.
    return found->connection->ReopenIfClosed() ? found : nullptr;
  }
  auto connection = std::make_unique<DatabaseConnection>();
  if (!connection->Open(text)) return nullptr;
  std::lock_guard guard(m_lock);
  if (auto it = m_lists.find(text); it != m_lists.end()) return it->second->head;  // opened meanwhile
  auto* list = new CAdoDatabaseList;
  list->Append(new DBList{connection.release(), nullptr});
  m_lists.emplace(text, list);
  if (keep) current = list->head;
  return list->head;
}

DBList* CDbPool::Entry(const std::string& text) {
  std::lock_guard guard(m_lock);
  if (auto it = m_lists.find(text); it != m_lists.end() && it->second->head) return it->second->head;
  auto connection = std::make_unique<DatabaseConnection>();
  connection->Keep(text);
  auto& list = m_lists[text];
  if (!list) list = new CAdoDatabaseList;
  list->Append(new DBList{connection.release(), nullptr});
  current = list->head;
  return list->head;
}

void CDbPool::FreeOneConn(DBList* /*entry*/) {}

DBList* CDbPool::GetOneDbConnBK(const std::string& text) {
  std::lock_guard guard(m_lock);
  if (auto it = m_lists.find(text); it != m_lists.end())
    if (DBList* entry = it->second->TakeHead()) return entry;
  auto connection = std::make_unique<DatabaseConnection>();
  if (!connection->Open(text)) return nullptr;
  if (m_lists.find(text) == m_lists.end()) m_lists.emplace(text, new CAdoDatabaseList);
  return new DBList{connection.release(), nullptr};
}

void CDbPool::FreeOneConnBK(DBList* entry) {
  if (!entry || !entry->connection) return;
  std::lock_guard guard(m_lock);
  if (auto it = m_lists.find(entry->connection->Text()); it != m_lists.end()) it->second->Append(entry);
}

// ---- ConnectionKeeper -------------------------------------------------------------------

ConnectionKeeper::Watched* ConnectionKeeper::Find(DatabaseConnection* connection) {
  for (Watched& w : m_watched)
    if (w.connection == connection) return &w;
  return nullptr;
}

void ConnectionKeeper::Watch(DatabaseConnection* connection, int poolIndex) {
  {
    std::lock_guard guard(m_lock);
    Watched* w = Find(connection);
    if (!w) w = &m_watched.emplace_back(Watched{connection, poolIndex, {}, kKeeperFirstPauseMs, false});
    w->poolIndex = poolIndex;
    w->due = Clock::now();
    w->pauseMs = kKeeperFirstPauseMs;
    w->failureShown = false;
  }
  m_wake.notify_all();
}

void ConnectionKeeper::Nudge(DatabaseConnection* connection) {
  {
    std::lock_guard guard(m_lock);
    Watched* w = Find(connection);
    if (!w) {
      w = &m_watched.emplace_back(Watched{connection, -1, Clock::now(), kKeeperFirstPauseMs, false});
    } else {
      // Soon, but never more often than the shortest pause: a burst of failing requests
      // must not turn into a burst of connection attempts.
      w->pauseMs = kKeeperFirstPauseMs;
      w->due = std::min(w->due, Clock::now() + std::chrono::milliseconds(kKeeperFirstPauseMs));
    }
  }
  m_wake.notify_all();
}

bool ConnectionKeeper::AwaitReopen(DatabaseConnection* connection, std::chrono::milliseconds limit) {
  std::unique_lock guard(m_lock);
  Watched* w = Find(connection);
  const Clock::time_point now = Clock::now();
  if (!w || w->attempting || now - w->lastAttempt < std::chrono::milliseconds(kKeeperFirstPauseMs)) {
    guard.unlock();
    Nudge(connection);
    return connection->Connected();
  }
  const uint64_t before = w->attempts;
  w->due = now;
  w->pauseMs = kKeeperFirstPauseMs;
  m_wake.notify_all();
  m_attempted.wait_until(guard, now + limit, [&] {
    Watched* seen = Find(connection);
    return !seen || seen->attempts != before || connection->Connected();
  });
  return connection->Connected();
}

void ConnectionKeeper::Wake() {
  std::lock_guard guard(m_lock);
  m_wake.notify_all();
}

void ConnectionKeeper::Forget() {
  std::lock_guard attempt(m_attempting);
  std::lock_guard guard(m_lock);
  m_watched.clear();
}

void ConnectionKeeper::Attempt(DatabaseConnection* connection) {
  // The list may have been forgotten since the attempt was chosen; the connection is then
  // no longer ours to touch.
  {
    std::lock_guard guard(m_lock);
    Watched* w = Find(connection);
    if (!w) return;
    w->attempting = true;
  }
  const bool opened = connection->ReopenIfClosed();
  std::string message;
  {
    std::lock_guard guard(m_lock);
    Watched* w = Find(connection);
    m_attempted.notify_all();
    if (!w) return;
    w->attempting = false;
    w->lastAttempt = Clock::now();
    ++w->attempts;
    if (opened) {
      if (w->poolIndex >= 0) message = xvc::Format(kPoolIndexOpened, w->poolIndex);
      w->failureShown = false;
      w->pauseMs = kKeeperFirstPauseMs;
    } else {
      if (w->poolIndex >= 0 && !w->failureShown) message = xvc::Format(kPoolIndexFailed, w->poolIndex);
      w->failureShown = true;
      w->due = Clock::now() + std::chrono::milliseconds(w->pauseMs);
      w->pauseMs = std::min(w->pauseMs * 2, kKeeperLongestPauseMs);
    }
  }
  // The connection text may hold a password: the messages name only the index.
  if (!message.empty()) AddCTIData(message.c_str());
}

void ConnectionKeeper::Run(const std::atomic<bool>& stop) {
  std::unique_lock guard(m_lock);
  while (!stop.load()) {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = now + std::chrono::seconds(60);
    DatabaseConnection* due = nullptr;
    for (const Watched& w : m_watched) {
      if (w.connection->Connected()) continue;
      if (w.due <= now) {
        due = w.connection;
        break;
      }
      next = std::min(next, w.due);
    }
    if (due) {
      guard.unlock();
      {
        std::lock_guard attempt(m_attempting);
        Attempt(due);
      }
      guard.lock();
      continue;
    }
    // A watched connection that drops shows only when a request fails on it and nudges; the
    // wait ends then, or when the earliest attempt falls due.
    m_wake.wait_until(guard, next);
  }
}

// ---- DatabaseWorker ---------------------------------------------------------------------

DatabaseWorker& TheDatabaseWorker() {
  // Alive from library load to unload. At unload the threads are stopped first; the worker
  // itself is released only when every thread has ended.
  static DatabaseWorker* worker = new DatabaseWorker;
  static struct Unload {
    ~Unload() { worker->Stop(); }
  } unload;
  return *worker;
}

DatabaseWorker::~DatabaseWorker() { Stop(); }

template <typename T, typename Serve>
void DatabaseWorker::Loop(Queue<T>& queue, Serve serve, int yieldMs) {
  for (;;) {
    T item;
    {
      std::unique_lock guard(queue.lock);
      queue.wake.wait(guard, [&] { return m_stop.load() || !queue.items.empty(); });
      if (m_stop.load()) break;
      item = queue.items.front();
      queue.items.pop_front();
    }
    serve(item);
    if (yieldMs > 0)
      SleepMs(yieldMs);
    else
      std::this_thread::yield();
  }
  std::lock_guard guard(m_runLock);
  --m_running;
  m_runChanged.notify_all();
}

template <typename T>
void DatabaseWorker::Post(Queue<T>& queue, T item) {
  {
    std::lock_guard guard(queue.lock);
    queue.items.push_back(item);
  }
  queue.wake.notify_one();
}

void DatabaseWorker::Start(int poolIndexes, int trunkCount) {
  std::lock_guard guard(m_startLock);
  Core& core = TheCore();
  // Every trunk gets its fields once; a trunk record made later (a new card start) is pointed
  // at the same ones.
  while (m_trunks.size() < size_t(trunkCount)) m_trunks.push_back(std::make_unique<TrunkDatabase>());
  for (int t = 0; t < trunkCount && size_t(t) < core.trunks.size(); ++t)
    core.trunks[size_t(t)].database = m_trunks[size_t(t)].get();
  if (m_started) return;
  m_started = true;
  m_poolIndexes = poolIndexes < 1 ? 1 : poolIndexes > kMaxPoolIndexes ? kMaxPoolIndexes : poolIndexes;
  m_running = 3 + m_poolIndexes;
  m_threads.emplace_back([this] {
    m_keeper.Run(m_stop);
    std::lock_guard guard(m_runLock);
    --m_running;
    m_runChanged.notify_all();
  });
  // The connect and command threads rest 1 ms after each request, the query thread only
  // yields: a caller is usually waiting on its query.
  m_threads.emplace_back([this] {
    Loop(m_connect, [this](ConnectRequest r) {
      r.trunk->connection = Pool(r.index).GetOneDbConn(r.trunk->connectionText, true);
      r.trunk->connectDone.store(true, std::memory_order_release);
    }, 1);
  });
  m_threads.emplace_back([this] {
    RaiseThreadPriority();
    Loop(m_query, [this](SqlRequest* r) { ServeSql(r); }, 0);
  });
  for (int i = 0; i < m_poolIndexes; ++i)
    m_threads.emplace_back([this, i] {
      RaiseThreadPriority();
      Loop(m_commands[size_t(i)], [this](SqlRequest* r) { ServeSql(r); }, 1);
    });
}

void DatabaseWorker::PostConnect(int index, TrunkDatabase* trunk) { Post(m_connect, ConnectRequest{index, trunk}); }
void DatabaseWorker::PostQuery(SqlRequest* request) { Post(m_query, request); }
void DatabaseWorker::PostCommand(int index, SqlRequest* request) {
  Post(m_commands[size_t(index < 0 || index >= m_poolIndexes ? 0 : index)], request);
}

void DatabaseWorker::ServeSql(SqlRequest* r) {
  // A request without a connection is never posted; one that got here anyway is answered
  // as failed rather than left waiting.
  DatabaseConnection* db = r->connection ? r->connection->connection : nullptr;
  r->attempts = 0;
  r->success = false;
  r->rowCount = 0;
  // While the connection is closed (its server is down or was never reached) the request
  // fails at once, unless the keeper can try it right away (see AwaitReopen); the keeper
  // reopens the connection in the background. A failure on an open
  // connection is retried after a reconnect, and a reconnect that fails ends the retries: the
  // server is gone, and each further attempt would only keep the caller waiting.
  auto reconnect = [&] {
    SleepMs(kRetryPauseMs);
    if (db->Reconnect()) return true;
    m_keeper.Nudge(db);
    return false;
  };
  if (db && !db->Connected() && !m_keeper.AwaitReopen(db, std::chrono::milliseconds(kReopenWaitMs))) {
    // Still closed: the request fails now; the keeper goes on trying.
  } else if (db && r->isQuery) {
    for (;;) {
      ++r->attempts;
      r->result = db->OpenRecordSet(r->sql);
      if (r->result || r->attempts >= kSqlAttempts || !reconnect()) break;
    }
    r->rowCount = r->result ? int(r->result->rows.size()) : 0;
    r->success = r->result != nullptr;
  } else if (db) {
    for (;;) {
      ++r->attempts;
      r->success = db->Execute(r->sql);
      if (r->success || r->attempts >= kSqlAttempts || !reconnect()) break;
    }
  }
  r->done.store(true, std::memory_order_release);
}

void DatabaseWorker::Forget() {
  slots.fill(nullptr);
  for (auto& trunk : m_trunks) {
    trunk->connection = nullptr;
    trunk->currentSlot = -1;
    for (auto& set : trunk->recordsets) set.reset();
    trunk->request.result.reset();
  }
  m_keeper.Forget();
  for (CDbPool& pool : m_pools) pool.Clear();
  m_spare.Clear();
}

void DatabaseWorker::Stop() {
  m_stop.store(true);
  m_keeper.Wake();
  auto wakeAll = [](auto& queue) {
    std::lock_guard guard(queue.lock);
    queue.wake.notify_all();
  };
  wakeAll(m_connect);
  wakeAll(m_query);
  for (auto& queue : m_commands) wakeAll(queue);
  bool ended;
  {
    std::unique_lock guard(m_runLock);
    ended = m_runChanged.wait_for(guard, std::chrono::seconds(1), [this] { return m_running == 0; });
  }
  for (std::thread& thread : m_threads) {
    if (!thread.joinable()) continue;
    if (ended)
      thread.join();
    else
      thread.detach();  // still inside a database call: it may not be waited for at unload
  }
  m_threads.clear();
}

// ---- the pool as a whole ----------------------------------------------------------------

int PoolIndexOf(int trunk) { return trunk < 0 ? 0 : trunk % TheDatabaseWorker().PoolIndexes(); }

void StartDatabasePool(const std::string& text) {
  Core& core = TheCore();
  DatabaseWorker& worker = TheDatabaseWorker();
  const int n = std::min(worker.PoolIndexes(), core.trunkCount);
  if (text.size() > kMaxConnectionText) {
    // Refused, never cut: a shortened text could name another database.
    for (int i = 0; i < n; ++i) AddCTIData(xvc::Format(kPoolIndexFailed, i).c_str());
    return;
  }
  // Each index gets its entry now and its connection in the background: the host never
  // waits for the database, and the trunks' requests fail at once until it is open.
  for (int i = 0; i < n; ++i) {
    DBList* entry = worker.Pool(i).Entry(text);
    worker.slots[size_t(i)] = entry;
    if (entry->connection->Connected())
      AddCTIData(xvc::Format(kPoolIndexOpened, i).c_str());
    else
      worker.Keeper().Watch(entry->connection, i);
  }
  for (int t = 0; t < core.trunkCount; ++t) {
    TrunkDatabase* trunk = worker.Trunk(t);
    // A trunk whose own connection request is still being served gets that connection.
    if (trunk && trunk->connectDone.load(std::memory_order_acquire))
      trunk->connection = worker.slots[size_t(PoolIndexOf(t))];
  }
}

void FreeTrunkDatabase(int t) {
  TrunkDatabase* trunk = TheDatabaseWorker().Trunk(t);
  if (!trunk) return;
  // A record set lives in memory: closing it cannot be refused, and the slot always ends up
  // empty.
  for (auto& set : trunk->recordsets) set.reset();
  TheDatabaseWorker().Pool(-1).FreeOneConn(trunk->connection);
}

}  // namespace halyard
