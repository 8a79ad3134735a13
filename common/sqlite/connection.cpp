// The connection: opening, batches, prepared and cached statements, closing.
#include "common/sqlite/statement_internal.h"

#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

namespace brackmoor::common::sqlite {

namespace connection_detail {

// Owns one SQLite handle and turns SQLite's result codes into returned errors. A script runs to
// its end inside execute, while prepare and cached each hand out a single Statement for the caller
// to step. Cached statements move between a slot in the cache and the caller, so a slot is empty
// while its statement is in use. A null db_ marks a connection that was closed or moved from, and
// the cache pointer is then null as well, which is why db_ is tested before the cache is touched.
struct SqlHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// Whether `rest` holds only what may trail a single statement.
bool only_separators(std::string_view rest) { return rest.find_first_not_of(" \t\r\n;") == std::string_view::npos; }

// The name handed to SQLite. A relative path that starts with "file:" would
// be read as a URI where SQLite was built to accept them; "./" keeps it a
// plain file name.
std::string sqlite_file_name(const std::filesystem::path& path) {
  const std::string& native = path.native();
  // "file:a.db" becomes "./file:a.db"; an absolute path starts with a slash and needs no change.
  if (path.is_relative() && native.starts_with("file:")) return "./" + native;
  return native;
}

}  // namespace connection_detail

/// The cached statements of one connection, by SQL text. Slots live as
/// long as the cache; a statement lent out finds its slot through a weak
/// reference, which expires when the connection closes.
struct Connection::Cache {
  // The transparent hash and equal_to<> let find take a string_view, so a hit builds no
  // std::string.
  std::unordered_map<std::string, std::shared_ptr<Statement::CacheSlot>, connection_detail::SqlHash, std::equal_to<>>
      slots;

