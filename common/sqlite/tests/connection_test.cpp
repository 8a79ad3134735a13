/*
 * Runs connections against real database files, each test in its own temporary directory. Helpers
 * turn setup failures into exceptions, so a test body can use the connection at once. Statement
 * reuse is checked by counting the statements SQLite itself lists for the handle, and the results
 * of a batch are read back through sqlite_cli_output instead of the connection under test. The
 * last tests follow a connection past its close, including statements that are still held at that
 * point.
 */
#include "common/os/tests/temp_dir.h"
#include "common/sqlite/sqlite.h"
#include "common/sqlite/tests/support/sqlite_cli.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace brackmoor::common::sqlite {
namespace {

namespace fs = std::filesystem;
using common::os::testing::TempDir;
using common::os::testing::write_plain;
using testing::sqlite_cli_output;

// Throws because googletest's ASSERT macros work only in functions that return void. The
// connection is moved out, as it cannot be copied.
Connection open_or_throw(const fs::path& path, const OpenOptions& options = {}) {
  auto connection = Connection::open(path, options);
  if (!connection) throw std::runtime_error(connection.error().message);
  return std::move(*connection);
}

// Options that differ from the defaults in one member.
OpenOptions options_with(void (*edit)(OpenOptions&)) {
  // `edit` is a plain function pointer, so the lambdas passed in cannot capture anything.
  OpenOptions options;
  edit(options);
  return options;
}

// The statements SQLite holds for the connection, prepared or cached.
int live_statements(const Connection& connection) {
  int count = 0;
  // A null second argument asks for the first statement and `s` for the one after it. Statements a
  // test still holds count too, not just the idle ones.
  for (sqlite3_stmt* s = sqlite3_next_stmt(connection.native_handle(), nullptr); s != nullptr;
       s = sqlite3_next_stmt(connection.native_handle(), s)) {
    ++count;
  }
  return count;
}

std::int64_t count_rows(Connection& connection, std::string_view sql) {
  auto statement = connection.prepare(sql);
  // An expected that holds an error also compares unequal to true, so this catches a failed step
  // as well as a missing row. The statement is finalized on return and does not disturb later
  // counts.
  if (!statement || statement->step() != true) throw std::runtime_error(connection.last_error());
  return statement->column_int64(0);
}

TEST(ConnectionOpen, FollowsTheOptions) {
  TempDir dir;
  write_plain(dir / "real.sqlite", "");
  fs::create_symlink(dir / "real.sqlite", dir / "link.sqlite");
  struct Case {
    const char* name;
    fs::path path;
    OpenOptions options;
    std::string error;  // empty: opens
  };
  // The two link cases share one path and differ in `no_follow` alone. The NUL case passes length
  // 3 explicitly, since a plain C string would end after "a" and open normally.
  const std::vector<Case> cases = {
      {"creates a missing file", dir / "new.sqlite", {}, ""},
      {"missing without create", dir / "absent.sqlite", options_with([](OpenOptions& o) { o.create = false; }),
       "unable to open database file"},
      {"missing folder", dir / "no" / "x.sqlite", {}, "unable to open database file"},
      {"refuses a link", dir / "link.sqlite", {}, "unable to open database file"},
      {"follows a link when asked", dir / "link.sqlite", options_with([](OpenOptions& o) { o.no_follow = false; }), ""},
      {"unknown VFS", dir / "v.sqlite", options_with([](OpenOptions& o) { o.vfs = "no-such-vfs"; }),
       "no such vfs: no-such-vfs"},
      {"NUL in the path", fs::path(std::string("a\0b", 3)), {}, std::string(kPathWithNulText)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = Connection::open(c.path, c.options);
    if (c.error.empty()) {
      ASSERT_TRUE(connection) << connection.error().message;
      EXPECT_TRUE(connection->is_open());
    } else {
      ASSERT_FALSE(connection);
      EXPECT_EQ(connection.error().message, c.error);
    }
  }
  // Each connection closed at the end of its loop turn. Opening alone made the first file, and the
  // refused open left nothing behind.
  EXPECT_TRUE(fs::is_regular_file(dir / "new.sqlite"));
  EXPECT_FALSE(fs::exists(dir / "absent.sqlite"));
}

TEST(ConnectionOpen, ReadOnlyRefusesWrites) {
  TempDir dir;
  // The temporary connection closes at the end of this line, leaving an existing database for the
  // read-only open, and value() throws if the table could not be created.
  open_or_throw(dir / "db.sqlite").execute("CREATE TABLE t(x)").value();
  Connection reader = open_or_throw(dir / "db.sqlite", options_with([](OpenOptions& o) { o.read_only = true; }));
  auto write = reader.execute("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message, "attempt to write a readonly database");
  EXPECT_EQ(write.error().code, SQLITE_READONLY);
}

// Read as a URI, this name would open odd.sqlite in read-only mode. The successful CREATE TABLE
// and the file's literal name show that neither part was interpreted.
TEST(ConnectionOpen, ARelativeFileUriNameStaysAFileName) {
  TempDir dir;
  // The working directory belongs to the whole process, so it is restored right after the open,
  // before an assertion can leave the test early.
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  auto connection = Connection::open("file:odd.sqlite?mode=ro");
  fs::current_path(before);
  ASSERT_TRUE(connection) << connection.error().message;
  ASSERT_TRUE(connection->execute("CREATE TABLE t(x)"));
  EXPECT_TRUE(fs::is_regular_file(dir / "file:odd.sqlite?mode=ro"));
}

TEST(ConnectionExecute, RunsABatchAndStopsAtItsFirstFailure) {
  TempDir dir;
  Connection connection = open_or_throw(dir / "db.sqlite");
  ASSERT_TRUE(
      connection.execute("PRAGMA journal_mode=WAL; CREATE TABLE t(x); -- a comment\n INSERT INTO t VALUES (1); "
                         "SELECT * FROM t; INSERT INTO t VALUES (2);"));
  // Each statement commits by itself here: 3 is stored, the second statement fails, and 5 is not
  // reached.
  auto failed =
      connection.execute("INSERT INTO t VALUES (3); INSERT INTO missing VALUES (4); INSERT INTO t VALUES (5)");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "no such table: missing");
  // Statements before the failure ran (no transaction), those after did not.
  EXPECT_EQ(sqlite_cli_output(dir / "db.sqlite", "SELECT group_concat(x) FROM t"), "1,2,3\n");
  // The statement that failed must be finalized as well as those that ran.
  EXPECT_EQ(live_statements(connection), 0);
  // WAL mode is recorded in the database file, so a reader outside this connection sees it.
  EXPECT_EQ(sqlite_cli_output(dir / "db.sqlite", "PRAGMA journal_mode"), "wal\n");
}

TEST(ConnectionCache, ReusesOneStatementResetAndUnbound) {
  TempDir dir;
  Connection connection = open_or_throw(dir / "db.sqlite");
  ASSERT_TRUE(connection.execute("CREATE TABLE t(k INTEGER, v TEXT)"));
  constexpr std::string_view kInsert = "INSERT INTO t(k, v) VALUES (?1, ?2)";
  // Each turn's statement goes back to the cache when `insert` is destroyed, so three inserts
  // leave one live statement.
  for (int k = 1; k <= 3; ++k) {
    auto insert = connection.cached(kInsert);
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind_all(k, "v" + std::to_string(k)));
    ASSERT_TRUE(insert->run());
  }
  EXPECT_EQ(live_statements(connection), 1);
  {
    // Bindings do not leak into the next use: unbound parameters are NULL.
    auto insert = connection.cached(kInsert);
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->run());
  }
  EXPECT_EQ(count_rows(connection, "SELECT count(*) FROM t WHERE k IS NULL AND v IS NULL"), 1);

