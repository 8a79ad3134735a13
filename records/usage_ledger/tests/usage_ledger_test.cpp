/*
 * Checks the life of a ledger folder: what opening creates or upgrades, which paths it refuses,
 * what closing leaves on disk, and how an exception under the lock affects later calls. The tests
 * drive the ledger through its own functions and then read the file with the sqlite3 program, a
 * separate connection that sees committed data only. Tests of opening build their folder in a
 * TempDir, while the others start from the ready ledger of a LedgerFolder. Where a test closes or
 * poisons the ledger, the order of steps matters, because the later ones check what it still
 * answers.
 */
#include "records/usage_ledger/usage_ledger.h"

#include "common/testing/json_text.h"
#include "common/text/time.h"
#include "records/usage_ledger/tests/support/ledger_test_support.h"
#include "records/usage_ledger/usage_recording.h"

#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace brackmoor::records {
namespace {

namespace fs = std::filesystem;
using common::os::testing::TempDir;
using common::os::testing::write_plain;
using testing::ledger_cli;
using testing::LedgerFolder;

// Names no project, scope or time, so recording it adds a row under the __unassigned__ project and
// leaves the scopes alone. Input 10 and output 5 give a stored total of 15.
constexpr const char* kLedgerTestReport = R"({"requestId":"r-new","usage":{"input_tokens":10,"output_tokens":5}})";

// A ledger as an earlier release wrote it: no partial flag and no costs table.
constexpr const char* kOldLedgerSql =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "INSERT INTO metadata VALUES('firstTrackedAt','2024-01-02T03:04:05.678Z');"
    "CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, first_seen TEXT NOT NULL, last_seen TEXT NOT "
    "NULL);"
    "INSERT INTO projects VALUES('p','Old','2024-01-02T03:04:05.678Z','2024-01-02T03:04:05.678Z');"
    "CREATE TABLE requests (request_id TEXT PRIMARY KEY, at TEXT NOT NULL, project_id TEXT NOT NULL, chat_id TEXT NOT "
    "NULL, provider_id TEXT NOT NULL, provider_name TEXT NOT NULL, model_id TEXT NOT NULL, protocol TEXT NOT NULL, "
    "purpose TEXT NOT NULL, outcome TEXT NOT NULL, estimated INTEGER NOT NULL, scope_key TEXT, input_tokens INTEGER "
    "NOT NULL, output_tokens INTEGER NOT NULL, total_tokens INTEGER NOT NULL, cache_read_tokens INTEGER NOT NULL, "
    "cache_write_tokens INTEGER NOT NULL, reasoning_tokens INTEGER NOT NULL, input_known INTEGER NOT NULL, "
    "output_known INTEGER NOT NULL, cache_read_known INTEGER NOT NULL, cache_write_known INTEGER NOT NULL);"
    "INSERT INTO requests VALUES('r-old','2024-01-02T03:04:05.678Z','p','c','prov','Prov','mod','openai-chat','chat',"
    "'completed',0,NULL,1,2,3,0,0,0,1,1,0,0);"
    "CREATE TABLE scopes (scope_key TEXT PRIMARY KEY, input_tokens INTEGER NOT NULL, output_tokens INTEGER NOT NULL, "
    "total_tokens INTEGER NOT NULL, cache_read_tokens INTEGER NOT NULL, cache_write_tokens INTEGER NOT NULL, "
    "reasoning_tokens INTEGER NOT NULL);"
    "INSERT INTO scopes VALUES('[\"prov\",\"mod\",\"s\",false]',7,7,14,0,0,0);";

// Turns either outcome into text, so a path that is accepted by mistake shows up in the comparison
// as "opened" against the expected message.
std::string open_failure(const fs::path& folder) {
  auto opened = open_usage_ledger(folder);
  if (opened) return "opened";
  return opened.error().text();
}

TEST(OpenUsageLedger, CreatesTheLedgerWithItsSchemaAndFirstTrackedTime) {
  TempDir dir;
  // Neither data nor deeper exists yet, so the open has to create both levels.
  const fs::path folder = dir / "data" / "deeper";
  // This time and the one taken after the open bracket the time the ledger stores. They can be
  // compared as plain text because the format has a fixed width, is in UTC and puts the largest
  // unit first.
  const std::string before = common::text::now_rfc3339();
  auto ledger = open_usage_ledger(folder);
  ASSERT_TRUE(ledger.has_value()) << ledger.error().text();
  const std::string after = common::text::now_rfc3339();
  const fs::path file = folder / kUsageLedgerFileName;

  // SQLite adds automatic indexes for the TEXT primary keys, with names that begin with sqlite_;
  // the filter keeps them out of the list.
  EXPECT_EQ(ledger_cli(file, "SELECT type, name FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%' ORDER BY name"),
            "table|metadata\ntable|projects\ntable|requests\nindex|requests_project\ntable|scopes\n"
            "table|usage_costs\n");
  // Each column prints as name:type:notnull:default:pk. request_id ends in 0::1 because a TEXT
  // primary key does not imply NOT NULL in SQLite, and partial ends in 1:0:0 for NOT NULL with
  // default 0. Without coalesce, a NULL default would make the whole joined text NULL and
  // group_concat would skip the column.
  EXPECT_EQ(ledger_cli(file,
                       "SELECT group_concat(name || ':' || type || ':' || \"notnull\" || ':' || "
                       "coalesce(dflt_value, '') || ':' || pk, ' ') FROM pragma_table_info('requests')"),
            "request_id:TEXT:0::1 at:TEXT:1::0 project_id:TEXT:1::0 chat_id:TEXT:1::0 provider_id:TEXT:1::0 "
            "provider_name:TEXT:1::0 model_id:TEXT:1::0 protocol:TEXT:1::0 purpose:TEXT:1::0 outcome:TEXT:1::0 "
            "estimated:INTEGER:1::0 scope_key:TEXT:0::0 input_tokens:INTEGER:1::0 output_tokens:INTEGER:1::0 "
            "total_tokens:INTEGER:1::0 cache_read_tokens:INTEGER:1::0 cache_write_tokens:INTEGER:1::0 "
            "reasoning_tokens:INTEGER:1::0 input_known:INTEGER:1::0 output_known:INTEGER:1::0 "
            "cache_read_known:INTEGER:1::0 cache_write_known:INTEGER:1::0 partial:INTEGER:1:0:0\n");
  // The column order is part of the check: with project_id first, the index also serves a lookup
  // by project alone.
  EXPECT_EQ(ledger_cli(file, "SELECT group_concat(name, ',') FROM pragma_index_info('requests_project')"),
            "project_id,estimated\n");
  EXPECT_EQ(ledger_cli(file, "SELECT group_concat(name || ':' || type, ',') FROM pragma_table_info('usage_costs')"),
            "request_id:TEXT,monetary_json:TEXT,reference_pricing_json:TEXT\n");
  // WAL mode is stored in the database file, which is why another program can see it.
  EXPECT_EQ(ledger_cli(file, "PRAGMA journal_mode"), "wal\n");

  const std::string metadata = ledger_cli(file, "SELECT key, value FROM metadata");
  ASSERT_TRUE(metadata.starts_with("firstTrackedAt|")) << metadata;
  // Drops the 15 characters of "firstTrackedAt|" and the final newline. An answer of 40 characters
  // leaves the 24 of the timestamp, since 40 - 16 = 24.
  const std::string first = metadata.substr(15, metadata.size() - 16);
  EXPECT_LE(before, first);
  EXPECT_LE(first, after);
  ASSERT_TRUE(close_usage_ledger(**ledger).has_value());

  // Opened again later, the ledger keeps its first-tracked time.
  auto again = open_usage_ledger(folder);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(ledger_cli(file, "SELECT value FROM metadata"), first + "\n");
  EXPECT_TRUE(close_usage_ledger(**again).has_value());
}

// Each case prepares an old file, opens it twice and records only after the first open. The second
// open must therefore cope with a ledger that is already upgraded, without adding the column again
// or touching the rows.
TEST(OpenUsageLedger, UpgradesAnOlderLedgerAndKeepsItsRows) {
  struct LedgerUpgradeCase {
    const char* name;
    std::string prepare_sql;
    std::string first_tracked;  // empty: written by the open
  };
  // The last case already has the partial column, and SQLite refuses to add a column whose name
  // exists, so the open has to look before it alters the table.
  const std::vector<LedgerUpgradeCase> cases = {
      {"no partial flag, no costs table", kOldLedgerSql, "2024-01-02T03:04:05.678Z"},
      {"also no first-tracked time", std::string(kOldLedgerSql) + "DELETE FROM metadata;", ""},
      {"partial flag present, no costs table",
       std::string(kOldLedgerSql) + "ALTER TABLE requests ADD COLUMN partial INTEGER NOT NULL DEFAULT 0;",
       "2024-01-02T03:04:05.678Z"},
  };
  for (const LedgerUpgradeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir / kUsageLedgerFileName;
    ledger_cli(file, c.prepare_sql);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "first open" : "second open");
      auto ledger = open_usage_ledger(dir.path());
      ASSERT_TRUE(ledger.has_value()) << ledger.error().text();
      if (round == 0) {
        auto answer = record_usage_report(**ledger, common::testing::parse(kLedgerTestReport));
        ASSERT_TRUE(answer.has_value()) << answer.error().text();
      }
      ASSERT_TRUE(close_usage_ledger(**ledger).has_value());
    }
    EXPECT_EQ(ledger_cli(file, "SELECT count(*) FROM pragma_table_info('requests') WHERE name='partial'"), "1\n");
    // r-old takes partial 0 from the column default and keeps its counts 1 and 3. Ordering by
    // rowid gives insertion order, so the old row comes first.
    EXPECT_EQ(ledger_cli(file, "SELECT request_id, partial, input_tokens, total_tokens FROM requests ORDER BY rowid"),
              "r-old|0|1|3\nr-new|0|10|15\n");
    // Only r-new has a costs row; the upgrade adds none for r-old. Both JSON columns are NULL,
    // which the sqlite3 program prints as nothing between the bars.
    EXPECT_EQ(ledger_cli(file, "SELECT * FROM usage_costs"), "r-new||\n");
    EXPECT_EQ(ledger_cli(file, "SELECT * FROM scopes"), "[\"prov\",\"mod\",\"s\",false]|7|7|14|0|0|0\n");
    EXPECT_EQ(ledger_cli(file, "SELECT id, name FROM projects ORDER BY rowid"), "p|Old\n__unassigned__|Unassigned\n");
    const std::string tracked = ledger_cli(file, "SELECT value FROM metadata WHERE key='firstTrackedAt'");
    if (c.first_tracked.empty()) {
      // The open wrote this time itself, so its value cannot be known here; only the length is
      // checked, 24 characters and a newline.
      EXPECT_EQ(tracked.size(), std::string("2025-01-01T00:00:00.000Z\n").size());
    } else {
      EXPECT_EQ(tracked, c.first_tracked + "\n");
    }
    EXPECT_EQ(ledger_cli(file, "PRAGMA integrity_check"), "ok\n");
  }
}

