/*
 * Opens the record stores together in a temporary folder, writes through them, closes them and
 * examines what is left on disk. The disk checks go through the sqlite command line and the file
 * system, so they do not rely on the code under test. The failure tests put something other than a
 * regular file or real folder at a path and compare the exact error text. The order matters in the
 * first test: the logs are measured after the close, because closing is what empties them.
 */
#include "records/record_stores/record_stores.h"

#include "common/os/tests/temp_dir.h"
#include "common/sqlite/tests/support/sqlite_cli.h"
#include "records/project_work/project_work_store.h"
#include "records/tool_evidence/tool_evidence_store.h"
#include "records/usage_ledger/usage_recording.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace brackmoor::records {
namespace {

namespace fs = std::filesystem;
using common::os::testing::TempDir;
using common::sqlite::testing::sqlite_cli_output;

// Names relative to the data folder; the first test repeats its integrity and log checks for each
// one.
constexpr const char* kDatabases[] = {"project-work.sqlite", "usage-ledger.sqlite", "chat-search.sqlite"};

/// The size of a database's write-ahead log, 0 when it is gone.
std::uintmax_t wal_size(const fs::path& database) {
  // The error_code overload keeps a missing log from throwing. Any other failure to read the size
  // also counts as 0, so a 0 here means no log bytes were seen, not that the file exists.
  std::error_code error;
  const auto size = fs::file_size(database.string() + "-wal", error);
  return error ? 0 : size;
}

TEST(RecordStores, OpenWriteAndCloseLeaveCheckedDatabasesWithEmptyLogs) {
  TempDir dir;
  // Nothing is created at the no-model path, and the open must succeed all the same.
  auto stores = open_record_stores(dir.path(), dir.path() / "no-model");
  ASSERT_TRUE(stores) << stores.error().text();
  boost::json::object report{{"requestId", "r1"},
                             {"providerId", "p"},
                             {"modelId", "m"},
                             {"usage", boost::json::object{{"input_tokens", 3}, {"output_tokens", 2}}}};
  // This single report is the one row that the count of requests reads back after the close.
  auto recorded = record_usage_report(*(*stores)->usage_ledger, boost::json::value(report));
  ASSERT_TRUE(recorded) << recorded.error().text();
  auto evidence = write_tool_evidence(*(*stores)->tool_evidence, "c1", "read_file", boost::json::value("text"));
  ASSERT_TRUE(evidence) << evidence.error().text();
  EXPECT_TRUE(fs::is_directory(dir.path() / "tool-results"));

  ASSERT_TRUE(close_record_stores(**stores));
  EXPECT_TRUE(close_record_stores(**stores)) << "a second close closes nothing twice";
  for (const char* name : kDatabases) {
    const fs::path database = dir.path() / name;
    EXPECT_EQ(sqlite_cli_output(database, "PRAGMA integrity_check;"), "ok\n") << name;
    EXPECT_EQ(wal_size(database), 0u) << name;
  }
  EXPECT_EQ(sqlite_cli_output(dir.path() / "usage-ledger.sqlite", "SELECT count(*) FROM requests;"), "1\n");
  // The operation itself would answer success, so the error below can only come from the closed
  // store refusing to run it.
  const auto after = (*stores)->project_work->run([](common::sqlite::Connection&) -> common::Status { return {}; });
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), common::CoreError::storage(std::string("Project work store is closed")));
}

TEST(RecordStores, ABadStorePathStopsTheOpenWithItsSentence) {
  const struct {
    const char* name;
    bool as_folder;
    const char* expected;
  } cases[] = {
      {"project-work.sqlite", true, "Database path must be a regular file"},
      {"usage-ledger.sqlite", true, "Database path must be a regular file"},
      {"chat-search.sqlite", false, "Database path must be a regular file"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.as_folder) {
      fs::create_directory(dir.path() / c.name);
    } else {
      // The link leads to an existing regular file, so a check that followed links would accept
      // it; the refusal must come from looking at the link itself.
      common::os::testing::write_plain(dir.path() / "target", "");
      fs::create_symlink(dir.path() / "target", dir.path() / c.name);
    }
    const auto stores = open_record_stores(dir.path(), dir.path() / "no-model");
    ASSERT_FALSE(stores) << c.name;
    EXPECT_EQ(stores.error(), common::CoreError::storage(std::string(c.expected))) << c.name;
  }
  TempDir dir;
  // Here the data folder itself is a plain file, so the open fails on the folder, with the
  // folder's text rather than a database's.
  common::os::testing::write_plain(dir.path() / "data", "");
  const auto stores = open_record_stores(dir.path() / "data", dir.path() / "no-model");
  ASSERT_FALSE(stores);
  EXPECT_EQ(stores.error(), common::CoreError::storage(std::string("Storage path must be a real directory")));
}

TEST(RecordStores, AFailedLaterOpenClosesTheEarlierStores) {
  TempDir dir;
  // A folder in the way of the chat search database makes the open fail after the other two
  // databases have been opened.
  fs::create_directory(dir.path() / "chat-search.sqlite");
  ASSERT_FALSE(open_record_stores(dir.path(), dir.path() / "no-model"));
  // Both earlier databases were checkpointed and closed again.
  for (const char* name : {"project-work.sqlite", "usage-ledger.sqlite"}) {
    EXPECT_EQ(wal_size(dir.path() / name), 0u) << name;
    EXPECT_EQ(sqlite_cli_output(dir.path() / name, "PRAGMA integrity_check;"), "ok\n") << name;
  }
}

}  // namespace
}  // namespace brackmoor::records