  constexpr std::string_view kSelect = "SELECT k FROM t WHERE k IS NOT NULL ORDER BY k";
  {
    // Left after its first row: the next use starts from the beginning again.
    auto select = connection.cached(kSelect);
    ASSERT_TRUE(select);
    ASSERT_EQ(select->step(), true);
    EXPECT_EQ(select->column_int64(0), 1);
  }
  // `again` stays lent out through the nested block, which is what makes the second request for
  // this text need another statement.
  auto again = connection.cached(kSelect);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->step(), true);
  EXPECT_EQ(again->column_int64(0), 1);
  {
    // The same text while one is lent out gets a statement of its own.
    auto nested = connection.cached(kSelect);
    ASSERT_TRUE(nested);
    ASSERT_EQ(nested->step(), true);
    EXPECT_EQ(nested->column_int64(0), 1);
    // The two statements keep separate positions: `nested` is on row 1 while `again` moves on to
    // row 2.
    ASSERT_EQ(again->step(), true);
    EXPECT_EQ(again->column_int64(0), 2);
  }
  again = std::move(*connection.cached(kInsert));  // the select goes back, the insert comes out
  // One statement per text remains: an idle select and the insert that `again` now holds. The
  // extra select copy was finalized, not kept.
  EXPECT_EQ(live_statements(connection), 2);
  { Statement moved = std::move(*again); }
  // The block's end parks the insert in the cache, so the count stays at 2. `again` now holds an
  // emptied Statement whose destructor does nothing.
  EXPECT_EQ(live_statements(connection), 2);
}

