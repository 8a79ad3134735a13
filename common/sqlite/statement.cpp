// Prepared statements: binding, stepping and reading columns.
#include "common/sqlite/statement_internal.h"

#include <utility>

namespace brackmoor::common::sqlite {

// SQLite keeps the message and extended code per connection, so this must run before any other
// call on `db` replaces them. The code returned is then the one read from the connection, not the
// `code` argument: a duplicate primary key yields SQLITE_CONSTRAINT_PRIMARYKEY rather than plain
// SQLITE_CONSTRAINT.
SqliteError sqlite_error(sqlite3* db, int code) {
  if (db == nullptr) return SqliteError{sqlite3_errstr(code), code};
  return SqliteError{sqlite3_errmsg(db), sqlite3_extended_errcode(db)};
}

SqliteError misuse_error(std::string_view text) { return SqliteError{std::string(text), SQLITE_MISUSE}; }

namespace statement_detail {

// Callers pass the bind call itself as `code`, so it has just run when the error text is read. An
// emptied statement has a null `db_` too, and its text then comes from the code alone.
SqliteStatus bind_result(sqlite3* db, int code) {
  if (code == SQLITE_OK) return {};
  return std::unexpected(sqlite_error(db, code));
}

// SQLite binds NULL for a null data pointer, so an empty text or BLOB needs
// one that is not null.
constexpr char kEmptyBytes[1] = {};

}  // namespace statement_detail

Statement::Statement(sqlite3* db, sqlite3_stmt* stmt, std::weak_ptr<CacheSlot> slot) noexcept
    : db_(db), stmt_(stmt), slot_(std::move(slot)) {}

// The source is left with null handles, so its destructor returns early and the statement is given
// back once.
Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      slot_(std::move(other.slot_)) {}

// The old statement must go back before the members are overwritten, because release() needs its
// own `slot_` to find the cache entry. Without the self check, a self-assignment would give away
// the statement it is meant to keep.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    slot_ = std::move(other.slot_);
  }
  return *this;
}

Statement::~Statement() { release(); }

// A statement is either parked in its slot for the next use or finalized. One slot holds one idle
// statement: if two copies of a text share it, the first released is parked and the second finds
// `idle` taken and is finalized.
void Statement::release() noexcept {
  if (stmt_ == nullptr) return;
  sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
  // lock() yields null for a statement without a slot and for an expired one; otherwise it keeps
  // the slot alive until the handle is stored.
  if (auto slot = slot_.lock(); slot && slot->idle == nullptr) {
    // Resetting ends a read left midway, which would otherwise stay open while the statement sits
    // idle. The result is ignored because it repeats the last step's failure, which step() has
    // already reported.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    slot->idle = stmt;
  } else {
    // Not cached, a second copy of a text in use, or its connection closed.
    sqlite3_finalize(stmt);
  }
  slot_.reset();
  db_ = nullptr;
}

SqliteError Statement::error_of(int code) const { return sqlite_error(db_, code); }

SqliteStatus Statement::bind_null(int index) {
  return statement_detail::bind_result(db_, sqlite3_bind_null(stmt_, index));
}

SqliteStatus Statement::bind(int index, std::int64_t value) {
  return statement_detail::bind_result(db_, sqlite3_bind_int64(stmt_, index, value));
}

SqliteStatus Statement::bind(int index, double value) {
  return statement_detail::bind_result(db_, sqlite3_bind_double(stmt_, index, value));
}

