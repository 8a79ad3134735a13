/*
 * Exercises write_transaction on real database files and checks three things after each outcome:
 * the answer, whether the connection is back in autocommit, and which rows a separate sqlite3
 * process finds. open_rows and insert_row set up and fill a one-column table, and rows_on_disk
 * reads it back from outside. Failures come from a broken constraint, a body's own error, an
 * exception, a competing connection and the failing VFS. Most failure tests then write again, to
 * show that no transaction was left open.
 */
#include "common/os/tests/temp_dir.h"
#include "common/sqlite/sqlite.h"
#include "common/sqlite/tests/support/failing_vfs.h"
#include "common/sqlite/tests/support/sqlite_cli.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace brackmoor::common::sqlite {
namespace {

namespace fs = std::filesystem;
using common::os::testing::TempDir;
using testing::FailingVfs;
using testing::sqlite_cli_output;
using testing::VfsFault;

constexpr std::string_view kInsertRow = "INSERT INTO rows(n) VALUES (?1)";

// Throws instead of asserting because it returns a value; gtest reports the exception as a failure
// of the test. The journal text runs before the table is created and may hold several statements.
// IF NOT EXISTS lets two connections open the same file this way.
Connection open_rows(const fs::path& path, const OpenOptions& options = {},
                     std::string_view journal = "PRAGMA journal_mode=WAL") {
  auto connection = Connection::open(path, options);
  if (!connection) throw std::runtime_error(connection.error().message);
  if (auto made = connection->execute(journal); !made) throw std::runtime_error(made.error().message);
  if (auto made = connection->execute("CREATE TABLE IF NOT EXISTS rows(n INTEGER NOT NULL)"); !made) {
    throw std::runtime_error(made.error().message);
  }
  return std::move(*connection);
}

// Answers the first error among preparing, binding and running, so a transaction body can return
// it directly.
SqliteStatus insert_row(Connection& connection, std::int64_t n) {
  auto insert = connection.cached(kInsertRow);
  if (!insert) return std::unexpected(insert.error());
  if (auto bound = insert->bind(1, n); !bound) return bound;
  return insert->run();
}

// The rows as another process sees them.
std::string rows_on_disk(const fs::path& path) {
  // The inner ORDER BY is meant to fix the order of the list. An empty table makes group_concat
  // NULL, shown as '-', which keeps it distinct from the empty string that sqlite_cli_output
  // answers for a failed run. Rows 2 and 1 read as "1,2" and a newline.
  return sqlite_cli_output(path, "SELECT coalesce(group_concat(n), '-') FROM (SELECT n FROM rows ORDER BY n)");
}

const TransactionMode kModes[] = {TransactionMode::Deferred, TransactionMode::Immediate};

TEST(WriteTransaction, CommitsTheBodyAndAnswersItsResult) {
  TempDir dir;
  Connection connection = open_rows(dir / "db.sqlite");
  for (TransactionMode mode : kModes) {
    auto result = write_transaction(connection, mode, [](Connection& c) -> SqliteResult<int> {
      if (auto inserted = insert_row(c, 1); !inserted) return std::unexpected(inserted.error());
      return 7;
    });
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, 7);
    // Autocommit is on only outside a transaction, so this shows that COMMIT really ended it.
    EXPECT_TRUE(connection.autocommit());
  }
  // Each of the two modes inserted a 1, hence two equal rows.
  EXPECT_EQ(rows_on_disk(dir / "db.sqlite"), "1,1\n");
}

TEST(WriteTransaction, AFailingFourthStatementLeavesNothingOfTheFirstThree) {
  TempDir dir;
  Connection connection = open_rows(dir / "db.sqlite");
  // Committed on its own before any frame begins, so the checks can tell undoing the body's rows
  // from losing older ones.
  ASSERT_TRUE(insert_row(connection, 100));
  for (TransactionMode mode : kModes) {
    SCOPED_TRACE(mode == TransactionMode::Immediate ? "immediate" : "deferred");
    int ran = 0;
    auto result = write_transaction(connection, mode, [&](Connection& c) -> SqliteStatus {
      for (std::int64_t n = 1; n <= 4; ++n) {
        ++ran;
        // The fourth breaks the NOT NULL constraint.
        auto inserted = n < 4 ? insert_row(c, n) : c.execute("INSERT INTO rows(n) VALUES (NULL)");
        if (!inserted) return inserted;
      }
      return {};
    });
    ASSERT_FALSE(result);
    // Reaching 4 shows that the first three inserts succeeded and there was something to undo.
    EXPECT_EQ(ran, 4);
    EXPECT_EQ(result.error().message, "NOT NULL constraint failed: rows.n");
    // A constraint error undoes only its own statement and leaves the transaction open, so it is
    // the frame's rollback that restores autocommit here.
    EXPECT_TRUE(connection.autocommit());
    EXPECT_EQ(rows_on_disk(dir / "db.sqlite"), "100\n");
  }
}

