/*
 * Checks how the chat search database is created, upgraded, opened, closed and emptied of a chat.
 * The tests open a store on a temporary data folder and then inspect the file with the sqlite
 * command line, so they see what is really on disk and not what the store reports. Refusals are
 * compared with their exact error texts, because a closed store and one whose operation threw must
 * be told apart. No model is loaded here, so the store works on keywords alone.
 */
#include "records/chat_search/chat_search_store.h"

#include "common/json/json.h"
#include "common/os/tests/temp_dir.h"
#include "common/sqlite/tests/support/sqlite_cli.h"

#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace brackmoor::records {
namespace {

namespace fs = std::filesystem;
using common::os::testing::TempDir;
using common::sqlite::Connection;
using common::sqlite::testing::sqlite_cli_output;

// The members are public because the arrange functions of the failure cases receive the fixture
// and use its paths from outside the class.
class ChatSearchStoreTest : public ::testing::Test {
 public:
  // The fixture does not create this folder. A plain open() must do so, and tests that need files
  // in it beforehand create it themselves.
  fs::path data() const { return dir_ / "data"; }
  fs::path database() const { return data() / "chat-search.sqlite"; }

  // Throws with the store's own text, since a helper with a return value cannot use ASSERT. Tests
  // that expect a refusal call open_chat_search_store directly.
  std::shared_ptr<ChatSearchStore> open() {
    auto store = open_chat_search_store(data(), std::nullopt);
    if (!store) throw std::runtime_error("open failed: " + store.error().text());
    return *store;
  }

  /// Each column of `table` as "name type notnull default pk", one per line.
  std::string columns_of(const std::string& table) {
    // notnull is quoted because SQLite also knows it as an operator. ifnull is needed because
    // joining with NULL gives NULL, which would blank the line of a column without a default. pk
    // is the column's position in the primary key, counted from 1, or 0 outside it: "message_id
    // TEXT 1 - 2" is the second key column.
    return sqlite_cli_output(database(),
                             "SELECT name||' '||type||' '||\"notnull\"||' '||ifnull(dflt_value,'-')||' '||pk"
                             " FROM pragma_table_info('" +
                                 table + "') ORDER BY cid");
  }

