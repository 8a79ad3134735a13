/*
 * Checks which memory records a listing shows, how it is cut into pages, and what the full list
 * operation adds around the records. Rows are mostly written with plain SQL, which allows states
 * such as unreadable metadata or a source message that does not exist. The tests then read them
 * back either through the record listing alone or through the operation on the store.
 */
#include "records/project_memory/memory_listing.h"

#include "common/json/json.h"
#include "common/sqlite/sqlite.h"
#include "records/project_memory/memory_operations.h"
#include "records/project_memory/tests/support/memory_store_fixture.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackmoor::records {
namespace {

using testing::MemoryStoreTest;

// `insert` pastes its arguments into the statement unescaped, so they must not contain stray
// single quotes. `source_columns` is a piece of SQL holding chat id, message id and quote, in that
// order.
class MemoryListingTest : public MemoryStoreTest {
 public:
  // Inserts a record as the sqlite3 program would find it.
  void insert(std::string_view id, std::string_view updated_at, std::string_view source_columns = "NULL,NULL,NULL",
              std::string_view metadata = "{}", int tombstone = 0, std::string_view kind = "fact") {
    sql("INSERT INTO project_memory_records(id,project_id,text,kind,source_chat_id,source_message_id,source_quote,"
        "created_at,updated_at,content_hash,metadata,tombstone) VALUES ('" +
        std::string(id) + "','p','text " + std::string(id) + "','" + std::string(kind) + "'," +
        std::string(source_columns) + ",'t','" + std::string(updated_at) + "','h','" + std::string(metadata) + "'," +
        std::to_string(tombstone) + ");");
  }
  std::vector<std::string> ids(const boost::json::array& records) {
    std::vector<std::string> out;
    for (const auto& record : records) out.emplace_back(record.at("id").as_string());
    return out;
  }
  // Uses EXPECT because a GoogleTest ASSERT cannot return from a function that has a result. On
  // failure it hands back an empty page, so the caller never reads a value that is not there.
  MemoryPage page(std::uint64_t offset = 0, std::uint64_t limit = 500,
                  const std::vector<std::string>& chats = {"c1"}) {
    auto listed = store().run([&](common::sqlite::Connection& connection) {
      return list_memory_records(connection, "p", chats, offset, limit);
    });
    EXPECT_TRUE(listed) << listed.error().text();
    return listed ? std::move(*listed) : MemoryPage{};
  }
};

TEST_F(MemoryListingTest, RecordsWhoseSourceNoLongerHoldsAreHidden) {
  // The same text sits in a user message, a tool message and a chat outside the listed ones, so
  // only role or chat can decide whether a quote holds.
  add_message("c1", "m1", "user", "Use Ninja for builds");
  add_message("c1", "t1", "tool", "Use Ninja for builds");
  add_message("c2", "m1", "user", "Use Ninja for builds");
  insert("a-plain", "2026-01-09");
  insert("b-quote-holds", "2026-01-08", "'c1','m1','Ninja'");
  insert("c-case-differs", "2026-01-07", "'c1','m1','ninja'");
  insert("d-message-gone", "2026-01-06", "'c1','m9','Ninja'");
  insert("e-other-chat", "2026-01-05", "'c2','m1','Ninja'");
  insert("f-empty-chat", "2026-01-04", "'','m1','Ninja'");
  // The mere presence of an "operation" key, even with a null value, lets a record stand without
  // its source message. It does not lift the chat condition, which is why the next row stays
  // hidden.
  insert("g-operation", "2026-01-03", "'c1','m9','gone'", R"({"operation":null})");
  insert("h-operation-other-chat", "2026-01-02", "'c2','m9','gone'", R"({"operation":{}})");
  insert("i-tool-role", "2026-01-01", "'c1','t1','Ninja'");
  // Has the newest date, so it would head the list if tombstoned records were shown.
  insert("j-tombstoned", "2026-01-10", "NULL,NULL,NULL", "{}", 1);
  insert("k-bad-metadata", "2025-12-31", "NULL,NULL,NULL", "not json");
  insert("l-null-metadata", "2025-12-31", "NULL,NULL,NULL", "null");
  const MemoryPage listed = page();
  EXPECT_EQ(ids(listed.records), (std::vector<std::string>{"a-plain", "b-quote-holds", "g-operation",
                                                           "k-bad-metadata", "l-null-metadata"}));
  EXPECT_EQ(listed.total, 5u);
  // Metadata that is not JSON reads as an empty object, while a valid JSON null is passed on as
  // null.
  EXPECT_EQ(common::json::to_string(listed.records[3].at("metadata")), "{}");
  EXPECT_TRUE(listed.records[4].at("metadata").is_null());
  // metadata is the last key.
  EXPECT_EQ(listed.records[0].as_object().rbegin()->key(), "metadata");
}

TEST_F(MemoryListingTest, PagesAreBoundedAndCountEveryVisibleRecord) {
  // All rows share one date, so the expected order rests on the ids. Padding to three digits makes
  // their text order match their number order.
  for (int i = 0; i < 502; ++i) insert(fmt::format("r{:03}", i), "2026-01-01");
  struct Case {
    std::uint64_t offset, limit;
    std::size_t shown;
    const char* first;
  };
  // A limit of 0 is raised to 1 and 10000 is lowered to 500. Offset 500 leaves r500 and r501, and
  // offset 600 lies past the end, yet the total is still 502.
  const Case cases[] = {{0, 0, 1, "r000"}, {0, 10000, 500, "r000"}, {500, 10, 2, "r500"}, {600, 10, 0, nullptr}};
  for (const auto& c : cases) {
    const MemoryPage listed = page(c.offset, c.limit);
    EXPECT_EQ(listed.total, 502u);
    ASSERT_EQ(listed.records.size(), c.shown) << c.offset << "/" << c.limit;
    if (c.first) {
      EXPECT_EQ(ids(listed.records).front(), c.first);
    }
  }
}

TEST_F(MemoryListingTest, TheListOperationAddsTitlesUsageOutcomesAndSettings) {
  add_message("c1", "m1", "user", "Decision: Use Ninja");
  insert("a", "2026-01-03", "'c1','m1','Use Ninja'", "{}", 0, "outcome");
  insert("b", "2026-01-02");
  insert("c", "2026-01-01");
  // The stored title is made to differ from the one in `chats`, to show that the current title
  // wins.
  sql("UPDATE project_memory_records SET source_chat_title='Old title' WHERE id='a';");
  // Chat c1 gets two messages and c2 one. The list for c1 expects only "b", the record of its
  // later message, and not everything the chat has used.
  ASSERT_TRUE(record_project_memory_usage(store(), "p", "c1", "a1", {"a", "c"}));
  ASSERT_TRUE(record_project_memory_usage(store(), "p", "c1", "a2", {"b"}));
  ASSERT_TRUE(record_project_memory_usage(store(), "p", "c2", "a3", {"a"}));
  const std::vector<MemoryChat> chats = {{"c1", "New title"}};
  auto listed = list_project_memory(store(), "p", "c1", chats, 0);
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(common::json::to_string(listed->at("records").at(0).at("source")),
            R"({"chatId":"c1","messageId":"m1","quote":"Use Ninja","chatTitle":"New title"})");
  boost::json::object rest = *listed;
  // Replaces the records with a marker and the outcomes with their count, so that everything else
  // can be compared as one string, key order included. The one outcome is record `a`, inserted
  // with that kind.
  rest["records"] = "*";
  rest["outcomes"] = listed->at("outcomes").as_array().size();
  EXPECT_EQ(common::json::to_string(rest),
            R"({"records":"*","total":3,"offset":0,"nextOffset":null,"nextCursor":null,"usedIds":["b"],)"
            R"("retrieval":{"mode":"keyword-only","model":"minishlab/potion-base-2M",)"
            R"("revision":"389b9f64be5aa4ae7a6bc6fe95ef20ce485ae5da","status":"assets-unavailable"},)"
            R"("outcomes":1,"settings":{"learning":true}})");

  auto later = list_project_memory(store(), "p", "", chats, 7);
  ASSERT_TRUE(later) << later.error().text();
  // An offset of 7 is past the 3 records and is answered as 3. With an empty chat id there are no
  // used ids either.
  EXPECT_EQ(later->at("offset").as_uint64(), 3u);
  EXPECT_TRUE(later->at("records").as_array().empty());
  EXPECT_TRUE(later->at("usedIds").as_array().empty());

  // The older dates put these behind the first three records. That makes 503 in all, so a first
  // page of 500 leaves more to fetch and the next offset is 500.
  for (int i = 0; i < 500; ++i) insert(fmt::format("z{:03}", i), "2025-01-01");
  auto paged = list_project_memory(store(), "p", "c1", chats, 0);
  ASSERT_TRUE(paged);
  EXPECT_EQ(common::json::to_string(paged->at("nextOffset")), "500");
  EXPECT_EQ(paged->at("nextCursor"), paged->at("nextOffset"));
}

// Covers a listing, a save and the learning switch, which all answer with the same text once the
// store is closed.
TEST_F(MemoryListingTest, EveryOperationAnswersTheClosedTextAfterClosing) {
  ASSERT_TRUE(store().close());
  const std::vector<MemoryChat> chats;
  EXPECT_EQ(shown(list_project_memory(store(), "p", "", chats, 0)), "Chat index is closed");
  EXPECT_EQ(shown(save("p", R"({"text":"x"})")), "Chat index is closed");
  EXPECT_EQ(shown(set_project_memory_learning(store(), "p", std::nullopt)), "Chat index is closed");
}

}  // namespace
}  // namespace brackmoor::records
