// The database pool and the SQL functions as call flows use them: compiled scripts on six
// trunks of the simulated exchange, a pool of four indexes, and two real databases through
// their ODBC drivers — SQLite in a file of the test's own folder, and PostgreSQL on the
// server that the suite's fixture started on loopback (each test process in its own schema).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include "core/core_state.h"
#include "core/db_pool.h"
#include "core/halyard.h"
#include "drivers/simulated/sim_exchange.h"
#include "free_ports.h"
#include "own_postgres.h"
#include "platform/encoding.h"
#include "platform/module_loader.h"
#include "runtime_fixture.h"
#include "test_support.h"

// In a sanitizer build: memory that the ODBC drivers keep for ever is theirs, not ours — the
// SQLite driver's when it reads a data source of odbc.ini, a few bytes of the PostgreSQL
// driver's per connection. Telling them apart needs full stacks, since the SQLite driver's
// helpers are unloaded before the leak check.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
  return "leak:libsqlite3odbc.so\nleak:psqlodbca.so\nleak:psqlodbcw.so\n";
}
extern "C" __attribute__((used)) const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace {

using halyard::TheCore;
using halyard::TheDatabaseWorker;
using xvc::test::Describe;
using xvc::test::ScriptRun;

constexpr int kTrunks = 6;
constexpr int kPool = 4;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The PostgreSQL server of the suite's fixture; empty when none was started.
std::string PostgresConnection(const std::string& state) {
  return state.empty() ? std::string() : ReadFile(state + "/conn");
}

// The spellings of the boolean literals, which differ between the two databases.
struct Dialect {
  const char* truth;
  const char* falsehood;
};

class DbTest : public ::testing::TestWithParam<std::string> {
protected:
  void SetUp() override {
    home.Write("CTI.ini", "[板卡配置]\n驱动程序=SimExchange\n[模拟交换机]\n外线数=" + std::to_string(kTrunks) +
                              "\n内线数=1\n[数据库连接池配置]\n连接个数=" + std::to_string(kPool) +
                              "\n[CTI网络配置]\n服务器端口=" + std::to_string(xvc::test::FreeTcpPort()) + "\n");
    int32_t ft, tc, fu, uc, ff, fc;
    ASSERT_TRUE(InitHalyard(&ft, &tc, &fu, &uc, &ff, &fc));
    ASSERT_EQ(TheCore().trunkCount, kTrunks);  // a second start only reports success
    sim = xvc::LoadModule("SimExchange");
    ASSERT_NE(sim, nullptr);
    for (int t = 0; t < kTrunks; ++t) {
      ResetTrunkOperation(t);
      TheCore().trunks[size_t(t)].runState = 0;
    }
    TheDatabaseWorker().Forget();
    reinterpret_cast<SimResetFn>(xvc::FindExport(sim, "SimReset"))();
    ASSERT_NO_FATAL_FAILURE(OpenDatabase());
  }
  void TearDown() override {
    run.reset();
    // Nothing of this test may still be served when the next one forgets the pool.
    for (int t = 0; t < kTrunks; ++t) WaitIdle(t);
    TheDatabaseWorker().Forget();
  }

  bool Postgres() const { return GetParam() == "Postgres"; }
  Dialect Sql() const {
    return Postgres() ? Dialect{"true", "false"} : Dialect{"1", "0"};
  }

  // A database of this test alone, with the callers table.
  void OpenDatabase() {
    if (!Postgres()) {
      conn = "DRIVER=SQLite3;Database=" + home.Path("ivr.db") + ";";
    } else {
      const char* state = std::getenv("XVC_PG_STATE");
      const std::string base = PostgresConnection(state ? state : "");
      ASSERT_FALSE(base.empty()) << "the PostgreSQL fixture did not start (see the test db_postgres_start)";
      const std::string schema = "t" + std::to_string(getpid());
      halyard::DatabaseConnection admin;
      ASSERT_TRUE(admin.Open(base));
      admin.Execute("drop schema if exists " + schema + " cascade");
      ASSERT_TRUE(admin.Execute("create schema " + schema));
      // Scripts hand over their texts as GBK bytes; the server is told so.
      conn = base + "BoolsAsChar=0;ConnSettings={set search_path to " + schema + ";set client_encoding to GBK};";
    }
    ASSERT_TRUE(setup.Open(conn)) << "the " << GetParam() << " ODBC driver opens the test database";
    const Dialect d = Sql();
    ASSERT_TRUE(setup.Execute("create table caller (id integer, name char(10), vip boolean, score real, "
                              "seen timestamp, born date, note varchar(40))"));
    ASSERT_TRUE(setup.Execute(std::string("insert into caller values (1, 'ab  cd  ', ") + d.truth +
                              ", 2.5, '2024-01-02 03:04:05', '2024-03-04', 'first')"));
    ASSERT_TRUE(setup.Execute(std::string("insert into caller values (2, 'x', ") + d.falsehood +
                              ", -0.125, '1999-12-31 23:59:58', '0987-06-05', null)"));
  }

  // voicemain with the given body on every trunk; `c` holds the connection text.
  void Load(const std::vector<std::string>& body) {
    std::string text = "function voicemain()\r\n  dim r, s, n, a, b, c, d, e, q, done, r2, r3, r4, r5, r6\r\n";
    for (const std::string& line : body) text += "  " + line + "\r\n";
    run = std::make_unique<ScriptRun>(text + "  done = 1\r\n  done = 2\r\nend function\r\n", kTrunks);
    ASSERT_TRUE(run->log.Errors().empty()) << run->log.Errors()[0];
    for (int t = 0; t < kTrunks; ++t) *run->Var(t, "c") = conn;
  }
  void Step(int t = 0) { run->system.RunTrunk(t); }
  std::string Var(const std::string& name, int t = 0) { return Describe(run->Var(t, name)); }
  std::string Key(int t = 0) { return run->Key(t); }

  // Steps trunk t until it leaves its current line; the number of steps it took (0 when it
  // never moved within the bound). Between steps the workers get their turn.
  int StepUntilMoved(int t = 0) {
    const std::string from = Key(t);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int steps = 1; std::chrono::steady_clock::now() < deadline; ++steps) {
      Step(t);
      if (Key(t) != from) return steps;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return 0;
  }
  // Runs trunk t to the first "done = 1" line.
  void RunToEnd(int t = 0) {
    for (int line = 0; line < 200 && Describe(run->Var(t, "done")) != "i1"; ++line)
      ASSERT_GT(StepUntilMoved(t), 0) << "stuck at " << Key(t);
    ASSERT_EQ(Var("done", t), "i1");
  }
  void WaitIdle(int t) {
    halyard::TrunkDatabase* db = TheDatabaseWorker().Trunk(t);
    for (int i = 0; db && i < 30000; ++i) {
      if (db->connectDone.load() && db->request.done.load()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  halyard::TrunkDatabase& Db(int t) { return *TheDatabaseWorker().Trunk(t); }

  // The pool's connections open in the background: waits (a bounded while) until every
  // index's connection is open.
  static bool PoolOpen() {
    auto& slots = TheDatabaseWorker().slots;
    for (int i = 0; i < kPool; ++i)
      if (!slots[size_t(i)] || !slots[size_t(i)]->connection->Connected()) return false;
    return true;
  }
  static bool WaitPoolOpen() {
    for (int i = 0; i < 1000 && !PoolOpen(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return PoolOpen();
  }
  void StartPool(const std::string& text) {
    StartDBPool(text.c_str());
    ASSERT_TRUE(WaitPoolOpen());
  }

  xvc::test::TempDir home;
  xvc::test::ScopedEnv env{"XVC_HOME", home.Dir().c_str()};
  void* sim = nullptr;
  std::unique_ptr<ScriptRun> run;
  std::string conn;
  halyard::DatabaseConnection setup;
};

// ---- the pool ---------------------------------------------------------------------------

TEST_P(DbTest, StartDbPoolOpensOneConnectionPerIndexAndSharesThem) {
  testing::internal::CaptureStdout();
  const auto before = std::chrono::steady_clock::now();
  StartDBPool((conn + "PWD=s3cret-word;").c_str());
  const auto took = std::chrono::steady_clock::now() - before;
  const bool opened = WaitPoolOpen();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the last line follows its open
  const std::string said = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(opened);
  EXPECT_LT(took, std::chrono::seconds(1)) << "the start returns before the connections open";
  auto& slots = TheDatabaseWorker().slots;
  for (int i = 0; i < kPool; ++i) {
    ASSERT_NE(slots[size_t(i)], nullptr) << "index " << i;
    EXPECT_NE(said.find("连接IVR数据库索引:" + std::to_string(i) + "成功"), std::string::npos) << said;
    EXPECT_EQ(Db(i).connection, slots[size_t(i)]) << "trunk " << i << " opened index " << i;
    for (int j = 0; j < i; ++j) EXPECT_NE(slots[size_t(i)], slots[size_t(j)]) << "one connection per index";
  }
  for (int i = kPool; i < halyard::kMaxPoolIndexes; ++i) EXPECT_EQ(slots[size_t(i)], nullptr);
  EXPECT_EQ(Db(4).connection, slots[0]);
  EXPECT_EQ(Db(5).connection, slots[1]) << "trunk 5 uses pool index 1";
  EXPECT_EQ(said.find("s3cret"), std::string::npos) << "the connection text is never shown";
}

// A text that cannot connect: every index says so once (the keeper goes on trying in the
// background, quietly), and the trunks' SQL calls fail at once instead of waiting. A text too
// long to be taken whole is refused outright and leaves the slots empty.
TEST_P(DbTest, StartDbPoolThatCannotConnectSaysSoAndSqlFailsAtOnce) {
  struct Row {
    const char* name;
    std::string text;
    bool refused;
  };
  const std::vector<Row> rows = {{"unknown driver", "DRIVER=NoSuchDriver;PWD=s3cret-word;", false},
                                 {"text too long", conn + std::string(halyard::kMaxConnectionText, ' '), true}};
  for (const Row& row : rows) {
    testing::internal::CaptureStdout();
    StartDBPool(row.text.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(800));  // past the first attempts and a retry
    const std::string said = testing::internal::GetCapturedStdout();
    for (int i = 0; i < kPool; ++i) {
      const std::string failed = "连接IVR数据库索引:" + std::to_string(i) + "失败";
      EXPECT_NE(said.find(failed), std::string::npos) << row.name << ": " << said;
      EXPECT_EQ(said.find(failed), said.rfind(failed)) << row.name << ": once, not per retry";
      halyard::DBList* slot = TheDatabaseWorker().slots[size_t(i)];
      if (row.refused) {
        EXPECT_EQ(slot, nullptr) << row.name;
      } else {
        ASSERT_NE(slot, nullptr) << row.name;
        EXPECT_FALSE(slot->connection->Connected());
      }
    }
    EXPECT_EQ(said.find("s3cret"), std::string::npos);
    Load({"r = getdbconn(c)", "r2 = putsqlcommand(\"insert into caller (id) values (9)\")"});
    *run->Var(0, "c") = row.text;
    ASSERT_GT(StepUntilMoved(), 0);
    EXPECT_EQ(Var("r"), "i0") << row.name;
    const auto before = std::chrono::steady_clock::now();
    ASSERT_GT(StepUntilMoved(), 0);
    EXPECT_EQ(Var("r2"), "i0") << row.name;
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500)) << row.name;
    TheDatabaseWorker().Forget();
  }
}

TEST_P(DbTest, ExclusiveConnectionsAreTakenAndGivenBack) {
  halyard::CDbPool& pool = TheDatabaseWorker().Pool(-1);
  halyard::DBList* shared = pool.GetOneDbConn(conn, true);
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(pool.GetOneDbConn(conn, false), shared) << "one shared connection per text";
  EXPECT_EQ(pool.current, shared);
  halyard::DBList* taken = pool.GetOneDbConnBK(conn);
  EXPECT_EQ(taken, shared) << "the listed one is taken off its list";
  EXPECT_EQ(pool.GetOneDbConn(conn, false), nullptr) << "the list of the text is empty now";
  halyard::DBList* fresh = pool.GetOneDbConnBK(conn);
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, taken) << "an empty list opens a new one";
  pool.FreeOneConnBK(taken);
  pool.FreeOneConnBK(fresh);
  pool.FreeOneConnBK(nullptr);
  EXPECT_EQ(pool.GetOneDbConn(conn, false), taken) << "given back in order";
  EXPECT_EQ(pool.GetOneDbConnBK("DRIVER=NoSuchDriver;"), nullptr);
}

// ---- getdbconn --------------------------------------------------------------------------

TEST_P(DbTest, GetDbConnOnAFilledPoolSlotCompletesAtOnceWithoutItsArgument) {
  StartPool(conn);
  Load({"r = getdbconn(\"DRIVER=NoSuchDriver;\")"});
  Step(5);
  EXPECT_EQ(Var("r", 5), "i1");
  EXPECT_NE(Key(5), "0") << "completed on its first step";
  EXPECT_EQ(Db(5).connection, TheDatabaseWorker().slots[1]);
}

TEST_P(DbTest, GetDbConnOpensTheConnectionOfItsPoolIndex) {
  Load({"r = getdbconn(c)", "r2 = getdbconn(\"DRIVER=NoSuchDriver;\")"});
  Step(1);
  EXPECT_EQ(Var("r", 1), "i0") << "the connection is opened by the connect thread";
  ASSERT_GT(StepUntilMoved(1), 0);
  EXPECT_EQ(Var("r", 1), "i1");
  ASSERT_NE(TheDatabaseWorker().slots[1], nullptr);
  EXPECT_EQ(Db(1).connection, TheDatabaseWorker().slots[1]);
  EXPECT_EQ(StepUntilMoved(1), 1) << "a later call returns the existing connection";
  EXPECT_EQ(Var("r2", 1), "i1");
  // Trunk 5 shares index 1.
  EXPECT_EQ(StepUntilMoved(5), 1);
  EXPECT_EQ(Db(5).connection, Db(1).connection);
  // A trunk that has its connection refills an emptied slot.
  TheDatabaseWorker().slots[1] = nullptr;
  Load({"r = getdbconn(\"DRIVER=NoSuchDriver;\")"});
  EXPECT_EQ(StepUntilMoved(1), 1);
  EXPECT_EQ(Var("r", 1), "i1");
  EXPECT_EQ(TheDatabaseWorker().slots[1], Db(1).connection);
}

TEST_P(DbTest, GetDbConnThatCannotConnectGivesZero) {
  struct Row {
    const char* name;
    std::string text;
    int steps;  // 1: refused on the first step
  };
  const std::vector<Row> rows = {
      {"unknown driver", "DRIVER=NoSuchDriver;PWD=x;", 0},
      {"text of 200 characters", conn + std::string(200 - conn.size(), ' '), 1},
  };
  for (const Row& row : rows) {
    Load({"r = getdbconn(q)"});
    *run->Var(2, "q") = row.text;
    const int steps = StepUntilMoved(2);
    EXPECT_GT(steps, 0) << row.name;
    if (row.steps) {
      EXPECT_EQ(steps, row.steps) << row.name;
    }
    EXPECT_EQ(Var("r", 2), "i0") << row.name;
    EXPECT_EQ(TheDatabaseWorker().slots[2], nullptr) << row.name;
    EXPECT_EQ(Db(2).connection, nullptr) << row.name;
  }
}

// ---- queries and rows -------------------------------------------------------------------

TEST_P(DbTest, RowsAreReadIntoTextsByColumnType) {
  Load({"r = getdbconn(c)",
        "r = putsqlrecord(\"select id, name, vip from caller where id = 1\", out s, out n)",
        "d = \"old\"", "e = \"old\"",
        "r2 = getsqlrecord(s, 0, out a, out b, out c, out d, out e)"});
  RunToEnd();
  EXPECT_EQ(Var("r"), "i1");
  EXPECT_EQ(Var("s"), "i0") << "the lowest free slot";
  EXPECT_EQ(Var("n"), "i1");
  EXPECT_EQ(Var("r2"), "i1");
  EXPECT_EQ(Var("a"), "t'1'");
  EXPECT_EQ(Var("b"), "t'ab'") << "cut at the first two spaces";
  EXPECT_EQ(Var("c"), "t'TRUE'");
  EXPECT_EQ(Var("d"), "t''") << "more variables than fields: the empty text";
  EXPECT_EQ(Var("e"), "t''");
}

TEST_P(DbTest, FloatsDatesBooleansAndNullsByRow) {
  struct Row {
    int position;
    std::vector<std::string> texts;  // score, seen, born, vip, note
  };
  const std::vector<Row> rows = {
      {0, {"t'2.50'", "t'2024-01-02 03:04:05'", "t'2024-03-04 00:00:00'", "t'TRUE'", "t'first'"}},
      {1, {"t'-0.12'", "t'1999-12-31 23:59:58'", "t'0987-06-05 00:00:00'", "t'FALSE'", "t''"}},
  };
  for (const Row& row : rows) {
    Load({"r = getdbconn(c)",
          "r = putsqlrecord(\"select score, seen, born, vip, note from caller order by id\", out s, out n)",
          "r2 = getsqlrecord(s, " + std::to_string(row.position) + ", out a, out b, out c, out d, out e)",
          "r3 = closesqlrecord(s)"});
    RunToEnd();
    EXPECT_EQ(Var("n"), "i2");
    EXPECT_EQ(Var("r2"), "i1");
    const char* names[] = {"a", "b", "c", "d", "e"};
    for (size_t k = 0; k < row.texts.size(); ++k)
      EXPECT_EQ(Var(names[k]), row.texts[k]) << "row " << row.position << " column " << k;
    EXPECT_EQ(Var("r3"), "i1");
  }
}

TEST_P(DbTest, OutOfRangeRowsAndSlotsGiveZeroAndLeaveTheVariables) {
  Load({"r = getdbconn(c)",
        "r = putsqlrecord(\"select id from caller\", out s, out n)",
        "a = \"keep\"",
        "r2 = getsqlrecord(s, 2, out a)",     // past the last row
        "r3 = getsqlrecord(s, -1, out a)",    // before the first
        "r4 = getsqlrecord(40, 0, out a)",    // no such slot
        "r5 = getsqlrecord(-1, 0, out a)",
        "r6 = getsqlrecord(1, 0, out a)"});   // an empty slot
  RunToEnd();
  EXPECT_EQ(Var("n"), "i2");
  for (const char* name : {"r2", "r3", "r4", "r5", "r6"}) EXPECT_EQ(Var(name), "i0") << name;
  EXPECT_EQ(Var("a"), "t'keep'");
}

TEST_P(DbTest, CloseSqlRecordEmptiesTheSlot) {
  Load({"r = getdbconn(c)",
        "r = putsqlrecord(\"select id from caller\", out s, out n)",
        "r2 = closesqlrecord(s)",
        "r3 = closesqlrecord(s)",   // already empty
        "r4 = closesqlrecord(40)",
        "r5 = closesqlrecord(-1)",
        "r6 = getsqlrecord(s, 0, out a)",
        "r = putsqlrecord(\"select id from caller\", out s, out n)"});
  RunToEnd();
  EXPECT_EQ(Var("r2"), "i1");
  for (const char* name : {"r3", "r4", "r5", "r6"}) EXPECT_EQ(Var(name), "i0") << name;
  EXPECT_EQ(Var("s"), "i0") << "the closed slot is free again";
}

TEST_P(DbTest, AllFortySlotsInUseRefuseWithoutTheDatabase) {
  Load({"r = getdbconn(c)",
        "for q = 0 to 40",  // the upper bound is not reached: forty rounds
        "r2 = putsqlrecord(\"select id from caller\", out s, out n)",
        "next",
        "e = 5",
        "r = putsqlrecord(\"select id from caller\", out s, out n)",
        "r3 = putsqlcommand(\"insert into caller (id) values (9)\")"});
  StartPool(conn);
  for (int line = 0; line < 400 && Var("e") != "i5"; ++line) ASSERT_GT(StepUntilMoved(), 0);
  ASSERT_EQ(Var("s"), "i39");
  for (int k = 0; k < halyard::kRecordsetSlots; ++k) ASSERT_NE(Db(0).recordsets[size_t(k)], nullptr) << k;
  // The two refusals, each on its own first step.
  const int attempts = Db(0).request.attempts;
  EXPECT_EQ(StepUntilMoved(), 1);
  EXPECT_EQ(Var("r"), "i0");
  EXPECT_EQ(Var("s"), "i0") << "the outputs are zeroed";
  EXPECT_EQ(StepUntilMoved(), 1);
  EXPECT_EQ(Var("r3"), "i0");
  EXPECT_EQ(Db(0).request.attempts, attempts) << "nothing was sent to the database";
  EXPECT_EQ(Db(0).currentSlot, -1);
  auto check = setup.OpenRecordSet("select id from caller where id = 9");
  ASSERT_NE(check, nullptr);
  EXPECT_TRUE(check->rows.empty()) << "the refused statement never ran";
}

TEST_P(DbTest, WithoutAConnectionEveryFunctionCompletesWithZeroAtOnce) {
  Load({"r = putsqlrecord(\"select id from caller\", out s, out n)",
        "r2 = putsqlcommand(\"insert into caller (id) values (9)\")",
        "r3 = getsqlrecord(0, 0, out a)",
        "r4 = closesqlrecord(0)"});
  for (const char* name : {"r", "r2", "r3", "r4"}) {
    EXPECT_EQ(StepUntilMoved(), 1) << name;
    EXPECT_EQ(Var(name), "i0") << name;
  }
}

TEST_P(DbTest, TextsBeyondTheLimitsAreRefusedNotCut) {
  // A comment pads the statement to its length; the same text one character longer would,
  // if cut, be a different statement.
  auto padded = [](size_t length) {
    std::string sql = "select count(*) from caller /*";
    sql += std::string(length - sql.size() - 2, 'x') + "*/";
    return sql;
  };
  Load({"r = getdbconn(c)", "r = putsqlrecord(q, out s, out n)", "r2 = putsqlcommand(q)",
        "r3 = putsqlrecord(a, out s, out n)", "r4 = putsqlcommand(a)"});
  StartPool(conn);
  *run->Var(0, "q") = padded(halyard::kMaxSqlText);
  *run->Var(0, "a") = padded(halyard::kMaxSqlText + 1);
  ASSERT_GT(StepUntilMoved(), 0);
  ASSERT_GT(StepUntilMoved(), 0);
  EXPECT_EQ(Var("r"), "i1") << "399 characters run";
  ASSERT_GT(StepUntilMoved(), 0);
  EXPECT_EQ(Var("r2"), "i1");
  EXPECT_EQ(StepUntilMoved(), 1);
  EXPECT_EQ(Var("r3"), "i0") << "400 characters are refused";
  EXPECT_EQ(StepUntilMoved(), 1);
  EXPECT_EQ(Var("r4"), "i0");
}

TEST_P(DbTest, MoreThanFortyOutputVariablesLeaveTheRestUnchanged) {
  Load({"r = getdbconn(c)", "r = putsqlrecord(\"select id, note from caller order by id\", out s, out n)"});
  RunToEnd();
  ASSERT_EQ(Var("r"), "i1");
  // The compiler takes at most ten output variables; a module user can pass more.
  std::vector<CScriptVar> vars(2 + 2 + 45);
  CParamList params;
  for (CScriptVar& v : vars) params.items.push_back(&v);
  vars[0] = 0;  // trunk
  vars[2] = 0;  // slot
  vars[3] = 0;  // first row
  for (size_t k = 4; k < vars.size(); ++k) vars[k] = "keep";
  CScriptVar result;
  getsqlrecord(&params, &result);
  EXPECT_EQ(Describe(&vars[1]), "i1") << "completed";
  EXPECT_EQ(Describe(&result), "i1");
  EXPECT_EQ(Describe(&vars[4]), "t'1'");
  EXPECT_EQ(Describe(&vars[5]), "t'first'");
  for (size_t k = 6; k < 4 + 40; ++k) EXPECT_EQ(Describe(&vars[k]), "t''") << k;
  for (size_t k = 4 + 40; k < vars.size(); ++k) EXPECT_EQ(Describe(&vars[k]), "t'keep'") << k;
}

// ---- statements and failures ------------------------------------------------------------

TEST_P(DbTest, CommandsRunOnThePoolConnectionOfTheirIndex) {
  Load({"r = getdbconn(c)",
        "r2 = putsqlcommand(\"insert into caller (id, note) values (3, 'third')\")",
        "r3 = putsqlcommand(\"update caller set note = 'none' where id = 99\")",
        "r = putsqlrecord(\"select note from caller where id = 3\", out s, out n)",
        "r4 = getsqlrecord(s, 0, out a)"});
  RunToEnd(3);
  EXPECT_EQ(Var("r2", 3), "i1");
  EXPECT_EQ(Var("r3", 3), "i1") << "an update of no row succeeds";
  EXPECT_EQ(Var("n", 3), "i1");
  EXPECT_EQ(Var("a", 3), "t'third'");
}

TEST_P(DbTest, ChineseTextsTravelAsTheScriptsGbkBytes) {
  Load({"r = getdbconn(c)",
        "r2 = putsqlcommand(\"insert into caller (id, name, note) values (5, '张三', '欢迎  再来')\")",
        "r = putsqlrecord(\"select name, note from caller where note like '欢迎%'\", out s, out n)",
        "r3 = getsqlrecord(s, 0, out a, out b)"});
  RunToEnd();
  EXPECT_EQ(Var("r2"), "i1");
  EXPECT_EQ(Var("n"), "i1");
  EXPECT_EQ(Var("a"), "t'" + xvc::Utf8ToGbk("张三") + "'");
  EXPECT_EQ(Var("b"), "t'" + xvc::Utf8ToGbk("欢迎") + "'") << "cut at the two spaces";
}

TEST_P(DbTest, FailingStatementsAreTriedFiveTimesThenGiveZero) {
  Load({"r = getdbconn(c)", "r2 = putsqlrecord(\"select * from no_such_table\", out s, out n)",
        "r3 = putsqlcommand(\"insert into no_such_table values (1)\")"});
  StartPool(conn);
  ASSERT_GT(StepUntilMoved(), 0);
  ASSERT_GT(StepUntilMoved(), 0);
  EXPECT_EQ(Var("r2"), "i0");
  EXPECT_EQ(Var("s"), "i0");
  EXPECT_EQ(Db(0).request.attempts, halyard::kSqlAttempts);
  EXPECT_EQ(Db(0).recordsets[0], nullptr);
  ASSERT_GT(StepUntilMoved(), 0);
  EXPECT_EQ(Var("r3"), "i0");
  EXPECT_EQ(Db(0).request.attempts, halyard::kSqlAttempts);
  // The connection survived its reconnects.
  Load({"r = putsqlrecord(\"select id from caller\", out s, out n)"});
  ASSERT_GT(StepUntilMoved(), 0);
  EXPECT_EQ(Var("r"), "i1");
  EXPECT_EQ(Var("n"), "i2");
}

TEST_P(DbTest, SixTrunksOnFourIndexesQueryAtOnce) {
  StartPool(conn);
  Load({"r = putsqlrecord(\"select id, name from caller order by id\", out s, out n)",
        "r2 = getsqlrecord(s, 1, out a, out b)",
        "r3 = putsqlcommand(\"insert into caller (id) values (7)\")"});
  // Every trunk posts before any is served; they complete in any order.
  for (int round = 0; round < 3; ++round) {
    for (int t = 0; t < kTrunks; ++t) Step(t);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<std::string> start(kTrunks);
    for (int t = 0; t < kTrunks; ++t) start[size_t(t)] = Key(t);
    for (int t = 0; t < kTrunks; ++t)
      while (Key(t) == start[size_t(t)] && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        Step(t);
      }
  }
  for (int t = 0; t < kTrunks; ++t) {
    EXPECT_EQ(Var("r", t), "i1") << t;
    EXPECT_EQ(Var("n", t), "i2") << t;
    EXPECT_EQ(Var("a", t), "t'2'") << t;
    EXPECT_EQ(Var("b", t), "t'x'") << t;
    EXPECT_EQ(Var("r3", t), "i1") << t;
  }
  auto check = setup.OpenRecordSet("select count(*) from caller where id = 7");
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(check->rows.at(0).at(0), "6");
}

TEST_P(DbTest, TheEndOfACallClosesTheRecordSetsButKeepsTheConnection) {
  Load({"r = getdbconn(c)", "r = putsqlrecord(\"select id from caller\", out s, out n)",
        "r = putsqlrecord(\"select id from caller\", out s, out n)"});
  RunToEnd();
  ASSERT_EQ(Var("s"), "i1");
  halyard::DBList* connection = Db(0).connection;
  FreeOneTrunkCard(0);
  for (auto& set : Db(0).recordsets) EXPECT_EQ(set, nullptr);
  EXPECT_EQ(Db(0).connection, connection);
  EXPECT_NE(connection, nullptr);
}

// The shipped example: its database made from the checked-in SQL text, reached through the
// data-source name the script uses, looks up the caller of a real (simulated) call.
class ExampleTest : public DbTest {};

TEST_P(ExampleTest, TheExampleScriptLooksUpTheCaller) {
  const std::string db = home.Path("ivr_demo.db");
  {
    halyard::DatabaseConnection demo;
    ASSERT_TRUE(demo.Open("DRIVER=SQLite3;Database=" + db + ";"));
    std::ifstream in(XVC_SOURCE_DIR "/examples/db/ivr_demo.sql");
    std::string sql, line;
    while (std::getline(in, line)) {
      if (line.rfind("--", 0) == 0) continue;
      sql += line + "\n";
      if (line.find(';') != std::string::npos) {
        ASSERT_TRUE(demo.Execute(sql)) << sql;
        sql.clear();
      }
    }
  }
  const std::string ini = home.Write("odbc.ini", "[ivrdemo]\nDriver=SQLite3\nDatabase=" + db + "\n");
  xvc::test::ScopedEnv odbcIni{"ODBCINI", ini.c_str()};
  std::ifstream in(XVC_SOURCE_DIR "/examples/caller_lookup.xvc", std::ios::binary);
  const std::string gbk{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  run = std::make_unique<ScriptRun>(xvc::GbkToUtf8(gbk), kTrunks);
  ASSERT_TRUE(run->log.Errors().empty()) << run->log.Errors()[0];
  halyard::DatabaseConnection check;
  ASSERT_TRUE(check.Open("DSN=ivrdemo"));
  struct Row {
    const char* caller;
    const char* recorded;  // the phone of the visit the script records
    const char* name;
    const char* rows;
  };
  // A caller number is outside input: one with a quote would rewrite the statement, so the
  // script drops it instead of matching every customer.
  const Row rows[] = {
      {"13800000000", "13800000000", "t'Zhang San'", "i1"},
      {"1' or '1'='1", "", "unset", "i0"},
  };
  int t = 0;
  for (const Row& row : rows) {
    ASSERT_TRUE(reinterpret_cast<SimIncomingCallFn>(xvc::FindExport(sim, "SimIncomingCall"))(t, row.caller, "95500"));
    TrunkBeginRun(t);
    size_t visits = 0;
    for (int line = 0; line < 60 && visits == 0; ++line) {
      ASSERT_GT(StepUntilMoved(t), 0) << Key(t);
      auto set = check.OpenRecordSet(std::string("select phone from visit where phone = '") + row.recorded + "'");
      ASSERT_NE(set, nullptr);
      visits = set->rows.size();
    }
    EXPECT_EQ(visits, 1u) << row.caller << ": the call was recorded";
    EXPECT_EQ(Var("name", t), row.name) << row.caller;
    EXPECT_EQ(Var("rows", t), row.rows) << row.caller;
    ++t;
  }
  EXPECT_EQ(Var("balance", 0), "t'128.50'");
  EXPECT_EQ(Var("vip", 0), "t'TRUE'");
}

INSTANTIATE_TEST_SUITE_P(Sqlite, DbTest, ::testing::Values(std::string("Sqlite")));
INSTANTIATE_TEST_SUITE_P(Sqlite, ExampleTest, ::testing::Values(std::string("Sqlite")));
INSTANTIATE_TEST_SUITE_P(Postgres, DbTest, ::testing::Values(std::string("Postgres")));

// ---- PostgreSQL only: a server that goes away, and a slow query -------------------------

class PostgresFaultTest : public DbTest {};

TEST_P(PostgresFaultTest, SlowQueryNeverHoldsTheSchedulingStep) {
  StartPool(conn);
  Load({"r = putsqlrecord(\"select 1 from pg_sleep(3)\", out s, out n)"});
  const std::string line = Key();
  const auto before = std::chrono::steady_clock::now();
  Step();
  const auto firstStep = std::chrono::steady_clock::now() - before;
  EXPECT_FALSE(Db(0).request.done.load()) << "the query is still running after the step returned";
  EXPECT_LT(firstStep, std::chrono::seconds(1)) << "the step did not wait for the three-second query";
  for (int i = 0; i < 5; ++i) Step();
  EXPECT_FALSE(Db(0).request.done.load()) << "later steps only poll";
  EXPECT_EQ(Key(), line);
  ASSERT_GT(StepUntilMoved(), 0);
  EXPECT_EQ(Var("r"), "i1");
}

TEST_P(PostgresFaultTest, ServerRestartedWhileTheScriptRunsIsReconnected) {
  xvc::test::OwnPostgres server;
  ASSERT_TRUE(server.Started());
  const std::string own = server.State("conn") + "BoolsAsChar=0;";
  halyard::DatabaseConnection admin;
  ASSERT_TRUE(admin.Open(own));
  ASSERT_TRUE(admin.Execute("create table visit (id integer)"));
  ASSERT_TRUE(admin.Execute("insert into visit values (41)"));
  Load({"r = getdbconn(c)", "r2 = putsqlrecord(\"select id from visit\", out s, out n)",
        "r3 = putsqlrecord(\"select id from visit\", out s, out n)", "r4 = getsqlrecord(s, 0, out a)",
        "r5 = putsqlcommand(\"insert into visit values (42)\")"});
  *run->Var(0, "c") = own;
  ASSERT_GT(StepUntilMoved(), 0);
  ASSERT_GT(StepUntilMoved(), 0);
  ASSERT_EQ(Var("r2"), "i1");
  ASSERT_TRUE(server.Run("pause"));
  ASSERT_TRUE(server.Run("resume"));
  ASSERT_GT(StepUntilMoved(), 0);
  EXPECT_EQ(Var("r3"), "i1") << "the query after the restart succeeded";
  EXPECT_GE(Db(0).request.attempts, 2) << "through a reconnect";
  ASSERT_GT(StepUntilMoved(), 0);
  EXPECT_EQ(Var("a"), "t'41'");
  ASSERT_GT(StepUntilMoved(), 0);
  EXPECT_EQ(Var("r5"), "i1");
}

// The server is down when the pool starts: the start returns at once, SQL calls fail at once
// while it stays down, and once it is back the keeper opens the pool and the calls succeed.
TEST_P(PostgresFaultTest, ServerDownWhenThePoolStartsFailsFastAndConnectsLater) {
  xvc::test::OwnPostgres server;
  ASSERT_TRUE(server.Started());
  const std::string own = server.State("conn") + "BoolsAsChar=0;";
  {
    halyard::DatabaseConnection admin;
    ASSERT_TRUE(admin.Open(own));
    ASSERT_TRUE(admin.Execute("create table visit (id integer)"));
  }
  ASSERT_TRUE(server.Run("pause"));

  const auto before = std::chrono::steady_clock::now();
  StartDBPool(own.c_str());
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
  Load({"r = putsqlcommand(\"insert into visit values (1)\")", "r2 = putsqlcommand(\"insert into visit values (2)\")"});
  const auto sqlStart = std::chrono::steady_clock::now();
  ASSERT_GT(StepUntilMoved(), 0);
  EXPECT_EQ(Var("r"), "i0");
  EXPECT_LT(std::chrono::steady_clock::now() - sqlStart, std::chrono::milliseconds(500)) << "failed at once";

  ASSERT_TRUE(server.Run("resume"));
  ASSERT_TRUE(WaitPoolOpen()) << "the keeper opened the pool once the server was back";
  ASSERT_GT(StepUntilMoved(), 0);
  EXPECT_EQ(Var("r2"), "i1");
  halyard::DatabaseConnection check;
  ASSERT_TRUE(check.Open(own));
  auto rows = check.OpenRecordSet("select id from visit");
  ASSERT_NE(rows, nullptr);
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(rows->rows[0][0], "2");
}

// A server that takes the connection and never answers holds each attempt for the login
// timeout: the pool start and the trunks' SQL calls must not wait for it.
TEST_P(PostgresFaultTest, SilentServerHoldsNeitherThePoolStartNorTheCalls) {
  const int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(silent, 16), 0);  // connections complete in the backlog, nobody answers
  socklen_t length = sizeof at;
  getsockname(silent, reinterpret_cast<sockaddr*>(&at), &length);
  const std::string text = "DRIVER=PostgreSQL ANSI;Server=127.0.0.1;Port=" + std::to_string(ntohs(at.sin_port)) +
                           ";Database=ivrtest;UID=xvc;";
  const auto before = std::chrono::steady_clock::now();
  StartDBPool(text.c_str());
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
  Load({"r = putsqlcommand(\"insert into caller (id) values (9)\")"});
  const auto sqlStart = std::chrono::steady_clock::now();
  ASSERT_GT(StepUntilMoved(), 0);
  EXPECT_EQ(Var("r"), "i0");
  EXPECT_LT(std::chrono::steady_clock::now() - sqlStart, std::chrono::milliseconds(500));
  close(silent);
}

INSTANTIATE_TEST_SUITE_P(Postgres, PostgresFaultTest, ::testing::Values(std::string("Postgres")));

}  // namespace