// The explicit size keeps embedded NUL bytes: "nul\0inside" binds as 10 bytes. SQLITE_TRANSIENT
// makes SQLite copy the text before returning, so the view may die right after the call.
SqliteStatus Statement::bind(int index, std::string_view text) {
  const char* data = text.empty() ? statement_detail::kEmptyBytes : text.data();
  return statement_detail::bind_result(
      db_, sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

// Without this overload a literal would be ambiguous between the string_view and string ones. The
// length runs to the first NUL.
SqliteStatus Statement::bind(int index, const char* text) {
  if (text == nullptr) return bind_null(index);
  return bind(index, std::string_view(text));
}

SqliteStatus Statement::bind(int index, const std::optional<std::string>& text) {
  if (!text) return bind_null(index);
  return bind(index, std::string_view(*text));
}

SqliteStatus Statement::bind(int index, const std::optional<std::int64_t>& value) {
  if (!value) return bind_null(index);
  return bind(index, *value);
}

SqliteStatus Statement::bind(int index, const Value& value) {
  return std::visit(
      [&](const auto& held) -> SqliteStatus {
        using Held = std::decay_t<decltype(held)>;
        // Monostate and byte vectors need their own branches: passed to bind() they would convert
        // back to a Value and call this overload again without end.
        if constexpr (std::is_same_v<Held, std::monostate>) {
          return bind_null(index);
        } else if constexpr (std::is_same_v<Held, std::vector<std::uint8_t>>) {
          return bind_blob(index, held);
        } else if constexpr (std::is_same_v<Held, std::string>) {
          return bind(index, std::string_view(held));
        } else {
          return bind(index, held);
        }
      },
      value);
}

SqliteStatus Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  const void* data = bytes.empty() ? static_cast<const void*>(statement_detail::kEmptyBytes) : bytes.data();
  return statement_detail::bind_result(db_, sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT));
}

// Three outcomes, so callers must tell an error from false. Stepping again after false runs the
// statement from the start with the same bindings.
SqliteResult<bool> Statement::step() {
  if (stmt_ == nullptr) return std::unexpected(misuse_error(kConnectionClosedText));
  const int code = sqlite3_step(stmt_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  return std::unexpected(error_of(code));
}

// The statement is left stepped, on success and on failure alike; call reset() before binding
// again, or SQLite refuses the bind as misuse.
SqliteStatus Statement::run() {
  while (true) {
    auto stepped = step();
    if (!stepped) return std::unexpected(std::move(stepped.error()));
    if (!*stepped) return {};
  }
}

void Statement::reset() {
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  // sqlite3_reset alone keeps the bound values.
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

// Ask before reading the column as another type; SQLite leaves the reported type undefined after a
// conversion.
bool Statement::column_is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }

double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

// NULL and an empty text both give an empty view. Reading the same column in another form can also
// invalidate it.
std::string_view Statement::column_view(int index) const {
  // The pointer first, then the size (as column_text).
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  if (text == nullptr || size <= 0) return {};
  return std::string_view(text, static_cast<std::size_t>(size));
}

std::string Statement::column_text(int index) const {
  // The pointer first, then the size: the other order may measure a
  // conversion that the pointer call then redoes.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  if (text == nullptr || size <= 0) return {};
  return std::string(text, static_cast<std::size_t>(size));
}

std::vector<std::uint8_t> Statement::column_blob(int index) const {
  const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  // SQLite returns a null pointer for an empty BLOB as well as for NULL, so both give an empty
  // vector.
  if (bytes == nullptr || size <= 0) return {};
  return std::vector<std::uint8_t>(bytes, bytes + size);
}

std::optional<std::string> Statement::column_optional_text(int index) const {
  // Checked first because column_text would turn NULL into an empty text.
  if (column_is_null(index)) return std::nullopt;
  return column_text(index);
}

std::optional<std::int64_t> Statement::column_optional_int64(int index) const {
  // Likewise, column_int64 reads NULL as 0.
  if (column_is_null(index)) return std::nullopt;
  return column_int64(index);
}

// Each case reads the column in its stored type, so nothing is converted; NULL takes the default
// branch.
Value Statement::column_value(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER:
      return column_int64(index);
    case SQLITE_FLOAT:
      return column_double(index);
    case SQLITE_TEXT:
      return column_text(index);
    case SQLITE_BLOB:
      return column_blob(index);
    default:
      return std::monostate{};
  }
}

std::string Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name == nullptr ? std::string() : std::string(name);
}

}  // namespace brackmoor::common::sqlite
