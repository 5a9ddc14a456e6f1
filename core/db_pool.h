#pragma once
// The core's database pool: connections opened from connection texts (ODBC connection
// strings), the per-text pools that share them, the worker threads that run every database
// call away from the scheduling thread, and each trunk's database fields.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/core_state.h"

namespace halyard {

inline constexpr int kMaxPoolIndexes = 10;
// Limits of the texts a script hands over; longer ones are refused, never cut, so that a
// statement can never turn into a different one.
inline constexpr size_t kMaxSqlText = 399;
inline constexpr size_t kMaxConnectionText = 199;
// A failing statement is tried this often, with a pause and a reconnect between tries.
inline constexpr int kSqlAttempts = 5;
inline constexpr int kRetryPauseMs = 20;
// How long a request that finds its connection closed may wait for the reopen it asked for.
inline constexpr int kReopenWaitMs = 300;

// A record set is read whole when it is opened: every row of the result, every field already
// turned into its text. Its row count is therefore known and any row can be read by position.
struct RecordSet {
  std::vector<std::vector<std::string>> rows;
  int columns = 0;
};

// One open database connection. Its calls are serialised by its own lock: the query thread
// and a command thread may use the same pooled connection at once, and a reconnect on one of
// them must never free a handle the other is using. Errors never leave it; they turn into the
// failure results below and are not shown or logged (a driver's message may quote the
// connection text, which can hold a password).
class DatabaseConnection {
public:
  DatabaseConnection();
  ~DatabaseConnection();
  DatabaseConnection(const DatabaseConnection&) = delete;
  DatabaseConnection& operator=(const DatabaseConnection&) = delete;

  // Closes any previous connection, then opens one with `text`; the text is kept for
  // reconnecting. True when connected.
  bool Open(const std::string& text);
  // Runs `sql` and reads its whole result; none when not connected or on any error. A
  // statement that returns no rows gives an empty record set of no columns.
  std::unique_ptr<RecordSet> OpenRecordSet(const std::string& sql);
  // Runs `sql` as a statement; true when it raised no error.
  bool Execute(const std::string& sql);
  // Close, then open again with the kept text.
  bool Reconnect();
  // Keeps `text` for a later open without opening now.
  void Keep(const std::string& text);
  // Opens with the kept text unless connected already (another thread may have reopened it
  // meanwhile). True when connected afterwards.
  bool ReopenIfClosed();
  // The texts of row `position` (0 = first), each cut before its first two consecutive
  // spaces. False when not connected or when the row does not exist.
  bool ReadRow(const RecordSet& set, int position, std::vector<std::string>& fields) const;

  bool Connected() const { return m_connected.load(std::memory_order_acquire); }
  std::string Text() const;

private:
  bool OpenLocked(const std::string& text);
  void CloseLocked();

  mutable std::mutex m_lock;
  std::string m_text;
  std::atomic<bool> m_connected{false};
  void* m_env = nullptr;  // SQLHENV
  void* m_dbc = nullptr;  // SQLHDBC
};

// A pooled connection entry and the link to the next entry of its list.
struct DBList {
  DatabaseConnection* connection = nullptr;
  DBList* next = nullptr;
};

// A singly linked list of entries; it owns the entries and their connections.
class CAdoDatabaseList {
public:
  CAdoDatabaseList() = default;
  virtual ~CAdoDatabaseList();
  CAdoDatabaseList(const CAdoDatabaseList&) = delete;
  CAdoDatabaseList& operator=(const CAdoDatabaseList&) = delete;

  void Append(DBList* entry);
  DBList* TakeHead();  // none when empty
  DBList* head = nullptr;
  DBList* tail = nullptr;
};

// Connections by connection text: within one pool each text has one shared connection,
// opened on first demand and kept until unload.
class CDbPool {
public:
  CDbPool() = default;
  virtual ~CDbPool();
  CDbPool(const CDbPool&) = delete;
  CDbPool& operator=(const CDbPool&) = delete;

