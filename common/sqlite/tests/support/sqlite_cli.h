// The sqlite3 program as the tests' independent reader of database files.
#pragma once

#include <filesystem>
#include <string>

namespace brackmoor::common::sqlite::testing {

/// What one run of the sqlite3 program answered.
struct SqliteCliRun {
  int exit_code = -1;  ///< -1 when it could not start or did not exit normally
  std::string out;     ///< standard output
  std::string err;     ///< standard error
};

/// Runs `sqlite3 -batch <database> <sql>` (the SQL may be a dot command such
/// as ".schema") with no standard input and waits for it to end.
SqliteCliRun run_sqlite_cli(const std::filesystem::path& database, const std::string& sql);

/// The standard output of a run that must succeed; fails the calling test
/// (and answers "") otherwise.
std::string sqlite_cli_output(const std::filesystem::path& database, const std::string& sql);

}  // namespace brackmoor::common::sqlite::testing