// The comparison is exact: a different case or a longer name with the same beginning does not
// count, and an empty column list gives false.
TEST(OpenUsageLedger, HasPartialColumnLooksForTheExactName) {
  EXPECT_TRUE(has_partial_column({"request_id", "partial"}));
  EXPECT_FALSE(has_partial_column({"request_id", "Partial", "partial_flag"}));
  EXPECT_FALSE(has_partial_column({}));
}

TEST(OpenUsageLedger, RefusesPathsThatAreNotARealFolderAndFile) {
  TempDir dir;
  write_plain(dir / "plain-file", "x");
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "linked");
  fs::create_directories(dir / "ledger-is-folder" / kUsageLedgerFileName);
  fs::create_directories(dir / "ledger-is-link");
  // SQLite accepts an empty file as a new database, so the link below would lead to something that
  // opens. The refusal has to come from the link itself.
  write_plain(dir / "elsewhere.sqlite", "");
  fs::create_symlink(dir / "elsewhere.sqlite", dir / "ledger-is-link" / kUsageLedgerFileName);
  fs::create_directories(dir / "not-a-database");
  // These 4096 bytes do not start with the SQLite header, so the path checks pass and it is SQLite
  // that rejects the content.
  write_plain(dir / "not-a-database" / kUsageLedgerFileName, std::string(4096, 'x'));

  EXPECT_EQ(open_failure(dir / "plain-file"), "Storage path must be a real directory");
  EXPECT_EQ(open_failure(dir / "linked"), "Storage path must be a real directory");
  EXPECT_EQ(open_failure(dir / "ledger-is-folder"), "Database path must be a regular file");
  EXPECT_EQ(open_failure(dir / "ledger-is-link"), "Database path must be a regular file");
  EXPECT_EQ(open_failure(dir / "not-a-database"), "file is not a database");
  // A refusal must also leave no trace: nothing was written through the file link, and no ledger
  // was created through the folder link.
  EXPECT_EQ(fs::file_size(dir / "elsewhere.sqlite"), 0u);
  EXPECT_FALSE(fs::exists(dir / "real" / kUsageLedgerFileName));
}