  // The shared connection of `text`, opened on first demand; none when it cannot be opened.
  // The pool's lock is not held while a connection opens, which may take seconds.
  DBList* GetOneDbConn(const std::string& text, bool keep);
  // The shared entry of `text`, made at once with an unopened connection when the pool has
  // none; whoever holds it opens it later (the keeper).
  DBList* Entry(const std::string& text);
  // Shared connections stay in the pool: nothing to give back.
  void FreeOneConn(DBList* entry);
  // A connection of `text` for exclusive use: taken off its list, or opened anew.
  DBList* GetOneDbConnBK(const std::string& text);
  // Puts an exclusive connection back on the list of its own text.
  void FreeOneConnBK(DBList* entry);
  // Closes every connection of the pool and forgets them.
  void Clear();

  DBList* current = nullptr;

private:
  std::mutex m_lock;  // the pair for exclusive use may be called from any thread
  std::map<std::string, CAdoDatabaseList*> m_lists;
};

struct TrunkDatabase;

// A trunk's pending query or command. The scheduling thread fills it and posts it; one
// worker thread serves it and sets `done` last (release), and the scheduling thread reads
// the results only after seeing `done` (acquire).
struct SqlRequest {
  DBList* connection = nullptr;
  std::string sql;
  TrunkDatabase* owner = nullptr;
  bool isQuery = false;
  // True while no request is outstanding, so that a first step can tell whether the worker
  // still holds an earlier one (of a call that ended meanwhile).
  std::atomic<bool> done{true};
  int rowCount = 0;
  bool success = false;
  int attempts = 0;
  // The record set a query opened. The worker leaves it here and the script function moves
  // it into the trunk's slot, so that only the scheduling thread ever touches the slots.
  std::unique_ptr<RecordSet> result;
};

// The persistent database part of a trunk: it survives the operation reset and the end of a
// call. Owned by the worker, one per trunk, at a fixed address for the life of the process.
struct TrunkDatabase {
  DBList* connection = nullptr;
  std::atomic<bool> connectDone{true};
  std::string connectionText;
  // A request is never posted over one that its worker has not finished (connectDone or
  // request.done still false): the trunk's request area would change under the worker's feet.
  SqlRequest request;
  int currentSlot = -1;
  std::array<std::unique_ptr<RecordSet>, kRecordsetSlots> recordsets;
};

// The worker threads: one connect thread, one query thread and one command thread per pool
// index, each with its own queue.
//  - Connection requests go to the connect thread, which opens (or finds) the connection in
//    the pool of the request's index and sets the trunk's connect-done flag.
//  - Queries (putsqlrecord) go to the one query thread; commands (putsqlcommand) to the
//    command thread of the trunk's pool index. Each queue is served in posting order.
//  - Results come back in the trunk's request fields; the done flag is written last. The
//    scheduling thread only posts and polls, so no database call ever blocks it.
// Keeps connections open in the background: the pool connections that a script load names
// are opened here, so the host never waits for the database, and any connection found closed
// (its server went away) is reopened here. Attempts follow each other with pauses that grow
// from kKeeperFirstPauseMs to kKeeperLongestPauseMs; a request that finds its connection
// closed brings the next attempt forward to the shortest pause. A pool index says so in the
// debug list window when its connection opens and when an attempt fails after it was open
// or for the first time.
class ConnectionKeeper {
public:
  static constexpr int kKeeperFirstPauseMs = 250;
  static constexpr int kKeeperLongestPauseMs = 5000;

  // Watches `connection`; `poolIndex` names it in messages (-1: no messages). Tries at once.
  void Watch(DatabaseConnection* connection, int poolIndex);
  // A request found `connection` closed: it is watched, and tried again soon.
  void Nudge(DatabaseConnection* connection);
  // A request found `connection` closed. When nothing was tried on it for the shortest pause
  // and no attempt is under way, one is made now and the request waits for its outcome, up
  // to `limit`: so the first request after the server is back finds it open, instead of
  // failing until the keeper's next turn. Otherwise (the server refused a moment ago, or an
  // attempt hangs on a server that does not answer) it does not wait. True when open.
  bool AwaitReopen(DatabaseConnection* connection, std::chrono::milliseconds limit);
  // The thread's body; returns once `stop` is set and Wake was called.
  void Run(const std::atomic<bool>& stop);
  void Wake();
  // Stops watching everything; waits for an attempt in progress. Before the pools are cleared.
  void Forget();

private:
  using Clock = std::chrono::steady_clock;
  struct Watched {
    DatabaseConnection* connection;
    int poolIndex;
    Clock::time_point due;
    int pauseMs;
    bool failureShown;
    bool attempting = false;
    Clock::time_point lastAttempt{};  // when the last attempt ended
    uint64_t attempts = 0;            // attempts ended
  };
  Watched* Find(DatabaseConnection* connection);  // under m_lock
  void Attempt(DatabaseConnection* connection);

