#pragma once
// The databases of xvctest: an SQLite file made from a .sql script before a scenario file's
// first run, and the rows of a query read after a call, through ODBC as the flows reach
// their databases.
#include <string>
#include <vector>

namespace xvctest {

using Rows = std::vector<std::vector<std::string>>;

// Runs every statement of the script into a new SQLite file at `database` (replacing one).
bool MakeSqliteDatabase(const std::string& script, const std::string& database, std::string* problem);
// Runs the statements of a script (separated by ";" at the end of a line; "--" lines are
// comments) over an ODBC connection, for a server's database.
bool RunSqlScript(const std::string& connection, const std::string& script, std::string* problem);
// Every row of `sql` over the ODBC connection text, each column as text ("" for NULL).
bool QueryRows(const std::string& connection, const std::string& sql, Rows* rows, std::string* problem);
// Rows as a report shows them: "| a | b |" lines, or "no rows".
std::string RowsText(const Rows& rows);

}  // namespace xvctest