  Cache() = default;
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;
  ~Cache() {
    for (auto& [sql, slot] : slots) {
      // Only idle statements are finalized here. For one that is lent out `idle` is null, which
      // sqlite3_finalize ignores.
      sqlite3_finalize(std::exchange(slot->idle, nullptr));
    }
  }
};

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_unique<Cache>()) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  // Without this test a self-move would close the connection it is meant to keep.
  if (this != &other) {
    (void)close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() { (void)close(); }

SqliteResult<Connection> Connection::open(const std::filesystem::path& path, const OpenOptions& options) {
  // SQLite takes a C string and would stop at the NUL, opening a different, shorter name.
  if (path.native().find('\0') != std::string::npos) return std::unexpected(misuse_error(kPathWithNulText));
  // SQLite takes no lock of its own for this handle, so two threads must not use the connection at
  // the same time.
  int flags = SQLITE_OPEN_NOMUTEX;
#ifdef SQLITE_OPEN_EXRESCODE
  flags |= SQLITE_OPEN_EXRESCODE;
#endif
  if (options.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (options.create) flags |= SQLITE_OPEN_CREATE;
  }
  if (options.no_follow) flags |= SQLITE_OPEN_NOFOLLOW;
  const std::string name = connection_detail::sqlite_file_name(path);
  sqlite3* db = nullptr;
  const int code = sqlite3_open_v2(name.c_str(), &db, flags, options.vfs.empty() ? nullptr : options.vfs.c_str());
  if (code != SQLITE_OK) {
    // A failed open usually still yields a handle that holds the message, so the error is read
    // before the handle is closed.
    SqliteError error = sqlite_error(db, code);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  // Also covers builds without the open flag above.
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

SqliteError Connection::error_of(int code) const { return sqlite_error(db_, code); }

// Runs the statements one by one and stops at the first failure. Earlier ones are not rolled back:
// outside a transaction, "CREATE TABLE a(x); oops" leaves table a behind.
SqliteStatus Connection::execute(std::string_view sql) {
  if (db_ == nullptr) return std::unexpected(misuse_error(kConnectionClosedText));
  while (!sql.empty()) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const int prepared = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    if (prepared != SQLITE_OK) return std::unexpected(error_of(prepared));
    // `tail` points just past the statement compiled, so each pass starts at the next one.
    sql.remove_prefix(static_cast<std::size_t>(tail - sql.data()));
    if (stmt == nullptr) continue;  // white space or a comment
    // Rows are discarded; stepping on to the end lets the statement finish its work.
    int stepped = SQLITE_ROW;
    while (stepped == SQLITE_ROW) stepped = sqlite3_step(stmt);
    std::optional<SqliteError> failure;
    // Copied before the finalize, since later calls on the handle may replace its message.
    if (stepped != SQLITE_DONE) failure = error_of(stepped);
    sqlite3_finalize(stmt);
    if (failure) return std::unexpected(std::move(*failure));
  }
  return {};
}

SqliteResult<Statement> Connection::prepare(std::string_view sql) {
  if (db_ == nullptr) return std::unexpected(misuse_error(kConnectionClosedText));
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int prepared = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &stmt, &tail);
  if (prepared != SQLITE_OK) return std::unexpected(error_of(prepared));
  if (stmt == nullptr) return std::unexpected(misuse_error(kNoStatementText));
  // "SELECT 1; " passes, but "SELECT 1; SELECT 2" is refused, and so is a comment after the
  // semicolon.
  if (!connection_detail::only_separators(sql.substr(static_cast<std::size_t>(tail - sql.data())))) {
    sqlite3_finalize(stmt);
    return std::unexpected(misuse_error(kSeveralStatementsText));
  }
  return Statement(db_, stmt, {});
}

SqliteResult<Statement> Connection::cached(std::string_view sql) {
  if (db_ == nullptr) return std::unexpected(misuse_error(kConnectionClosedText));
  auto found = cache_->slots.find(sql);
  if (found == cache_->slots.end()) {
    found = cache_->slots.emplace(std::string(sql), std::make_shared<Statement::CacheSlot>()).first;
  }
  const std::shared_ptr<Statement::CacheSlot>& slot = found->second;
  // Taking the statement empties the slot, so a second request for the same text meanwhile
  // prepares a separate statement instead of sharing one that is being stepped.
  if (slot->idle != nullptr) return Statement(db_, std::exchange(slot->idle, nullptr), slot);
  // On failure the empty slot stays in the map, and the next call with this text tries again.
  auto prepared = prepare(sql);
  if (!prepared) return prepared;
  prepared->slot_ = slot;
  return prepared;
}

bool Connection::autocommit() const { return db_ == nullptr || sqlite3_get_autocommit(db_) != 0; }

std::int64_t Connection::changes() const { return db_ == nullptr ? 0 : sqlite3_changes64(db_); }

std::string Connection::last_error() const {
  return db_ == nullptr ? std::string(kConnectionClosedText) : std::string(sqlite3_errmsg(db_));
}

SqliteStatus Connection::close() {
  if (db_ == nullptr) return {};
  // Goes first: idle statements left unfinalized would keep the handle alive after
  // sqlite3_close_v2.
  cache_.reset();
  sqlite3* db = std::exchange(db_, nullptr);
  // close_v2: a statement still lent out keeps the handle alive until it
  // finalizes itself.
  const int code = sqlite3_close_v2(db);
  // The text comes from the code alone, as db_ is already null and the handle may be gone.
  if (code != SQLITE_OK) return std::unexpected(SqliteError{sqlite3_errstr(code), code});
  return {};
}

SqliteResult<std::vector<std::string>> read_table_columns(Connection& connection, std::string_view table) {
  static constexpr std::string_view kTableColumnsSql = "SELECT name FROM pragma_table_info(?1) ORDER BY cid";
  auto statement = connection.cached(kTableColumnsSql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto bound = statement->bind(1, table); !bound) return std::unexpected(std::move(bound.error()));
  std::vector<std::string> columns;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return columns;
    columns.push_back(statement->column_text(0));
  }
}

}  // namespace brackmoor::common::sqlite