// Uses std::string as the error type, so SQLite's failures go through the last branch of
// frame_error and arrive as bare text.
TEST(WriteTransaction, PassesTheBodysOwnErrorTextsAndSqlitesAsText) {
  TempDir dir;
  Connection connection = open_rows(dir / "db.sqlite");
  auto refused =
      write_transaction(connection, TransactionMode::Immediate, [](Connection& c) -> std::expected<int, std::string> {
        if (auto inserted = insert_row(c, 1); !inserted) {
          return std::unexpected(inserted.error().message);
        }
        return std::unexpected("Refused by the store.");
      });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Refused by the store.");
  EXPECT_EQ(rows_on_disk(dir / "db.sqlite"), "-\n");

  // Opened by hand so that the frame's own BEGIN is the statement that fails.
  ASSERT_TRUE(connection.execute("BEGIN"));
  bool ran = false;
  auto nested =
      write_transaction(connection, TransactionMode::Deferred, [&](Connection&) -> std::expected<void, std::string> {
        ran = true;
        return {};
      });
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error(), "cannot start a transaction within a transaction");
  EXPECT_FALSE(ran);
  // Succeeds only if the outer transaction is still open: a frame whose BEGIN failed must not end
  // a transaction it did not start.
  ASSERT_TRUE(connection.execute("ROLLBACK"));
}

TEST(WriteTransaction, ABodyThatThrowsIsRolledBack) {
  TempDir dir;
  Connection connection = open_rows(dir / "db.sqlite");
  // No explicit rollback runs on this path; unwinding destroys the OpenTransaction, and its
  // destructor rolls back.
  EXPECT_THROW((void)write_transaction(connection, TransactionMode::Immediate,
                                       [](Connection& c) -> SqliteStatus {
                                         (void)insert_row(c, 1);
                                         throw std::logic_error("broken");
                                       }),
               std::logic_error);
  EXPECT_TRUE(connection.autocommit());
  EXPECT_EQ(rows_on_disk(dir / "db.sqlite"), "-\n");
  EXPECT_TRUE(
      write_transaction(connection, TransactionMode::Immediate, [](Connection& c) { return insert_row(c, 2); }));
  EXPECT_EQ(rows_on_disk(dir / "db.sqlite"), "2\n");
}

TEST(WriteTransaction, ImmediateTakesTheWriteLockBeforeTheBody) {
  TempDir dir;
  Connection writer = open_rows(dir / "db.sqlite");
  Connection other = open_rows(dir / "db.sqlite");  // busy timeout 0: a held lock fails at once
  for (TransactionMode mode : kModes) {
    const bool immediate = mode == TransactionMode::Immediate;
    SCOPED_TRACE(immediate ? "immediate" : "deferred");
    auto result = write_transaction(writer, mode, [&](Connection&) -> SqliteStatus {
      // Probes from inside the body whether the writer already holds the lock. The deferred body
      // has written nothing, so the other connection can begin; under Immediate it is refused.
      auto competing = other.execute("BEGIN IMMEDIATE");
      EXPECT_EQ(competing.has_value(), !immediate);
      if (competing) {
        // Gives the lock back, so the probe does not get in the way of the next round.
        EXPECT_TRUE(other.execute("ROLLBACK"));
      } else {
        EXPECT_EQ(competing.error().message, "database is locked");
      }
      return {};
    });
    EXPECT_TRUE(result);
  }

  // Another writer's lock makes BEGIN IMMEDIATE fail, and the body never runs.
  ASSERT_TRUE(other.execute("BEGIN IMMEDIATE"));
  bool ran = false;
  auto blocked = write_transaction(writer, TransactionMode::Immediate, [&](Connection&) -> SqliteStatus {
    ran = true;
    return {};
  });
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message, "database is locked");
  // With SqliteError as the error type the failure passes through unchanged, so the code is
  // available besides the text.
  EXPECT_EQ(blocked.error().code, SQLITE_BUSY);
  EXPECT_FALSE(ran);
  ASSERT_TRUE(other.execute("ROLLBACK"));
}

