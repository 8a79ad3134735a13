/*
 * Exercises opening, writing to and closing the project work database on real files in scratch
 * folders. Most tests act through the store's run or write and then read the file with the sqlite3
 * program, so the result does not rest on the connection under test. Several tests open the same
 * folder twice or prepare the file beforehand, because opening also works on a database that
 * already has rows. The later tests cover constraints, rollback, the write lock, and the closed
 * and poisoned states, where the store must answer with a fixed text.
 */
#include "records/project_work/project_work_store.h"

#include "common/os/tests/temp_dir.h"
#include "common/sqlite/tests/support/sqlite_cli.h"
#include "records/storage/storage_checks.h"
#include "records/storage/store_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brackmoor::records {
namespace {

namespace fs = std::filesystem;
using common::os::testing::TempDir;
using common::os::testing::write_plain;
using common::sqlite::Connection;
using common::sqlite::testing::sqlite_cli_output;
using Status = common::Status;

// Turns a refused opening into an exception, so a test that needs a store ends here with the
// error's text instead of going on without one.
std::shared_ptr<ProjectWorkStore> open_or_fail(const fs::path& data_folder) {
  auto store = open_project_work_store(data_folder);
  if (!store) throw std::runtime_error(store.error().text());
  return *store;
}

// Turns the connection's error into the Status that a body for run or write returns, keeping
// SQLite's text for the tests to compare. The text may hold several statements.
Status run_sql(Connection& connection, std::string_view sql) {
  if (auto ran = connection.execute(sql); !ran) return common::sqlite::storage_error(ran.error());
  return {};
}

// An items row as the board writes it, with the category under test.
std::string insert_item_sql(std::string_view id, std::string_view category, std::string_view ref = {}) {
  // The ref and the fingerprint are built from the id because both must be unique within project
  // p1. Passing a ref causes a clash on purpose: id b with ref ACT-a collides with item a on the
  // ref alone. Values go into the SQL unescaped, so they must not contain a single quote.
  const std::string item_ref = ref.empty() ? "ACT-" + std::string(id) : std::string(ref);
  return "INSERT INTO items VALUES ('" + std::string(id) + "','p1','" + item_ref + "','t','" + std::string(category) +
         "','P1','','[]','','','open','','{}','2025-01-01T00:00:00.000Z'," + "'2025-01-01T00:00:00.000Z',1,'fp-" +
         std::string(id) + "');";
}

// The database as the sqlite3 program describes it: every table's columns
// (type, NOT NULL, position in the primary key), unique constraints, foreign
// keys and named indexes.
std::string described_schema(const fs::path& database) {
  return sqlite_cli_output(
      database,
      "SELECT name || '(' || group_concat(col, ', ') || ')' FROM ("
      " SELECT m.name AS name, p.name || ' ' || p.type || CASE WHEN p.\"notnull\" THEN ' NOT NULL' ELSE '' END"
      " || CASE WHEN p.pk THEN ' PK' || p.pk ELSE '' END AS col"
      " FROM sqlite_schema m JOIN pragma_table_info(m.name) p WHERE m.type = 'table' ORDER BY m.name, p.cid)"
      " GROUP BY name ORDER BY name;"
      "SELECT m.name || ' UNIQUE(' || (SELECT group_concat(name, ',') FROM pragma_index_info(il.name)) || ')'"
      " FROM sqlite_schema m JOIN pragma_index_list(m.name) il WHERE m.type = 'table' AND il.origin = 'u'"
      " ORDER BY 1;"
      "SELECT m.name || '.' || f.\"from\" || ' -> ' || f.\"table\" || '(' || f.\"to\" || ')'"
      " || CASE f.on_delete WHEN 'NO ACTION' THEN '' ELSE ' ON DELETE ' || f.on_delete END"
      " FROM sqlite_schema m JOIN pragma_foreign_key_list(m.name) f WHERE m.type = 'table' ORDER BY 1;"
      "SELECT 'INDEX ' || name || ' ON ' || tbl_name || '(' ||"
      " (SELECT group_concat(name, ',') FROM pragma_index_info(s.name)) || ')'"
      " FROM sqlite_schema s WHERE type = 'index' AND sql IS NOT NULL ORDER BY 1;");
}

// One line for each row of described_schema, in the order of its queries, so a new table, column
// or constraint must be added at its sorted place. The number after PK is the position in the key:
// report_items has PK1 and PK2, so a report and an item can be linked only once. A foreign key
// without an ON DELETE part refuses to let its parent row go.
constexpr std::string_view kExpectedSchema =
    "history(id INTEGER PK1, item_id TEXT NOT NULL, at TEXT NOT NULL, actor TEXT NOT NULL, chat_id TEXT NOT NULL, "
    "kind TEXT NOT NULL, note TEXT NOT NULL, before_state TEXT, after_state TEXT NOT NULL)\n"
    "history_reviewers(history_id INTEGER PK1, reviewer TEXT NOT NULL)\n"
    "item_kinds(item_id TEXT PK1, kind TEXT NOT NULL)\n"
    "items(id TEXT PK1, project_id TEXT NOT NULL, ref TEXT NOT NULL, title TEXT NOT NULL, category TEXT NOT NULL, "
    "severity TEXT NOT NULL, details TEXT NOT NULL, evidence TEXT NOT NULL, suggested_fix TEXT NOT NULL, "
    "acceptance TEXT NOT NULL, status TEXT NOT NULL, resolution TEXT NOT NULL, verification TEXT NOT NULL, "
    "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, revision INTEGER NOT NULL, fingerprint TEXT NOT NULL)\n"
    "report_items(report_id TEXT NOT NULL PK1, item_id TEXT NOT NULL PK2)\n"
    "report_lifecycle(report_id TEXT PK1, status TEXT NOT NULL, updated_at TEXT NOT NULL)\n"
    "report_predecessors(report_id TEXT PK1, previous_id TEXT NOT NULL)\n"
    "report_reviewers(report_id TEXT PK1, reviewer TEXT NOT NULL)\n"
    "reports(id TEXT PK1, project_id TEXT NOT NULL, ref TEXT NOT NULL, chat_id TEXT NOT NULL, title TEXT NOT NULL, "
    "summary TEXT NOT NULL, created_at TEXT NOT NULL, fingerprint TEXT NOT NULL, request_id TEXT)\n"
    "sequences(project_id TEXT PK1, next_item INTEGER NOT NULL, next_report INTEGER NOT NULL)\n"
    "items UNIQUE(project_id,fingerprint)\n"
    "items UNIQUE(project_id,ref)\n"
    "reports UNIQUE(project_id,fingerprint)\n"
    "reports UNIQUE(project_id,ref)\n"
    "reports UNIQUE(project_id,request_id)\n"
    "history.item_id -> items(id)\n"
    "history_reviewers.history_id -> history(id)\n"
    "item_kinds.item_id -> items(id) ON DELETE CASCADE\n"
    "report_items.item_id -> items(id)\n"
    "report_items.report_id -> reports(id)\n"
    "report_lifecycle.report_id -> reports(id)\n"
    "report_predecessors.previous_id -> reports(id)\n"
    "report_predecessors.report_id -> reports(id)\n"
    "report_reviewers.report_id -> reports(id)\n"
    "INDEX items_project_status ON items(project_id,status,severity)\n";

TEST(OpenProjectWorkStore, FirstOpenCreatesTheWholeSchemaInWalMode) {
  TempDir dir;
  // Neither level exists yet, so opening has to create the parent folder as well.
  const fs::path data = dir / "nested" / "data";
  auto store = open_or_fail(data);
  const fs::path database = data / "project-work.sqlite";
  EXPECT_EQ(store->database_path(), database);
  // symlink_status does not follow links, so this holds only when the path itself is a regular
  // file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(database)));

  EXPECT_EQ(described_schema(database), kExpectedSchema);
  // WAL mode is recorded in the database file, so a separate program can see it. foreign_keys and
  // busy_timeout belong to a single connection, which is why they are asked for through the
  // store's run further down.
  EXPECT_EQ(sqlite_cli_output(database, "PRAGMA journal_mode"), "wal\n");
  EXPECT_EQ(sqlite_cli_output(database, "PRAGMA user_version"), "0\n");
  // The schema text is searched for the CHECK clause because described_schema cannot show it.
  EXPECT_NE(sqlite_cli_output(database, ".schema item_kinds").find("CHECK(kind IN ('task','bug','feature'))"),
            std::string::npos);
  // The pragmas of the batch hold on the store's own connection.
  auto pragmas = store->run([](Connection& c) -> common::Result<std::string> {
    std::string values;
    for (std::string_view sql : {"PRAGMA foreign_keys", "PRAGMA busy_timeout"}) {
      auto statement = c.prepare(sql);
      // A step that fails and a step without a row are treated alike: value_or(false) turns the
      // error into "no row", and the connection's last error becomes the answer.
      if (!statement || !statement->step().value_or(false))
        return std::unexpected(common::CoreError::storage(c.last_error()));
      values += std::to_string(statement->column_int64(0)) + ";";
    }
    return values;
  });
  ASSERT_TRUE(pragmas) << pragmas.error().text();
  // Foreign keys are on, and a blocked statement waits up to 5000 milliseconds for a lock.
  EXPECT_EQ(*pragmas, "1;5000;");
}

TEST(OpenProjectWorkStore, ASecondOpenChangesNothing) {
  TempDir dir;
  const fs::path database = dir / "project-work.sqlite";
  {
    auto store = open_or_fail(dir.path());
    ASSERT_TRUE(store->write([](Connection& c) {
      // The rows are chosen so that an unwanted change would show. Category bug with kind feature
      // is a pair that deriving the kind would not give, and next_item 2 would fall back to 1 if
      // the sequences row were written anew.
      return run_sql(c, insert_item_sql("a", "bug") +
                            "INSERT INTO item_kinds VALUES ('a','feature');"
                            "INSERT INTO sequences VALUES ('p1',2,1);");
    }));
    ASSERT_TRUE(close_project_work_store(*store));
  }
  // Both dumps are taken with the store closed, so they compare what the two openings left in the
  // file.
  const std::string before = sqlite_cli_output(database, ".dump");
  auto again = open_or_fail(dir.path());
  ASSERT_TRUE(close_project_work_store(*again));
  EXPECT_EQ(sqlite_cli_output(database, ".dump"), before);
  EXPECT_EQ(sqlite_cli_output(database, "PRAGMA integrity_check"), "ok\n");
}

// Only the exact lower-case categories bug and feature become kinds of the same name; everything
// else, "Bug" and the empty text included, becomes task. A kind row that already exists wins even
// when it disagrees: category bug with stored kind task stays task.
TEST(OpenProjectWorkStore, GivesEveryItemWithoutAKindTheKindOfItsCategory) {
  struct Case {
    const char* category;
    const char* stored_kind;  // a kind row already there, or nullptr
    const char* kind;         // the kind after opening
  };
  const std::vector<Case> cases = {
      {"bug", nullptr, "bug"},      {"feature", nullptr, "feature"}, {"Bug", nullptr, "task"},
      {"FEATURE", nullptr, "task"}, {"task", nullptr, "task"},       {"security", nullptr, "task"},
      {"", nullptr, "task"},        {"bug", "task", "task"},         {"task", "feature", "feature"},
  };
  TempDir dir;
  const fs::path database = dir / "project-work.sqlite";
  // This first opening only makes the tables. The rows are added afterwards by the sqlite3
  // program, so it is the second opening that must fill in the missing kinds.
  ASSERT_TRUE(close_project_work_store(*open_or_fail(dir.path())));
  std::string rows;
  std::string expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The query sorts ids as text, which matches the order of the cases while the index has one
    // digit; i10 would sort before i2 and break the comparison.
    const std::string id = "i" + std::to_string(i);
    rows += insert_item_sql(id, cases[i].category);
    if (cases[i].stored_kind != nullptr) {
      rows += "INSERT INTO item_kinds VALUES ('" + id + "','" + cases[i].stored_kind + "');";
    }
    expected += id + "|" + cases[i].kind + "\n";
  }
  sqlite_cli_output(database, rows);
  ASSERT_TRUE(close_project_work_store(*open_or_fail(dir.path())));
  EXPECT_EQ(sqlite_cli_output(database, "SELECT item_id, kind FROM item_kinds ORDER BY item_id"), expected);
}