TEST(ConnectionCache, AStatementLentOutWhenTheConnectionClosesFinalizesItself) {
  TempDir dir;
  Connection connection = open_or_throw(dir / "db.sqlite");
  auto kept = connection.cached("SELECT 1");
  auto plain = connection.prepare("SELECT 2");
  ASSERT_TRUE(kept && plain);
  // The close succeeds with one cached and one plain statement still held. Both are destroyed at
  // the end of the test, when the cached one's slot has expired and release() finalizes it.
  ASSERT_TRUE(connection.close());
  EXPECT_FALSE(connection.is_open());
  // Destroyed after the close: sanitizers see a use after free or a leak here.
}

TEST(ConnectionState, ReportsAutocommitChangesAndTableColumns) {
  TempDir dir;
  Connection connection = open_or_throw(dir / "db.sqlite");
  ASSERT_TRUE(connection.execute("CREATE TABLE t(a INTEGER, \"b c\" TEXT, partial INTEGER)"));
  EXPECT_EQ(read_table_columns(connection, "t"), (std::vector<std::string>{"a", "b c", "partial"}));
  EXPECT_EQ(read_table_columns(connection, "missing"), std::vector<std::string>{});
  // A name containing SQL is simply a table that does not exist. The INSERT below also shows that
  // `t` is still there.
  EXPECT_EQ(read_table_columns(connection, "t); DROP TABLE t; --"), std::vector<std::string>{});

  EXPECT_TRUE(connection.autocommit());
  ASSERT_TRUE(connection.execute("BEGIN; INSERT INTO t(a) VALUES (1), (2), (3)"));
  EXPECT_FALSE(connection.autocommit());
  EXPECT_EQ(connection.changes(), 3);
  ASSERT_TRUE(connection.execute("UPDATE t SET a = a + 1 WHERE a > 1; COMMIT"));
  EXPECT_TRUE(connection.autocommit());
  // The rows hold 1, 2 and 3, and `a > 1` matches two of them; COMMIT leaves the count alone.
  EXPECT_EQ(connection.changes(), 2);
}

TEST(ConnectionState, ClosesOnceAndRefusesWorkAfterwards) {
  TempDir dir;
  Connection connection = open_or_throw(dir / "db.sqlite");
  ASSERT_TRUE(connection.execute("CREATE TABLE t(x)"));
  (void)connection.cached("SELECT x FROM t");
  // The statement cached just above is idle by now, so this close has one to finalize.
  ASSERT_TRUE(connection.close());
  EXPECT_TRUE(connection.close());
  // Once closed, these getters answer with fixed values, since they have no error to return.
  EXPECT_TRUE(connection.autocommit());
  EXPECT_EQ(connection.changes(), 0);
  for (const auto& failure : {connection.execute("SELECT 1").error(), connection.prepare("SELECT 1").error(),
                              connection.cached("SELECT 1").error()}) {
    EXPECT_EQ(failure.message, kConnectionClosedText);
    EXPECT_EQ(failure.code, SQLITE_MISUSE);
  }
  EXPECT_EQ(read_table_columns(connection, "t").error().message, kConnectionClosedText);
  EXPECT_EQ(connection.last_error(), kConnectionClosedText);

  Connection moved_into = open_or_throw(dir / "other.sqlite");
  moved_into = open_or_throw(dir / "db.sqlite");  // the first one is closed by the assignment
  // Table `t` comes from the first half of the test, so finding it proves that the handle now
  // belongs to the second file.
  EXPECT_EQ(read_table_columns(moved_into, "t"), std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace brackmoor::common::sqlite