  TempDir dir_;
};

// Also used for the indexes below, where the first field holds an index name and the second a
// comma-separated list of its columns.
struct TableCase {
  const char* table;
  const char* columns;
};

// Spells out the schema in full, so a changed column, default or key order fails here and has to
// be changed on purpose in both places.
TEST_F(ChatSearchStoreTest, AFreshFileGetsEveryTableAndIndexInWalModeAtVersion2) {
  // The returned store is dropped at once; what follows reads the file it left behind.
  open();
  // A key of one TEXT column shows 0 for not null, as in chat_index_status, because SQLite does
  // not imply NOT NULL for such a key. Columns of the composite keys show 1 as they are declared
  // NOT NULL.
  const std::vector<TableCase> tables = {
      {"transcript_chunks",
       "chat_id TEXT 1 - 1\nmessage_id TEXT 1 - 2\nrole TEXT 1 - 0\nat TEXT 1 - 0\ncontent TEXT 1 - 0\n"
       "start_offset INTEGER 1 - 3\nend_offset INTEGER 1 - 0\nmessage_length INTEGER 1 - 0\n"
       "content_hash TEXT 1 - 0\n"},
      {"chat_index_status",
       "chat_id TEXT 0 - 1\nmessage_count INTEGER 1 0 0\nchunk_count INTEGER 1 0 0\n"
       "vector_chunk_count INTEGER 1 0 0\ncomplete INTEGER 1 0 0\nvector_complete INTEGER 1 0 0\n"
       "updated_at TEXT 1 - 0\n"},
      {"project_memory_records",
       "id TEXT 0 - 1\nproject_id TEXT 1 - 0\ntext TEXT 1 - 0\ntopic TEXT 1 '' 0\nkind TEXT 1 'fact' 0\n"
       "status TEXT 1 'active' 0\nsource_chat_id TEXT 0 - 0\nsource_message_id TEXT 0 - 0\n"
       "source_quote TEXT 0 - 0\nsource_chat_title TEXT 0 - 0\ncreated_at TEXT 1 - 0\nupdated_at TEXT 1 - 0\n"
       "revision INTEGER 1 1 0\norigin TEXT 1 'learned' 0\nsupersedes_id TEXT 0 - 0\nlast_used_at TEXT 0 - 0\n"
       "usage_count INTEGER 1 0 0\ncontent_hash TEXT 1 - 0\ntombstone INTEGER 1 0 0\nmetadata TEXT 1 '{}' 0\n"},
      {"project_memory_settings", "project_id TEXT 0 - 1\nlearning INTEGER 1 1 0\nupdated_at TEXT 1 - 0\n"},
      {"project_memory_vectors",
       "content_hash TEXT 1 - 1\nmodel_revision TEXT 1 - 2\nvector BLOB 1 - 0\ncreated_at TEXT 1 - 0\n"},
      {"project_memory_message_vectors",
       "chat_id TEXT 1 - 1\nmessage_id TEXT 1 - 2\ncontent_hash TEXT 1 - 0\nmodel_revision TEXT 1 - 3\n"
       "vector BLOB 1 - 0\n"},
      {"project_memory_chunk_vectors",
       "chat_id TEXT 1 - 1\nmessage_id TEXT 1 - 2\nstart_offset INTEGER 1 - 3\ncontent_hash TEXT 1 - 0\n"
       "model_revision TEXT 1 - 4\nvector BLOB 1 - 0\ncreated_at TEXT 1 - 0\n"},
      {"project_memory_tombstones", "project_id TEXT 1 - 1\nnormalized_hash TEXT 1 - 2\ncreated_at TEXT 1 - 0\n"},
      {"project_memory_source_identity",
       "project_id TEXT 1 - 1\nsource_chat_id TEXT 1 - 2\nsource_message_id TEXT 1 - 3\n"
       "source_quote_hash TEXT 1 - 4\nrecord_id TEXT 1 - 0\ncreated_at TEXT 1 - 0\n"},
      {"project_memory_usage_snapshots",
       "project_id TEXT 1 - 1\nchat_id TEXT 1 - 2\nmessage_id TEXT 1 - 3\nrecord_ids_json TEXT 1 - 0\n"
       "created_at TEXT 1 - 0\n"},
      {"project_memory_usage_items",
       "project_id TEXT 1 - 1\nchat_id TEXT 1 - 2\nmessage_id TEXT 1 - 3\nrecord_id TEXT 1 - 4\n"},
      {"chat_index_row_map",
       "chat_id TEXT 0 - 1\nfirst_rowid INTEGER 0 - 0\nlast_rowid INTEGER 0 - 0\nrecord_hash TEXT 1 - 0\n"
       "model_state TEXT 1 - 0\n"},
  };
  for (const auto& t : tables) {
    SCOPED_TRACE(t.table);
    EXPECT_EQ(columns_of(t.table), t.columns);
  }
  // The UNINDEXED columns are stored but not searchable, so a query word cannot match a chat id or
  // a role. The trailing comment in the expected text is added by the command line tool when it
  // prints a virtual table.
  EXPECT_EQ(sqlite_cli_output(database(), ".schema messages"),
            "CREATE VIRTUAL TABLE messages USING fts5(chat_id UNINDEXED, message_id UNINDEXED, role UNINDEXED, "
            "at UNINDEXED, content, tokenize='unicode61')\n/* messages(chat_id,message_id,role,at,content) */;\n");
  // SQLite creates indexes of its own for primary keys and stores no SQL text for them; the
  // condition leaves those out.
  EXPECT_EQ(sqlite_cli_output(database(),
                              "SELECT name||' '||tbl_name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL "
                              "ORDER BY name"),
            "project_memory_project_status project_memory_records\n"
            "project_memory_source project_memory_records\n"
            "transcript_chunks_by_chat transcript_chunks\n");
  const std::vector<TableCase> indexes = {
      {"project_memory_project_status", "project_id,status,tombstone,updated_at\n"},
      {"project_memory_source", "project_id,source_chat_id,source_message_id\n"},
      {"transcript_chunks_by_chat", "chat_id,message_id,start_offset\n"},
  };
  for (const auto& index : indexes) {
    SCOPED_TRACE(index.table);
    // The inner query sorts by seqno before the names are joined. Column order decides which
    // lookups an index can serve, so it is part of the check.
    EXPECT_EQ(sqlite_cli_output(database(), std::string("SELECT group_concat(name, ',') FROM (SELECT name FROM "
                                                        "pragma_index_info('") +
                                                index.table + "') ORDER BY seqno)"),
              index.columns);
  }
  // WAL mode is recorded in the database file, so a separate connection can see it after the store
  // has gone.
  EXPECT_EQ(sqlite_cli_output(database(), "PRAGMA journal_mode"), "wal\n");
  EXPECT_EQ(sqlite_cli_output(database(), "PRAGMA user_version"), "2\n");
  EXPECT_EQ(sqlite_cli_output(database(), "PRAGMA integrity_check"), "ok\n");
}

// Upgrading must be repeatable: each open brings the file to the current form whatever version
// number it finds, and leaves existing rows in place.
TEST_F(ChatSearchStoreTest, AnOlderFileGainsTheMetadataColumnOnceAndKeepsItsRows) {
  // The tool creates the database file but not the folder around it.
  fs::create_directories(data());
  // An older layout at version 1 with one row in each of two tables. project_memory_records has no
  // metadata column, and the other tables do not exist yet.
  sqlite_cli_output(database(),
                    "CREATE TABLE project_memory_records(id TEXT PRIMARY KEY, project_id TEXT NOT NULL, text TEXT "
                    "NOT NULL, topic TEXT NOT NULL DEFAULT '', kind TEXT NOT NULL DEFAULT 'fact', status TEXT NOT "
                    "NULL DEFAULT 'active', source_chat_id TEXT, source_message_id TEXT, source_quote TEXT, "
                    "source_chat_title TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, revision INTEGER "
                    "NOT NULL DEFAULT 1, origin TEXT NOT NULL DEFAULT 'learned', supersedes_id TEXT, last_used_at "
                    "TEXT, usage_count INTEGER NOT NULL DEFAULT 0, content_hash TEXT NOT NULL, tombstone INTEGER NOT "
                    "NULL DEFAULT 0);"
                    "INSERT INTO project_memory_records(id,project_id,text,created_at,updated_at,content_hash) "
                    "VALUES('m1','p1','Builds use Ninja','2025-01-01T00:00:00.000Z','2025-01-01T00:00:00.000Z','h');"
                    "CREATE TABLE chat_index_status(chat_id TEXT PRIMARY KEY, message_count INTEGER NOT NULL DEFAULT "
                    "0, chunk_count INTEGER NOT NULL DEFAULT 0, vector_chunk_count INTEGER NOT NULL DEFAULT 0, "
                    "complete INTEGER NOT NULL DEFAULT 0, vector_complete INTEGER NOT NULL DEFAULT 0, updated_at "
                    "TEXT NOT NULL);"
                    "INSERT INTO chat_index_status(chat_id,message_count,updated_at) VALUES('c1',4,'t');"
                    "PRAGMA user_version=1;");

  // Twice: the second open finds the column and adds nothing.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto store = open();
    // Closing ends the store's use of the file before it is inspected and before the next round
    // opens it again.
    ASSERT_TRUE(close_chat_search_store(*store));
    EXPECT_EQ(sqlite_cli_output(database(),
                                "SELECT count(*) FROM pragma_table_info('project_memory_records') "
                                "WHERE name='metadata'"),
              "1\n");
    // The old row was written without metadata and reads as {} through the default of the added
    // column.
    EXPECT_EQ(sqlite_cli_output(database(), "SELECT id||'|'||text||'|'||metadata FROM project_memory_records"),
              "m1|Builds use Ninja|{}\n");
    EXPECT_EQ(sqlite_cli_output(database(), "SELECT chat_id||'|'||message_count FROM chat_index_status"), "c1|4\n");
    EXPECT_EQ(sqlite_cli_output(database(), "PRAGMA user_version"), "2\n");
    EXPECT_EQ(sqlite_cli_output(database(), "PRAGMA integrity_check"), "ok\n");
    // Sets a number the store does not use itself, so the second round shows that opening writes 2
    // again even over a higher value, while the column is found by looking at the table.
    sqlite_cli_output(database(), "PRAGMA user_version=7");
  }
}

