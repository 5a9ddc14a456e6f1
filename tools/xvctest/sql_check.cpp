/*
 * Prepares a scenario's database and reads rows back from it. MakeSqliteDatabase builds a new
 * SQLite file through SQLite's own interface, while RunSqlScript and QueryRows go through ODBC
 * with a connection string. QueryRows opens and closes its own connection on every call, and
 * RunSqlScript sends each statement through it. Failures return false with the reason in the
 * caller's problem string.
 */
#include "tools/xvctest/sql_check.h"

#include <sql.h>
#include <sqlext.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/encoding.h"

namespace xvctest {
namespace {

std::string Diagnostic(SQLSMALLINT type, SQLHANDLE handle) {
  SQLCHAR state[6] = {}, text[512] = {};
  SQLINTEGER native = 0;
  SQLSMALLINT length = 0;
  // Reads only the first diagnostic record, and must run while the handle is still allocated.
  if (!SQL_SUCCEEDED(SQLGetDiagRec(type, handle, 1, state, &native, text, sizeof text, &length))) return "(no detail)";
  return std::string(reinterpret_cast<char*>(state)) + ": " + reinterpret_cast<char*>(text);
}

// The three ODBC handles of one query, freed in order whatever happens.
struct Handles {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  // Set only after a successful connect, so the destructor does not disconnect a handle that never
  // was connected.
  bool connected = false;
  ~Handles() {
    // ODBC wants the reverse of the order of creation: statement, connection, connection handle,
    // environment.
    if (stmt) SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    if (connected) SQLDisconnect(dbc);
    if (dbc) SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    if (env) SQLFreeHandle(SQL_HANDLE_ENV, env);
  }
};

}  // namespace

bool MakeSqliteDatabase(const std::string& script, const std::string& database, std::string* problem) {
  std::ifstream in(script, std::ios::binary);
  if (!in) {
    *problem = "cannot read the database script " + script;
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::error_code ignored;
  // Starts from an empty file, so tables of an earlier run cannot clash with the script. The
  // script was opened first, so an unreadable one leaves the old database in place.
  std::filesystem::remove(database, ignored);
  sqlite3* db = nullptr;
  if (sqlite3_open(database.c_str(), &db) != SQLITE_OK) {
    *problem = "cannot make the database " + database + ": " + sqlite3_errmsg(db);
    // SQLite normally hands out a handle even when opening fails; it holds the message read above
    // and still has to be closed.
    sqlite3_close(db);
    return false;
  }
  char* error = nullptr;
  const bool ok = sqlite3_exec(db, text.str().c_str(), nullptr, nullptr, &error) == SQLITE_OK;
  if (!ok) *problem = "the database script " + script + " failed: " + (error ? error : "?");
  // The message was allocated by SQLite and must go back to it; null is allowed.
  sqlite3_free(error);
  sqlite3_close(db);
  return ok;
}

bool RunSqlScript(const std::string& connection, const std::string& script, std::string* problem) {
  std::ifstream in(script);
  if (!in) {
    *problem = "cannot read the database script " + script;
    return false;
  }
  std::string statement;
  for (std::string line; std::getline(in, line);) {
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line.compare(first, 2, "--") == 0) continue;
    statement += line + "\n";
    const size_t last = line.find_last_not_of(" \t\r");
    // A statement ends where a line's last visible character is ';', so it may span several lines.
    if (line[last] != ';') continue;
    Rows ignored;
    // Each statement has a connection of its own, so session settings do not carry over to the
    // next. The first failure stops the script.
    if (!QueryRows(connection, statement, &ignored, problem)) {
      *problem = script + ": " + *problem;
      return false;
    }
    statement.clear();
  }
  return true;
}

bool QueryRows(const std::string& connection, const std::string& sql, Rows* rows, std::string* problem) {
  Handles h;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &h.env);
  // The version must be set before a connection handle can be allocated from the environment.
  SQLSetEnvAttr(h.env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLAllocHandle(SQL_HANDLE_DBC, h.env, &h.dbc);
  SQLCHAR out[1024];
  SQLSMALLINT outLength = 0;
  if (!SQL_SUCCEEDED(SQLDriverConnect(h.dbc, nullptr, (SQLCHAR*)connection.c_str(), SQL_NTS, out, sizeof out,
                                      &outLength, SQL_DRIVER_NOPROMPT))) {
    *problem = "cannot connect to " + connection + ": " + Diagnostic(SQL_HANDLE_DBC, h.dbc);
    return false;
  }
  h.connected = true;
  SQLAllocHandle(SQL_HANDLE_STMT, h.dbc, &h.stmt);
  if (!SQL_SUCCEEDED(SQLExecDirect(h.stmt, (SQLCHAR*)sql.c_str(), SQL_NTS))) {
    *problem = "the query failed: " + Diagnostic(SQL_HANDLE_STMT, h.stmt);
    return false;
  }
  SQLSMALLINT columns = 0;
  SQLNumResultCols(h.stmt, &columns);
  // Cleared only once the query has succeeded; on failure the caller's rows stay as they were.
  rows->clear();
  // A statement without a result set has nothing to fetch, so the rows stay empty.
  while (SQL_SUCCEEDED(SQLFetch(h.stmt))) {
    std::vector<std::string>& row = rows->emplace_back();
    for (SQLUSMALLINT c = 1; c <= columns; ++c) {
      char cell[4096];
      SQLLEN length = 0;
      // ODBC counts columns from 1. NULL becomes an empty cell and so looks the same as an empty
      // string.
      if (!SQL_SUCCEEDED(SQLGetData(h.stmt, c, SQL_C_CHAR, cell, sizeof cell, &length)) || length == SQL_NULL_DATA)
        row.emplace_back();
      else
        row.emplace_back(xvc::IsValidUtf8(cell) ? std::string(cell) : xvc::GbkToUtf8(cell));
    }
  }
  return true;
}

// Each row starts with a line end, so the table begins below the text it is added to: cells '1'
// and 'open' give '| 1 | open |', indented by four blanks.
std::string RowsText(const Rows& rows) {
  if (rows.empty()) return "no rows";
  std::string text;
  for (const auto& row : rows) {
    text += "\n    |";
    for (const std::string& cell : row) text += " " + cell + " |";
  }
  return text;
}

}  // namespace xvctest