TEST(OpenProjectWorkStore, ADatabaseFromBeforeKindsGetsItsTableAndTheKinds) {
  TempDir dir;
  const fs::path database = dir / "project-work.sqlite";
  // The file starts with an items table alone, with all its columns but no item_kinds, so opening
  // must add that table before it can fill it. The category note is neither bug nor feature and
  // therefore ends as task.
  sqlite_cli_output(database,
                    "CREATE TABLE items(id TEXT PRIMARY KEY,project_id TEXT NOT NULL,ref TEXT NOT NULL,"
                    "title TEXT NOT NULL,category TEXT NOT NULL,severity TEXT NOT NULL,details TEXT NOT NULL,"
                    "evidence TEXT NOT NULL,suggested_fix TEXT NOT NULL,acceptance TEXT NOT NULL,status TEXT NOT NULL,"
                    "resolution TEXT NOT NULL,verification TEXT NOT NULL,created_at TEXT NOT NULL,"
                    "updated_at TEXT NOT NULL,revision INTEGER NOT NULL,fingerprint TEXT NOT NULL);" +
                        insert_item_sql("old-bug", "bug") + insert_item_sql("old-note", "note"));
  ASSERT_TRUE(close_project_work_store(*open_or_fail(dir.path())));
  EXPECT_EQ(sqlite_cli_output(database, "SELECT item_id, kind FROM item_kinds ORDER BY item_id"),
            "old-bug|bug\nold-note|task\n");
}