  std::mutex m_lock;  // the list; never held during an attempt
  std::condition_variable m_wake;
  std::condition_variable m_attempted;  // an attempt ended
  std::vector<Watched> m_watched;
  std::mutex m_attempting;  // held for each attempt, so Forget can wait for one to end
};

class DatabaseWorker {
public:
  DatabaseWorker() = default;
  ~DatabaseWorker();
  DatabaseWorker(const DatabaseWorker&) = delete;
  DatabaseWorker& operator=(const DatabaseWorker&) = delete;

  // Starts the threads (once) and gives every trunk its database fields.
  void Start(int poolIndexes, int trunkCount);
  int PoolIndexes() const { return m_poolIndexes; }

  void PostConnect(int index, TrunkDatabase* trunk);
  void PostQuery(SqlRequest* request);
  void PostCommand(int index, SqlRequest* request);

  // Pool `index`; -1 the spare pool.
  ConnectionKeeper& Keeper() { return m_keeper; }
  CDbPool& Pool(int index) { return index < 0 || index >= kMaxPoolIndexes ? m_spare : m_pools[size_t(index)]; }
  TrunkDatabase* Trunk(int t) { return t >= 0 && size_t(t) < m_trunks.size() ? m_trunks[size_t(t)].get() : nullptr; }

  // The pool connection slots, touched only by the host's threads.
  std::array<DBList*, kMaxPoolIndexes> slots{};

  // Back to the state after start: every slot, trunk connection and record set emptied and
  // every pooled connection closed. For tests; only while no request is pending.
  void Forget();

  // Signals the stop and waits a short while for the threads. Threads still inside a
  // database call are left behind, and so are the pools they might use.
  void Stop();

private:
  template <typename T>
  struct Queue {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<T> items;
  };
  template <typename T, typename Serve>
  void Loop(Queue<T>& queue, Serve serve, int yieldMs);
  template <typename T>
  void Post(Queue<T>& queue, T item);
  void ServeSql(SqlRequest* request);

  std::mutex m_startLock;
  bool m_started = false;
  int m_poolIndexes = 1;
  std::array<CDbPool, kMaxPoolIndexes> m_pools;
  CDbPool m_spare;
  std::vector<std::unique_ptr<TrunkDatabase>> m_trunks;
  struct ConnectRequest {
    int index;
    TrunkDatabase* trunk;
  };
  Queue<ConnectRequest> m_connect;
  Queue<SqlRequest*> m_query;
  std::array<Queue<SqlRequest*>, kMaxPoolIndexes> m_commands;
  ConnectionKeeper m_keeper;
  std::atomic<bool> m_stop{false};
  std::mutex m_runLock;
  std::condition_variable m_runChanged;
  int m_running = 0;
  std::vector<std::thread> m_threads;
};

DatabaseWorker& TheDatabaseWorker();

// The pool index of trunk t: t mod the number of pool indexes.
int PoolIndexOf(int trunk);

// Opens the pool connections for `text` (see StartDBPool in halyard.h).
void StartDatabasePool(const std::string& text);
// Closes and empties every record-set slot of a trunk; the trunk keeps its connection.
void FreeTrunkDatabase(int trunk);

// The field text of a value as the scripts see it: cut before the first two consecutive
// spaces, so that fixed-width character columns lose their trailing blanks.
std::string CutAtDoubleSpace(const std::string& text);

}  // namespace halyard