TEST(CloseUsageLedger, CheckpointsTheLogAndLeavesTheLedgerClosedForGood) {
  LedgerFolder ledger;
  ASSERT_EQ(ledger.record(kLedgerTestReport).substr(0, 16), "{\"recorded\":true");
  // Makes sure the log holds data before the close; otherwise the check for a missing or empty log
  // afterwards would prove nothing.
  ASSERT_GT(fs::file_size(ledger.file().string() + "-wal"), 0u);

  ASSERT_TRUE(close_usage_ledger(*ledger.ledger).has_value());
  const fs::path wal = ledger.file().string() + "-wal";
  // Both ends are accepted: the log may be removed with the last connection or stay behind with no
  // bytes.
  EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0u);
  EXPECT_EQ(ledger.record(R"({"requestId":"r2","usage":{"input_tokens":1}})"), "error: Usage ledger is closed");
  // The callback would return 1, so an error here shows that with_connection refuses a closed
  // ledger instead of handing over a connection.
  auto used = ledger.ledger->with_connection([](common::sqlite::Connection&) -> common::Result<int> { return 1; });
  ASSERT_FALSE(used.has_value());
  EXPECT_EQ(used.error(), common::CoreError::storage(std::string(kUsageLedgerClosedText)));
  EXPECT_TRUE(close_usage_ledger(*ledger.ledger).has_value());
  EXPECT_EQ(ledger_cli(ledger.file(), "SELECT request_id FROM requests"), "r-new\n");
}

