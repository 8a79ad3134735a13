/*
 * Exercises the poisonable lock alone and then the store lock over a real WAL database. The
 * helpers open a database with one table, insert a row and count rows; the tests pass the last two
 * to the lock as operations. Two end states are told apart throughout: poisoned, after an
 * exception left while the lock was held, and closed, after a close. Closing is also tried with a
 * second connection open and with a file system whose syncs fail.
 */
#include "records/storage/store_lock.h"

#include "common/os/tests/temp_dir.h"
#include "common/sqlite/tests/support/failing_vfs.h"
#include "common/sqlite/tests/support/sqlite_cli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace brackmoor::records {
namespace {

namespace fs = std::filesystem;
using common::os::testing::TempDir;
using common::sqlite::Connection;
using common::sqlite::TransactionMode;
using common::sqlite::testing::FailingVfs;
using common::sqlite::testing::sqlite_cli_output;
using common::sqlite::testing::VfsFault;

constexpr StoreLockTexts kTestStoreTexts = {"Test store lock poisoned", "Test store is closed"};

// Throws instead of answering an error, so that it can be used directly as a constructor argument.
// The table is made only if absent because one test opens the same path twice.
Connection open_wal(const fs::path& path, const common::sqlite::OpenOptions& options = {}) {
  auto connection = Connection::open(path, options);
  if (!connection) throw std::runtime_error(connection.error().message);
  if (auto made = connection->execute("PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS t(x)"); !made) {
    throw std::runtime_error(made.error().message);
  }
  return std::move(*connection);
}

common::Result<int> count_rows(Connection& connection) {
  auto statement = connection.cached("SELECT count(*) FROM t");
  if (!statement) return std::unexpected(common::CoreError::storage(statement.error().message));
  // A count without grouping yields exactly one row, even for an empty table, so only the failure
  // of the step needs checking.
  auto row = statement->step();
  if (!row) return std::unexpected(common::CoreError::storage(row.error().message));
  return static_cast<int>(statement->column_int64(0));
}

common::Status insert_one(Connection& connection) {
  if (auto inserted = connection.execute("INSERT INTO t VALUES (1)"); !inserted) {
    return std::unexpected(common::CoreError::storage(inserted.error().message));
  }
  return {};
}

TEST(PoisonableLock, AnExceptionWhileHeldPoisonsEveryLaterTake) {
  PoisonableLock<int> lock("Counter lock poisoned", 1);
  {
    // The inner block ends the hold; without it the next take would wait for a lock this same
    // thread still holds.
    auto held = lock.take();
    ASSERT_TRUE(held);
    **held += 1;
  }
  {
    // An error that is a result, not an exception, leaves the lock whole.
    auto held = lock.take();
    ASSERT_TRUE(held);
    EXPECT_EQ(**held, 2);
  }
  // The hold is destroyed while the exception unwinds, and that is what poisons the lock.
  EXPECT_THROW(
      {
        auto held = lock.take();
        throw std::runtime_error("failed while holding");
      },
      std::runtime_error);
  EXPECT_TRUE(lock.poisoned());
  // Asked twice because a refused take must neither repair the lock nor keep it held.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto again = lock.take();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), common::CoreError::storage(std::string("Counter lock poisoned")));
  }
}

TEST(StoreLock, RunsOperationsAndWritesOnTheConnection) {
  TempDir dir;
  StoreLock lock(kTestStoreTexts, open_wal(dir / "db.sqlite"));
  EXPECT_TRUE(lock.write(TransactionMode::Immediate, insert_one));
  // The row is inserted before the body answers an error, so the transaction has something to roll
  // back. The count below is 1, from the first write, and not 2.
  auto refused = lock.write(TransactionMode::Deferred, [](Connection& c) -> common::Status {
    if (auto inserted = insert_one(c); !inserted) return inserted;
    return std::unexpected(common::CoreError::storage("Refused."));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), common::CoreError::storage(std::string("Refused.")));
  EXPECT_EQ(lock.run(count_rows), 1);
}