// Each case prepares its own scratch folder and names the exact error. The first five are refused
// because of the kind of file or folder found at a path, the last two because of what the database
// file contains.
TEST(OpenProjectWorkStore, RefusesWhatIsNotARealFolderOrARegularDatabaseFile) {
  struct Case {
    const char* name;
    std::function<fs::path(const TempDir&)> prepare;  // returns the data folder
    std::string error;
  };
  const std::vector<Case> cases = {
      {"folder at the database path",
       [](const TempDir& dir) {
         fs::create_directory(dir / "project-work.sqlite");
         return dir.path();
       },
       std::string(kDatabasePathNotRegularText)},
      {"link to a regular file at the database path",
       [](const TempDir& dir) {
         // The target is an empty regular file, which SQLite would accept as a new database, so
         // only a check of the link itself can refuse this case.
         write_plain(dir / "elsewhere.sqlite", "");
         fs::create_symlink(dir / "elsewhere.sqlite", dir / "project-work.sqlite");
         return dir.path();
       },
       std::string(kDatabasePathNotRegularText)},
      {"dangling link at the database path",
       [](const TempDir& dir) {
         // Opening through this link could create the missing target, which is why the loop below
         // checks that nowhere.sqlite is still absent.
         fs::create_symlink(dir / "nowhere.sqlite", dir / "project-work.sqlite");
         return dir.path();
       },
       std::string(kDatabasePathNotRegularText)},
      {"data folder is a file",
       [](const TempDir& dir) {
         write_plain(dir / "data", "");
         return dir / "data";
       },
       std::string(kStoragePathNotRealDirectoryText)},
      {"data folder is a link",
       [](const TempDir& dir) {
         fs::create_directory(dir / "real");
         fs::create_directory_symlink(dir / "real", dir / "data");
         return dir / "data";
       },
       std::string(kStoragePathNotRealDirectoryText)},
      {"not a database",
       [](const TempDir& dir) {
         // SQLite reads the header only when the first statement needs it, so this error arises
         // with the connection already open and also tests that it is closed again.
         write_plain(dir / "project-work.sqlite", std::string(4096, 'x'));
         return dir.path();
       },
       "file is not a database"},
      {"items of another shape",
       [](const TempDir& dir) {
         // This is a valid database, so the failure comes from the opening's own SQL, which names
         // a column that the table lacks.
         sqlite_cli_output(dir / "project-work.sqlite", "CREATE TABLE items(id TEXT PRIMARY KEY)");
         return dir.path();
       },
       "no such column: project_id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path data = c.prepare(dir);
    auto store = open_project_work_store(data);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error(), common::CoreError::storage(std::string(c.error)));
    // Nothing was followed or left open: no link target was created, and a
    // closed connection leaves no log or shared-memory file behind.
    EXPECT_FALSE(fs::exists(dir / "nowhere.sqlite"));
    // Asking for the status of the path itself makes even a dangling link with this name count as
    // a leftover.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "project-work.sqlite-wal")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "project-work.sqlite-shm")));
  }
}