// arrange puts the obstacle in place before the open; error is the complete text expected, not a
// part of it.
struct OpenFailureCase {
  const char* name;
  std::function<void(ChatSearchStoreTest&)> arrange;
  std::string error;
};

// Paths are judged by what they are themselves, so a link is refused even when it points to
// something usable.
TEST_F(ChatSearchStoreTest, OpeningRefusesWhatIsNoRealFolderOrFile) {
  const std::vector<OpenFailureCase> cases = {
      {"data folder is a file", [](ChatSearchStoreTest& t) { common::os::testing::write_plain(t.data(), "x"); },
       "Storage path must be a real directory"},
      {"data folder is a link",
       [](ChatSearchStoreTest& t) {
         // The target is a real, empty folder, which leaves the link as the one reason to refuse.
         fs::create_directories(t.dir_ / "real");
         fs::create_directory_symlink(t.dir_ / "real", t.data());
       },
       "Storage path must be a real directory"},
      {"database is a folder", [](ChatSearchStoreTest& t) { fs::create_directories(t.database()); },
       "Database path must be a regular file"},
      {"database is a link to a database",
       [](ChatSearchStoreTest& t) {
         fs::create_directories(t.data());
         // A valid database stands behind the link, so the refusal cannot come from the file's
         // content.
         sqlite_cli_output(t.dir_ / "other.sqlite", "CREATE TABLE t(x)");
         fs::create_symlink(t.dir_ / "other.sqlite", t.database());
       },
       "Database path must be a regular file"},
      {"database is no database",
       [](ChatSearchStoreTest& t) {
         fs::create_directories(t.data());
         // A regular file passes the path check, so this case gets as far as SQLite, and the text
         // expected is SQLite's own message.
         common::os::testing::write_plain(t.database(), std::string(4096, 'z'));
       },
       "file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(*this);
    auto store = open_chat_search_store(data(), std::nullopt);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error(), common::CoreError::storage(std::string(c.error)));
    // The cases put a file, a link or a folder at the same paths, so each starts from an empty
    // temporary folder. remove_all deletes a link and not its target.
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
  }
}

