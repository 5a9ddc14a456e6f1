// Single-row queries through the SQL functions of a running script — putsqlrecord on the
// query thread, then getsqlrecord and closesqlrecord — against the same queries typed into
// unixODBC's isql, on the same database in the same run: SQLite in a file, and PostgreSQL on
// a server this program starts on loopback. The script is stepped without the host's 10 ms
// pass (it only yields between steps), so the figure is the pool's own latency per query.
//
// XVC_BENCH_SHORT=1: 200 queries a round and one round of each side. A run whose queries
// failed, or whose pool never opened, prints no figure and exits non-zero.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "core/core_state.h"
#include "core/db_pool.h"
#include "core/halyard.h"
#include "bench_short.h"
#include "free_ports.h"
#include "scoped_env.h"
#include "script/system/vsystem.h"
#include "temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
const int kQueries = BenchShort() ? 200 : 1000;
const int kRounds = BenchShort() ? 1 : 3;
// How long the pool may take to open its connection in the background (a server's start-up
// included) before the run counts as failed.
constexpr double kPoolOpenLimitSeconds = 30;
const char* const kQuery = "select name from customer where id = 7";

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

bool Prepare(const std::string& conn) {
  halyard::DatabaseConnection db;
  if (!db.Open(conn)) return false;
  db.Execute("drop table customer");
  if (!db.Execute("create table customer (id integer primary key, name varchar(20))")) return false;
  for (int id = 1; id <= 20; ++id)
    if (!db.Execute("insert into customer values (" + std::to_string(id) + ", 'caller " + std::to_string(id) + "')"))
      return false;
  return true;
}

// The pool opens its connection in the background: a query sent before it is open fails at
// once, as the host's calls do, and would be timed as a failure. Waits until the keeper has
// opened it; false when it did not within the limit.
bool WaitForPool() {
  const auto start = Clock::now();
  const halyard::DBList* entry = halyard::TheDatabaseWorker().slots[0];
  if (!entry || !entry->connection) return false;
  while (!entry->connection->Connected()) {
    if (Seconds(start) > kPoolOpenLimitSeconds) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Seconds per query through the script functions; 0 when a query failed.
double OurSecondsPerQuery(const std::string& conn) {
  halyard::TheDatabaseWorker().Forget();
  StartDBPool(conn.c_str());
  if (!WaitForPool()) {
    std::fprintf(stderr, "the pool did not open its connection within %.0f s\n", kPoolOpenLimitSeconds);
    return 0;
  }
  CVSystem system(0, 1, false);
  const std::string script = std::string("function voicemain()\r\n  dim r, s, n, a, k, bad\r\n") +
                             "  r = putsqlrecord(\"" + kQuery + "\", out s, out n)\r\n" +
                             "  r = getsqlrecord(s, 0, out a)\r\n"
                             "  if a <> \"caller 7\" then\r\n    bad = 1\r\n  end if\r\n"
                             "  r = closesqlrecord(s)\r\n  k = k + 1\r\nend function\r\n";
  system.LoadScript("/bench/db.xvc", script.c_str(), int(script.size()), true);
  system.InitOneTrunk(0);
  CRunFuncBase* main = system.funcTable.at("voicemain").get();
  const auto count = [&] { return int(main->GetOneTrunkVar(0, "k")->Number()); };
  const auto start = Clock::now();
  while (count() < kQueries) {
    system.RunTrunk(0);
    // The host would sleep between passes; yielding keeps the poll from taking the processor
    // that the query thread and the server need, without adding a fixed delay.
    std::this_thread::yield();
    if (Seconds(start) > 120) return 0;
  }
  const double seconds = Seconds(start);
  const CScriptVar* bad = main->GetOneTrunkVar(0, "bad");
  if (bad && bad->IsSet()) return 0;
  return seconds / kQueries;
}

// Seconds per query through isql reading the same queries from a file, one connection for
// all of them, as ours has; its start-up is spread over the queries.
double IsqlSecondsPerQuery(const std::string& conn, const xvc::test::TempDir& dir) {
  const std::string isql = ISQL_PROGRAM;
  if (isql.empty() || access(isql.c_str(), X_OK) != 0) return 0;
  const std::string input = dir.Path("queries.sql");
  {
    std::ofstream out(input);
    for (int i = 0; i < kQueries; ++i) out << kQuery << "\n";
  }
  const std::string command =
      isql + " -b -k '" + conn + "' < " + input + " > " + dir.Path("isql.out") + " 2>&1";
  const auto start = Clock::now();
  const int status = std::system(command.c_str());
  const double seconds = Seconds(start);
  std::ifstream answers(dir.Path("isql.out"));
  int rows = 0;
  for (std::string line; std::getline(answers, line);)
    if (line.find("caller 7") != std::string::npos) ++rows;
  if (status != 0 || rows != kQueries) {
    std::fprintf(stderr, "isql answered %d of %d queries\n", rows, kQueries);
    return 0;
  }
  return seconds / kQueries;
}

bool Measure(const char* name, const std::string& conn, const xvc::test::TempDir& dir) {
  if (!Prepare(conn)) {
    std::fprintf(stderr, "%s: the database could not be prepared\n", name);
    return false;
  }
  // Rounds alternate between the two, and each side keeps its best round: the machine is
  // shared, and a busy moment should not decide the ratio.
  double ours = 0, theirs = 0;
  for (int round = 0; round < kRounds; ++round) {
    const double a = OurSecondsPerQuery(conn);
    const double b = IsqlSecondsPerQuery(conn, dir);
    if (a <= 0 || b <= 0) {
      std::fprintf(stderr, "%s: a measurement failed\n", name);
      return false;
    }
    ours = round == 0 ? a : std::min(ours, a);
    theirs = round == 0 ? b : std::min(theirs, b);
  }
  std::printf("query_us_%s: %.1f us\n", name, ours * 1e6);
  std::printf("isql_query_us_%s: %.1f us\n", name, theirs * 1e6);
  std::printf("ratio_vs_isql_%s: %.2f\n", name, theirs / ours);
  std::fflush(stdout);
  return true;
}

}  // namespace

int main() {
  xvc::test::TempDir home;
  xvc::test::ScopedEnv env{"XVC_HOME", home.Dir().c_str()};
  home.Write("CTI.ini", "[板卡配置]\n驱动程序=SimExchange\n[模拟交换机]\n外线数=1\n内线数=0\n"
                        "[数据库连接池配置]\n连接个数=1\n[CTI网络配置]\n服务器端口=" +
                            std::to_string(xvc::test::FreeTcpPort()) + "\n");
  int32_t ft, tc, fu, uc, ff, fc;
  if (!InitHalyard(&ft, &tc, &fu, &uc, &ff, &fc)) {
    std::fprintf(stderr, "the core did not start\n");
    return 1;
  }
  bool ok = Measure("sqlite", "DRIVER=SQLite3;Database=" + home.Path("bench.db") + ";", home);

  xvc::test::TempDir state;
  const std::string server = std::string("bash ") + XVC_SOURCE_DIR "/tests/support/postgres_server.sh ";
  if (std::system((server + "start " + state.Dir() + " >&2").c_str()) != 0) {
    std::fprintf(stderr, "the PostgreSQL server did not start\n");
    return 1;
  }
  std::string conn;
  std::getline(std::ifstream(state.Path("conn")), conn);
  ok = Measure("postgresql", conn, home) && ok;
  halyard::TheDatabaseWorker().Forget();  // the connections close before the server goes
  (void)std::system((server + "stop " + state.Dir()).c_str());
  return ok ? 0 : 1;
}