struct CommitFailureCase {
  const char* name;
  const char* journal;
  VfsFault fault;
};

// SQLite rolls back by itself after an I/O error at COMMIT; a busy COMMIT
// (below) is the case where the frame's own ROLLBACK matters.
TEST(WriteTransaction, AFailedCommitKeepsNothingAndTheNextWriteWorks) {
  // The sync cases set synchronous=FULL because in WAL mode a commit syncs the log only at that
  // level or above; under NORMAL the armed fault might never be met.
  const CommitFailureCase cases[] = {
      {"write-ahead log write", "PRAGMA journal_mode=WAL", VfsFault::WalWrite},
      {"write-ahead log sync", "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL", VfsFault::Sync},
      {"rollback journal sync", "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL", VfsFault::Sync},
  };
  // Declared before the loop so that it outlives every connection opened through it.
  FailingVfs vfs("brackmoor-failing-commit");
  for (const CommitFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory per case, because WAL mode is stored in the database file and would carry
    // over to the next case.
    TempDir dir;
    const fs::path path = dir / "db.sqlite";
    OpenOptions options;
    options.vfs = vfs.name();
    Connection connection = open_rows(path, options, c.journal);
    // Committed while no fault is armed; this is the row that must survive the failed commit.
    ASSERT_TRUE(insert_row(connection, 1));

    auto failed = write_transaction(connection, TransactionMode::Immediate, [&](Connection& db) -> SqliteStatus {
      for (std::int64_t n = 2; n <= 4; ++n) {
        if (auto inserted = insert_row(db, n); !inserted) return inserted;
      }
      // Only COMMIT writes the log or syncs; the failure is armed for it.
      vfs.fail(c.fault);
      return {};
    });
    // Disarmed before anything else touches the database, otherwise the follow-up write would fail
    // as well.
    vfs.fail(VfsFault::None);
    ASSERT_FALSE(failed);
    EXPECT_GT(vfs.failures(), 0);
    EXPECT_EQ(failed.error().message, "disk I/O error");
    EXPECT_TRUE(connection.autocommit());
    // The sqlite3 process opens the file through its own VFS, so it sees what is on disk
    // independently of the failing one. Rows 2 to 4 are gone.
    EXPECT_EQ(rows_on_disk(path), "1\n");

    EXPECT_TRUE(
        write_transaction(connection, TransactionMode::Immediate, [](Connection& db) { return insert_row(db, 5); }));
    EXPECT_EQ(rows_on_disk(path), "1,5\n");
    ASSERT_TRUE(connection.close());
  }
}

TEST(WriteTransaction, ABusyCommitIsRolledBackSoTheNextWriteWorks) {
  // In rollback-journal mode a reader blocks COMMIT, and SQLite keeps the
  // transaction open after SQLITE_BUSY: the frame must end it.
  TempDir dir;
  const fs::path path = dir / "db.sqlite";
  Connection writer = open_rows(path, {}, "PRAGMA journal_mode=DELETE");
  Connection reader = open_rows(path, {}, "PRAGMA journal_mode=DELETE");
  // BEGIN alone takes no lock; the SELECT takes the shared lock, and the open transaction holds it
  // until the reader's COMMIT.
  ASSERT_TRUE(reader.execute("BEGIN; SELECT count(*) FROM rows"));

  // The insert succeeds, since a reserved lock can coexist with a reader. COMMIT then needs the
  // exclusive lock, which the reader's shared lock prevents.
  auto busy = write_transaction(writer, TransactionMode::Deferred, [](Connection& c) { return insert_row(c, 1); });
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message, "database is locked");
  // Shows that commit() saw the connection still inside the transaction and sent ROLLBACK;
  // otherwise the next BEGIN would be refused as nested.
  EXPECT_TRUE(writer.autocommit());

  ASSERT_TRUE(reader.execute("COMMIT"));
  EXPECT_TRUE(write_transaction(writer, TransactionMode::Deferred, [](Connection& c) { return insert_row(c, 2); }));
  // Only 2 is there: the 1 from the busy attempt was dropped and did not slip in with the later
  // commit.
  EXPECT_EQ(rows_on_disk(path), "2\n");
}

}  // namespace
}  // namespace brackmoor::common::sqlite