// The status tells two reasons for having no model apart: none was asked for, or the folder given
// could not be used.
TEST_F(ChatSearchStoreTest, TheRetrievalStatusSaysWhetherAModelFolderWasGiven) {
  auto plain = open_chat_search_store(data(), std::nullopt);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_FALSE((*plain)->model_folder_configured());
  EXPECT_EQ(common::json::to_string(memory_retrieval_status(**plain)),
            R"({"mode":"keyword-only","model":"minishlab/potion-base-2M",)"
            R"("revision":"389b9f64be5aa4ae7a6bc6fe95ef20ce485ae5da","status":"not-configured"})");
  ASSERT_TRUE(close_chat_search_store(**plain));

  // A model folder that does not exist is no reason to fail the open. The store falls back to
  // keywords and still remembers that a folder was configured.
  auto configured = open_chat_search_store(data(), dir_ / "no-such-model");
  ASSERT_TRUE(configured) << configured.error().text();
  EXPECT_TRUE((*configured)->model_folder_configured());
  EXPECT_EQ(memory_retrieval_status(**configured).at("status").as_string(), "assets-unavailable");
  EXPECT_EQ(memory_retrieval_status(**configured).at("mode").as_string(), "keyword-only");
}

// Closing folds the write-ahead log into the main file and can be repeated, while later operations
// get the closed error.
TEST_F(ChatSearchStoreTest, ClosingCheckpointsOnceAndLeavesEveryLaterOperationRefused) {
  auto store = open();
  // Writes through the store's own connection, so the row may still sit in the log when the close
  // begins.
  auto wrote = store->run([](Connection& connection) -> common::Status {
    if (auto done = connection.execute("INSERT INTO chat_index_status(chat_id,updated_at) VALUES('c1','t')"); !done) {
      return std::unexpected(common::CoreError::storage(done.error().message));
    }
    return {};
  });
  ASSERT_TRUE(wrote) << wrote.error().text();
  ASSERT_TRUE(close_chat_search_store(*store));
  // The second close succeeds too, so callers need not keep track of whether a store is already
  // closed.
  ASSERT_TRUE(close_chat_search_store(*store));

  // The main file alone holds the row: the log was folded back into it.
  fs::copy_file(database(), dir_ / "alone.sqlite");
  EXPECT_EQ(sqlite_cli_output(dir_ / "alone.sqlite", "SELECT chat_id FROM chat_index_status"), "c1\n");

  // The operation itself could not fail, so the error has to come from the store refusing to run
  // it.
  auto ran = store->run([](Connection&) -> common::Result<int> { return 1; });
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), common::CoreError::storage(std::string(kChatIndexClosedText)));
  auto removed = remove_chat_from_index(*store, "c1");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), common::CoreError::storage(std::string(kChatIndexClosedText)));
}

// An operation that throws may have stopped halfway, so the store refuses further work instead of
// continuing from an unknown state. Returning an error is the ordinary way to fail and is not what
// is tested here.
TEST_F(ChatSearchStoreTest, AnOperationThatThrowsLeavesTheLockPoisonedForGood) {
  auto store = open();
  // The exception reaches the caller unchanged; the effect on the store shows up with the next
  // call.
  EXPECT_THROW((void)store->run([](Connection&) -> common::Status { throw std::runtime_error("index run failed"); }),
               std::runtime_error);
  auto ran = store->run([](Connection&) -> common::Result<int> { return 1; });
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), common::CoreError::storage(std::string(kChatIndexLockPoisonedText)));
  auto removed = remove_chat_from_index(*store, "c1");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), common::CoreError::storage(std::string(kChatIndexLockPoisonedText)));
  // Unlike a store already closed, a poisoned one refuses to close as well, and with its own text.
  auto closed = close_chat_search_store(*store);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), common::CoreError::storage(std::string(kChatIndexLockPoisonedText)));
}