TEST(StoreLock, AnOperationThatThrowsPoisonsTheStore) {
  TempDir dir;
  StoreLock lock(kTestStoreTexts, open_wal(dir / "db.sqlite"));
  // run passes the exception on to the caller; the lock is poisoned on the way out.
  EXPECT_THROW((void)lock.run([](Connection&) -> common::Status { throw std::logic_error("bug"); }), std::logic_error);
  EXPECT_TRUE(lock.poisoned());
  EXPECT_EQ(lock.take().error(), common::CoreError::storage(std::string(kTestStoreTexts.poisoned)));
  EXPECT_EQ(lock.run(count_rows).error(), common::CoreError::storage(std::string(kTestStoreTexts.poisoned)));
  // Closing a broken store does nothing else.
  EXPECT_EQ(lock.close().error(), common::CoreError::storage(std::string(kTestStoreTexts.poisoned)));
  // The second close still answers the poisoned text: close fails at the lock, before it reaches
  // the connection, so the store never becomes a closed one.
  EXPECT_EQ(lock.close().error(), common::CoreError::storage(std::string(kTestStoreTexts.poisoned)));
}

TEST(StoreLock, ClosingCheckpointsOnceAndIsFinal) {
  TempDir dir;
  const fs::path path = dir / "db.sqlite";
  StoreLock lock(kTestStoreTexts, open_wal(path));
  ASSERT_TRUE(lock.write(TransactionMode::Immediate, insert_one));
  // Another connection keeps the log file in place, so the truncation shows.
  Connection other = open_wal(path);
  // Makes sure there is something to truncate; otherwise a size of 0 after the close would prove
  // nothing.
  ASSERT_GT(fs::file_size(dir / "db.sqlite-wal"), 0u);

  ASSERT_TRUE(lock.close());
  // SQLite deletes the log when the last connection closes. With the other one still open the file
  // stays, and its size of 0 comes from the TRUNCATE checkpoint.
  EXPECT_EQ(fs::file_size(dir / "db.sqlite-wal"), 0u);
  EXPECT_EQ(sqlite_cli_output(path, "SELECT count(*) FROM t"), "1\n");
  EXPECT_TRUE(lock.close());
  EXPECT_EQ(lock.take().error(), common::CoreError::storage(std::string(kTestStoreTexts.closed)));
  EXPECT_EQ(lock.write(TransactionMode::Immediate, insert_one).error(),
            common::CoreError::storage(std::string(kTestStoreTexts.closed)));
  // A closed store refuses with its own text; refusals and repeated closes are results, not
  // exceptions, and leave the lock unpoisoned.
  EXPECT_FALSE(lock.poisoned());
}

TEST(StoreLock, AFailedCheckpointStillClosesTheStore) {
  // Declared before the lock, so it is destroyed after the connection that uses it.
  FailingVfs vfs("brackmoor-failing-checkpoint");
  TempDir dir;
  common::sqlite::OpenOptions options;
  options.vfs = vfs.name();
  {
    StoreLock lock(kTestStoreTexts, open_wal(dir / "db.sqlite", options));
    ASSERT_TRUE(lock.write(TransactionMode::Immediate, insert_one));
    // Set only around the close: the insert before it must commit, and the checkpoint is the step
    // that has to fail.
    vfs.fail(VfsFault::Sync);
    auto closed = lock.close();
    vfs.fail(VfsFault::None);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), common::CoreError::storage(std::string("disk I/O error")));
    // The connection was taken out before the checkpoint ran, so the store counts as closed
    // despite the error, and the next close has nothing to do and succeeds.
    EXPECT_EQ(lock.take().error(), common::CoreError::storage(std::string(kTestStoreTexts.closed)));
    EXPECT_TRUE(lock.close());
  }
  // Nothing committed was lost; the log is read back by the next reader.
  EXPECT_EQ(sqlite_cli_output(dir / "db.sqlite", "SELECT count(*) FROM t"), "1\n");
}

}  // namespace
}  // namespace brackmoor::records