TEST(CloseUsageLedger, AFailedCheckpointIsReportedAndTheLedgerStillCloses) {
  LedgerFolder ledger;
  // A write transaction left open makes the checkpoint fail.
  auto begun = ledger.ledger->with_connection([](common::sqlite::Connection& connection) -> common::Status {
    // The callback returns without COMMIT, so the transaction stays open on the ledger's own
    // connection until the close runs into it.
    auto run = connection.execute("BEGIN; INSERT INTO metadata VALUES('left','open')");
    if (!run) return std::unexpected(common::CoreError::storage(run.error().message));
    return {};
  });
  ASSERT_TRUE(begun.has_value()) << begun.error().text();
  auto closed = close_usage_ledger(*ledger.ledger);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), common::CoreError::storage(std::string("database table is locked")));
  EXPECT_EQ(ledger.record(kLedgerTestReport), "error: Usage ledger is closed");
  // The failure is reported once. The ledger already counts as closed, so a second close succeeds.
  EXPECT_TRUE(close_usage_ledger(*ledger.ledger).has_value());
  // The insert was never committed, so it disappeared with the connection.
  EXPECT_EQ(ledger_cli(ledger.file(), "SELECT count(*) FROM metadata WHERE key='left'"), "0\n");
}

TEST(UsageLedgerLock, AnExceptionWhileHoldingItPoisonsEveryLaterOperation) {
  LedgerFolder ledger;
  // The exception reaches the caller unchanged instead of becoming an error result; the poisoning
  // only shows in the calls that follow.
  EXPECT_THROW((void)ledger.ledger->with_connection([](common::sqlite::Connection&) -> common::Result<int> {
    throw std::runtime_error("holder failed");
  }),
               std::runtime_error);
  EXPECT_EQ(ledger.record(kLedgerTestReport), "error: Usage ledger lock poisoned");
  // A report without token counts is answered before the lock is taken, so the poisoning does not
  // affect it.
  EXPECT_EQ(ledger.record(R"({"requestId":"r3"})"), R"({"recorded":false,"reason":"no-token-counts"})");
  auto closed = close_usage_ledger(*ledger.ledger);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), common::CoreError::storage(std::string(kUsageLedgerPoisonedText)));
  // The connection is still the ledger's: it closes when the ledger goes.
  ledger.ledger.reset();
  EXPECT_EQ(ledger_cli(ledger.file(), "PRAGMA integrity_check"), "ok\n");
}

TEST(UsageLedger, CommitsAreDurableInTheLogWithFullSynchronisation) {
  LedgerFolder ledger;
  // The synchronous setting belongs to a connection and is not stored in the file, so it has to be
  // asked through the ledger's own connection; the sqlite3 program would report its own value.
  auto synchronous =
      ledger.ledger->with_connection([](common::sqlite::Connection& connection) -> common::Result<std::int64_t> {
        auto statement = connection.prepare("PRAGMA synchronous");
        // A failed prepare, a failed step and a missing row all end here. The order matters, as
        // the statement may only be used once the prepare is known to have worked.
        if (!statement || !statement->step().value_or(false))
          return std::unexpected(common::CoreError::storage("no answer"));
        return statement->column_int64(0);
      });
  ASSERT_TRUE(synchronous.has_value()) << synchronous.error().text();
  // FULL: each commit syncs the write-ahead log before it is acknowledged.
  EXPECT_EQ(*synchronous, 2);
}

}  // namespace
}  // namespace brackmoor::records