// Removal covers what belongs to one chat. Memory records and the vectors shared by content hash
// do not go with it, even when a record names the chat as its source.
TEST_F(ChatSearchStoreTest, TheIndexSaysWhichChatsItHoldsAndRemovingOneClearsItsRowsAndNothingElse) {
  auto store = open();
  // Both chats get a row in each of the five tables counted per chat. Record r1 quotes a message
  // of the chat to be removed, which makes it the row most likely to be deleted by mistake.
  const std::string rows_sql =
      "INSERT INTO messages(chat_id,message_id,role,at,content) VALUES"
      " ('gone','m1','user','t','hello there'),('kept','m2','user','t','hello again');"
      "INSERT INTO transcript_chunks VALUES ('gone','m1','user','t','hello',0,5,5,'h'),"
      " ('kept','m2','user','t','hello',0,5,5,'h');"
      "INSERT INTO project_memory_message_vectors VALUES ('gone','m1','h','r',x'00'),('kept','m2','h','r',x'00');"
      "INSERT INTO project_memory_chunk_vectors VALUES ('gone','m1',0,'h','r',x'00','t'),"
      " ('kept','m2',0,'h','r',x'00','t');"
      "INSERT INTO chat_index_status(chat_id,updated_at) VALUES ('gone','t'),('kept','t');"
      "INSERT INTO project_memory_records(id,project_id,text,source_chat_id,source_message_id,created_at,"
      " updated_at,content_hash) VALUES ('r1','p1','quoted','gone','m1','t','t','h');"
      "INSERT INTO project_memory_vectors VALUES ('h','r',x'00','t');";
  sqlite_cli_output(database(), rows_sql);
  // Gives one line with the chats found in five tables and then two plain counts. group_concat
  // over no rows is NULL and would blank the whole line, so the "kept" rows also keep this check
  // readable.
  const std::string count_sql =
      "SELECT (SELECT group_concat(chat_id) FROM messages)||'|'||"
      "(SELECT group_concat(chat_id) FROM transcript_chunks)||'|'||"
      "(SELECT group_concat(chat_id) FROM project_memory_message_vectors)||'|'||"
      "(SELECT group_concat(chat_id) FROM project_memory_chunk_vectors)||'|'||"
      "(SELECT group_concat(chat_id) FROM chat_index_status)||'|'||"
      "(SELECT count(*) FROM project_memory_records)||'|'||(SELECT count(*) FROM project_memory_vectors)";

  EXPECT_EQ(indexed_chats(*store), (std::set<std::string>{"gone", "kept"}));

  // Removing a chat the index does not know is a success that changes nothing.
  ASSERT_TRUE(remove_chat_from_index(*store, "never-indexed"));
  EXPECT_EQ(sqlite_cli_output(database(), count_sql), "gone,kept|gone,kept|gone,kept|gone,kept|gone,kept|1|1\n");
  ASSERT_TRUE(remove_chat_from_index(*store, "gone"));
  // The chat is gone from five tables, while r1 and the shared vector are still counted as 1 and
  // 1.
  EXPECT_EQ(sqlite_cli_output(database(), count_sql), "kept|kept|kept|kept|kept|1|1\n");
  EXPECT_EQ(indexed_chats(*store), std::set<std::string>{"kept"});

  // A chat found by its row map or its chunks alone is indexed too.
  sqlite_cli_output(database(),
                    "INSERT INTO chat_index_row_map VALUES ('mapped',1,1,'h','m');"
                    "INSERT INTO transcript_chunks VALUES ('chunked','m3','user','t','hi',0,2,2,'h');");
  // kept is known from several tables, mapped from the row map alone and chunked from its chunks
  // alone. The answer is the union of these sources.
  EXPECT_EQ(indexed_chats(*store), (std::set<std::string>{"chunked", "kept", "mapped"}));
  for (const char* chat : {"mapped", "chunked"}) ASSERT_TRUE(remove_chat_from_index(*store, chat));
  // Both disappear again, so removal also clears the row map and works for a chat that has no
  // status row.
  EXPECT_EQ(indexed_chats(*store), std::set<std::string>{"kept"});
  // Asks the full-text index itself. The removed chat had "hello there", so a stale entry for it
  // would show up here next to kept, whose own message must still be found.
  EXPECT_EQ(sqlite_cli_output(database(), "SELECT chat_id FROM messages WHERE messages MATCH 'hello'"), "kept\n");
}

}  // namespace
}  // namespace brackmoor::records
