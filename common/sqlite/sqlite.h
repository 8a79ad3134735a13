// SQLite, wrapped once: an owned connection, prepared statements with bound
// parameters (every SQL text is a constant; values never go into it), a
// statement cache per connection, and the write frame every store uses.
// Failures are SQLite's own error texts, unchanged.
//
// A connection is used by one thread at a time: its store's lock serializes
// it, and it is opened without SQLite's per-connection mutex. All of it
// blocks; callers run it on the blocking pool.
#pragma once

#include "common/errors/core_error.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace brackmoor::common::sqlite {

/// A failure: SQLite's text (or the wrapper's for misuse), and SQLite's
/// extended result code when SQLite made it.
struct SqliteError {
  std::string message;
  int code = 0;
};

template <class T>
using SqliteResult = std::expected<T, SqliteError>;
using SqliteStatus = std::expected<void, SqliteError>;

/// The failure as a store reports it: a storage error with SQLite's text alone.
inline std::unexpected<CoreError> storage_error(SqliteError error) {
  return std::unexpected(CoreError::storage(std::move(error.message)));
}

/// The wrapper's own texts for misuse (SQLite's texts pass unchanged).
inline constexpr std::string_view kConnectionClosedText = "database connection is closed";
inline constexpr std::string_view kNoStatementText = "SQL text holds no statement";
inline constexpr std::string_view kSeveralStatementsText = "SQL text holds more than one statement";
inline constexpr std::string_view kPathWithNulText = "database path contains a NUL byte";

/// A value bound to a parameter or read from a column.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, std::vector<std::uint8_t>>;

/// How a connection is opened. Always without SQLite's per-connection mutex,
/// with extended result codes, and never through a file: URI.
struct OpenOptions {
  bool create = true;  ///< create the file when it is missing
  bool read_only = false;
  bool no_follow = true;  ///< refuse a path that is a symbolic link (SQLITE_OPEN_NOFOLLOW)
  /// A VFS registered by name (tests use one that fails writes on demand);
  /// empty for the default.
  std::string vfs;
};

class Connection;

/// A prepared statement. Parameters are numbered from 1; columns from 0.
/// A statement must not outlive the thread's hold on its connection; one
/// left over after the connection closed only finalizes itself.
class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  /// Finalizes the statement, or hands a cached one back reset and unbound.
  ~Statement();

  SqliteStatus bind_null(int index);
  SqliteStatus bind(int index, std::int64_t value);
  SqliteStatus bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  SqliteStatus bind(int index, double value);
  /// Binds a text (an empty text is text, not NULL).
  SqliteStatus bind(int index, std::string_view text);
  SqliteStatus bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  /// A C string; a null pointer binds NULL.
  SqliteStatus bind(int index, const char* text);
  /// A text, or NULL when none.
  SqliteStatus bind(int index, const std::optional<std::string>& text);
  /// An integer, or NULL when none.
  SqliteStatus bind(int index, const std::optional<std::int64_t>& value);
  /// Whatever the value holds (monostate binds NULL).
  SqliteStatus bind(int index, const Value& value);
  /// Binds bytes (an empty span is an empty BLOB, not NULL).
  SqliteStatus bind_blob(int index, std::span<const std::uint8_t> bytes);
  /// Binds `values` to the parameters 1, 2, … in order; the first failure.
  template <class... Values>
  SqliteStatus bind_all(const Values&... values);

  /// Steps once: true when a row is ready, false when the statement is done.
  SqliteResult<bool> step();
  /// Steps to the end, ignoring rows (an INSERT, UPDATE or DELETE).
  SqliteStatus run();
  /// Resets the statement and clears its bindings, for the next use.
  void reset();

  int column_count() const;
  bool column_is_null(int index) const;
  std::int64_t column_int64(int index) const;
  double column_double(int index) const;
  std::string column_text(int index) const;
  /// The column's text where SQLite holds it: valid until the statement
  /// steps, resets or is finalized.
  std::string_view column_view(int index) const;
  std::vector<std::uint8_t> column_blob(int index) const;
  /// The column's text, or none when it is NULL.
  std::optional<std::string> column_optional_text(int index) const;
  /// The column's integer, or none when it is NULL.
  std::optional<std::int64_t> column_optional_int64(int index) const;
  /// The column as the type SQLite stored it.
  Value column_value(int index) const;
  std::string column_name(int index) const;

 private:
  friend class Connection;
  struct CacheSlot;
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::weak_ptr<CacheSlot> slot) noexcept;
  SqliteError error_of(int code) const;
  void release() noexcept;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  /// The cache entry a cached statement goes back to; expired once the
  /// connection closed.
  std::weak_ptr<CacheSlot> slot_;
};

/// An open database connection; closed when destroyed.
class Connection {
 public:
  /// Opens `path` with the options; SQLite's text on failure (the half-open
  /// handle is closed).
  static SqliteResult<Connection> open(const std::filesystem::path& path, const OpenOptions& options = {});
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  /// Runs a batch of statements separated by semicolons (no parameters;
  /// rows are ignored). Stops at the first failure.
  SqliteStatus execute(std::string_view sql);
  /// A new prepared statement for one SQL text (exactly one statement).
  SqliteResult<Statement> prepare(std::string_view sql);
  /// The connection's cached statement for this SQL text (prepared on first
  /// use, reset and unbound after every use). The SQL must be a constant.
  /// While one is in use, the same text gets a fresh statement.
  SqliteResult<Statement> cached(std::string_view sql);

  /// Whether the connection is outside any transaction.
  bool autocommit() const;
  /// Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  /// SQLite's text for the connection's last failure.
  std::string last_error() const;
  /// Whether the connection is still open.
  bool is_open() const noexcept { return db_ != nullptr; }
  /// Closes now (cached statements first); a failure's text. Later calls do
  /// nothing.
  SqliteStatus close();

  sqlite3* native_handle() const noexcept { return db_; }

 private:
  explicit Connection(sqlite3* db);
  struct Cache;
  SqliteError error_of(int code) const;

  sqlite3* db_ = nullptr;
  std::unique_ptr<Cache> cache_;
};

/// The column names of a table, in order (PRAGMA table_info); empty when the
/// table does not exist.
SqliteResult<std::vector<std::string>> read_table_columns(Connection& connection, std::string_view table);

template <class... Values>
SqliteStatus Statement::bind_all(const Values&... values) {
  int index = 0;
  SqliteStatus status;
  // Stops binding at the first failure; the fold's && short-circuits.
  (void)((status = bind(++index, values), status.has_value()) && ...);
  return status;
}

}  // namespace brackmoor::common::sqlite

#include "common/sqlite/write_transaction.h"