TEST(ProjectWorkStore, EnforcesTheConstraintsOnItsConnection) {
  TempDir dir;
  auto store = open_or_fail(dir.path());
  // Item a, with ref ACT-a in project p1, is the row that the cases below refer to or collide
  // with.
  ASSERT_TRUE(store->write([](Connection& c) { return run_sql(c, insert_item_sql("a", "bug")); }));
  struct Case {
    const char* name;
    std::string sql;
    std::string error;
  };
  // Each statement breaks one rule only. 'Task' differs from an allowed kind just in its capital
  // letter; the report link names an item that exists, so the missing report is the cause; item b
  // has a new id and fingerprint, so only its ref clashes.
  const std::vector<Case> cases = {
      {"kind outside the three", "INSERT INTO item_kinds VALUES ('a','Task')",
       "CHECK constraint failed: kind IN ('task','bug','feature')"},
      {"link to a missing report", "INSERT INTO report_items VALUES ('missing','a')", "FOREIGN KEY constraint failed"},
      {"second item with the same ref", insert_item_sql("b", "bug", "ACT-a"),
       "UNIQUE constraint failed: items.project_id, items.ref"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = store->write([&](Connection& connection) { return run_sql(connection, c.sql); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), common::CoreError::storage(std::string(c.error)));
  }
  // An item's kind goes with it; nothing else does.
  ASSERT_TRUE(store->write([](Connection& c) {
    // Item a has no kind row until this insert, as the refused 'Task' row was not kept. With
    // foreign keys enforced, the delete succeeds only because item_kinds cascades.
    return run_sql(c, "INSERT INTO item_kinds VALUES ('a','task'); DELETE FROM items WHERE id = 'a'");
  }));
  EXPECT_EQ(sqlite_cli_output(store->database_path(), "SELECT count(*) FROM item_kinds"), "0\n");
}

TEST(ProjectWorkStore, AWriteIsAllOrNothing) {
  TempDir dir;
  auto store = open_or_fail(dir.path());
  int ran = 0;
  auto failed = store->write([&](Connection& c) -> Status {
    // The first three statements are valid and the fourth links report r1 to an item that does not
    // exist, so there are three rows to take back when it fails.
    const std::string statements[] = {
        "INSERT INTO sequences VALUES ('p1',2,2)",
        "INSERT INTO reports VALUES ('r1','p1','RPT-0001','','t','','2025-01-01T00:00:00.000Z','fp',NULL)",
        insert_item_sql("a", "bug"),
        "INSERT INTO report_items VALUES ('r1','missing')",
    };
    for (const std::string& sql : statements) {
      ++ran;
      // Returning the error from the body is what makes write roll back; going on after a failed
      // statement would let the earlier rows be committed.
      if (auto done = run_sql(c, sql); !done) return done;
    }
    return {};
  });
  ASSERT_FALSE(failed);
  // Four statements started, so the first three succeeded and the failure came from the last one.
  EXPECT_EQ(ran, 4);
  EXPECT_EQ(failed.error(), common::CoreError::storage(std::string("FOREIGN KEY constraint failed")));
  // The three counts are joined into one text: "000" means that no row was kept, where a commit of
  // the first three statements would give "111".
  EXPECT_EQ(sqlite_cli_output(store->database_path(),
                              "SELECT (SELECT count(*) FROM sequences) || (SELECT count(*) FROM reports) ||"
                              " (SELECT count(*) FROM items)"),
            "000\n");
}

TEST(ProjectWorkStore, AWriteTakesTheWriteLockAtOnce) {
  TempDir dir;
  auto store = open_or_fail(dir.path());
  // With no busy timeout the competing statement fails at once. A waiting one would hold up this
  // same thread, which cannot release the lock until the body returns.
  auto other = Connection::open(store->database_path());  // busy timeout 0
  ASSERT_TRUE(other);
  // The body runs nothing on its own connection, so the lock can come only from BEGIN IMMEDIATE. A
  // plain BEGIN takes no write lock before the first write, and the other connection would get in.
  auto written = store->write([&](Connection&) -> Status {
    auto competing = other->execute("BEGIN IMMEDIATE");
    // Success of the competitor is also answered as an error, with a text of its own, so the
    // comparison after the write fails and says why.
    if (competing) return std::unexpected(common::CoreError::storage("another writer got in"));
    // The competitor's error leaves the body as its answer, so write rolls back and hands that
    // text to the check below.
    return common::sqlite::storage_error(competing.error());
  });
  EXPECT_EQ(written.error(), common::CoreError::storage(std::string("database is locked")));
}

TEST(ProjectWorkStore, ClosingIsFinalAndMayBeRepeated) {
  TempDir dir;
  auto store = open_or_fail(dir.path());
  ASSERT_TRUE(store->write([](Connection& c) { return run_sql(c, "INSERT INTO sequences VALUES ('p1',1,1)"); }));
  ASSERT_TRUE(close_project_work_store(*store));
  // The checkpoint moved everything into the database and the log is gone.
  EXPECT_FALSE(fs::exists(dir / "project-work.sqlite-wal"));
  // Read straight from the database file after closing, so the row must have been moved there from
  // the log.
  EXPECT_EQ(sqlite_cli_output(dir / "project-work.sqlite", "SELECT project_id FROM sequences"), "p1\n");
  EXPECT_TRUE(close_project_work_store(*store));

  EXPECT_EQ(store->run([](Connection&) -> Status { return {}; }).error(),
            common::CoreError::storage(std::string(kProjectWorkClosedText)));
  // The flag tells a refusal before the body from a failure after it: a closed store must not call
  // the body at all.
  bool ran = false;
  auto write = store->write([&](Connection&) -> Status {
    ran = true;
    return {};
  });
  EXPECT_EQ(write.error(), common::CoreError::storage(std::string(kProjectWorkClosedText)));
  EXPECT_FALSE(ran);
}

TEST(ProjectWorkStore, AnOperationThatThrowsPoisonsTheLock) {
  TempDir dir;
  auto store = open_or_fail(dir.path());
  // The insert comes before the throw so that the transaction has a change to undo. The exception
  // must also reach the caller as it is, not as a Status.
  EXPECT_THROW((void)store->write([](Connection& c) -> Status {
    (void)run_sql(c, "INSERT INTO sequences VALUES ('p1',1,1)");
    throw std::logic_error("bug in a body");
  }),
               std::logic_error);
  EXPECT_TRUE(store->poisoned());
  // A poisoned lock refuses reading, writing and closing alike, even though the failed write
  // itself was undone. Closing reports the poisoning here, unlike a second close of a closed
  // store, which succeeds.
  EXPECT_EQ(store->run([](Connection&) -> Status { return {}; }).error(),
            common::CoreError::storage(std::string(kProjectWorkLockPoisonedText)));
  EXPECT_EQ(store->write([](Connection&) -> Status { return {}; }).error(),
            common::CoreError::storage(std::string(kProjectWorkLockPoisonedText)));
  EXPECT_EQ(close_project_work_store(*store).error(),
            common::CoreError::storage(std::string(kProjectWorkLockPoisonedText)));
  // The throwing write was rolled back on its way out.
  EXPECT_EQ(sqlite_cli_output(dir / "project-work.sqlite", "SELECT count(*) FROM sequences"), "0\n");
}

}  // namespace
}  // namespace brackmoor::records
