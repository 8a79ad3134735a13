/*
 * Exercises the changes to a memory's state that are not saves: disabling a record, switching
 * learning on or off for a project, and counting which records a message used. Records are created
 * through the fixture, the functions are then called directly, and their answers are compared as
 * text. SQL reads afterwards confirm which rows were written, above all that refused calls left
 * none and that usage does not disturb a record's revision.
 */
#include "records/project_memory/memory_state.h"

#include "common/json/json.h"
#include "records/chat_search/memory_text.h"
#include "records/project_memory/memory_operations.h"
#include "records/project_memory/memory_save.h"
#include "records/project_memory/tests/support/memory_store_fixture.h"

#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace brackmoor::records {
namespace {

using testing::MemoryStoreTest;

class MemoryStateTest : public MemoryStoreTest {
 public:
  std::string saved_id(std::string_view args, std::string_view project = "p") {
    auto saved = save(project, args);
    EXPECT_TRUE(saved) << saved.error().text();
    return saved ? std::string(saved->at("id").as_string()) : std::string();
  }
  // The project is fixed to "p", so a record saved under "q" can serve as a foreign one. The
  // answer is either the JSON with usedIds or the error text.
  std::string used(std::string_view message, const std::vector<std::string>& ids, std::string_view chat = "c1") {
    return shown(record_project_memory_usage(store(), "p", chat, message, ids));
  }
};

// The record goes from revision 1 to 2 by the edit and to 3 by the deletion. A stale revision, the
// wrong project and a second deletion share one answer, and a later save is refused even with the
// right revision 3.
TEST_F(MemoryStateTest, DisablingIsFinalAndTombstonesTextAndQuote) {
  add_message("c1", "m1", "user", "We keep tabs. Tabs everywhere");
  auto learned = learn_project_memory_quote(
      store(), "p", object(R"({"source":{"chatId":"c1","messageId":"m1","quote":"Tabs everywhere"}})"));
  ASSERT_TRUE(learned) << learned.error().text();
  const std::string id(learned->at("id").as_string());
  // The new text differs from the quote by case, a second space and an exclamation mark.
  // Normalising removes the first two differences but keeps the mark, so the two texts have
  // different hashes.
  ASSERT_TRUE(save("p", R"({"id":")" + id + R"(","text":"Tabs  EVERYWHERE!","expectedRevision":1})"));

  EXPECT_EQ(shown(delete_project_memory(store(), "p", id, std::nullopt)), kMemoryRevisionRequiredText);
  EXPECT_EQ(shown(delete_project_memory(store(), "p", id, 1)), kMemoryDisableMissingText);
  EXPECT_EQ(shown(delete_project_memory(store(), "q", id, 2)), kMemoryDisableMissingText);
  EXPECT_EQ(shown(delete_project_memory(store(), "p", id, 2)), R"({"deleted":true,"id":")" + id + "\"}");
  EXPECT_EQ(sql("SELECT status,tombstone,revision FROM project_memory_records;"), "disabled|1|3\n");
  EXPECT_EQ(shown(delete_project_memory(store(), "p", id, 3)), kMemoryDisableMissingText);
  EXPECT_EQ(shown(save("p", R"({"id":")" + id + R"(","text":"x","expectedRevision":3})")), kMemoryDeletedText);
  // The edit tombstoned the first text (one hash with its quote), the
  // deletion the new text; the quote's row is shared.
  std::vector<std::string> hashes = {normalized_text_hash("tabs everywhere"), normalized_text_hash("tabs everywhere!")};
  // The query sorts by hash, and the order of two hashes says nothing about that of their texts,
  // so the expected pair has to be sorted as well.
  std::sort(hashes.begin(), hashes.end());
  EXPECT_EQ(sql("SELECT normalized_hash FROM project_memory_tombstones ORDER BY normalized_hash;"),
            hashes[0] + "\n" + hashes[1] + "\n");
}

TEST_F(MemoryStateTest, TheLearningSwitchIsOnUntilTurnedOff) {
  // Passing no value only reads the switch: a project without a row counts as on, and asking does
  // not create the row.
  EXPECT_EQ(shown(set_project_memory_learning(store(), "p", std::nullopt)), R"({"learning":true})");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM project_memory_settings;"), "0\n");
  EXPECT_EQ(shown(set_project_memory_learning(store(), "p", false)), R"({"learning":false})");
  EXPECT_EQ(shown(set_project_memory_learning(store(), "p", std::nullopt)), R"({"learning":false})");
  EXPECT_EQ(shown(set_project_memory_learning(store(), "q", std::nullopt)), R"({"learning":true})");
  EXPECT_EQ(shown(set_project_memory_learning(store(), "p", true)), R"({"learning":true})");
  // Turning the switch off and on again updates a single row, and reading it for "q" left none
  // behind.
  EXPECT_EQ(sql("SELECT project_id,learning FROM project_memory_settings;"), "p|1\n");
}

// A record counts once for a message, however often that message is reported: m1 is sent twice but
// adds one use to each record, and m2 adds another to the first, which ends at 2.
TEST_F(MemoryStateTest, UsageCountsEachRecordOncePerMessageInByteOrder) {
  const std::string a = saved_id(R"({"text":"a"})");
  const std::string b = saved_id(R"({"text":"b"})");
  // Taken before any use, to show that counting leaves revision and updated_at alone. If it raised
  // the revision, an edit prepared earlier would be refused as out of date.
  const std::string revision_before = sql("SELECT id,revision,updated_at FROM project_memory_records ORDER BY id;");
  const auto ordered = [](std::string x, std::string y) {
    if (y < x) std::swap(x, y);
    return R"({"usedIds":[")" + x + R"(",")" + y + R"("]})";
  };
  EXPECT_EQ(used("m1", {b, a}), ordered(a, b));
  EXPECT_EQ(used("m1", {a, b}), R"({"usedIds":[]})");
  EXPECT_EQ(used("m2", {a}), R"({"usedIds":[")" + a + "\"]}");
  EXPECT_EQ(used("m3", {}), R"({"usedIds":[]})");
  EXPECT_EQ(sql("SELECT usage_count,last_used_at IS NOT NULL FROM project_memory_records WHERE id='" + a + "';"),
            "2|1\n");
  EXPECT_EQ(sql("SELECT id,revision,updated_at FROM project_memory_records ORDER BY id;"), revision_before);
  // Each message has one snapshot row, even m3, which used nothing, and the repeated m1 adds no
  // second. The JSON column stays at [] whatever ids were given.
  EXPECT_EQ(sql("SELECT message_id,record_ids_json FROM project_memory_usage_snapshots ORDER BY rowid;"),
            "m1|[]\nm2|[]\nm3|[]\n");
}

TEST_F(MemoryStateTest, RefusedUsageWritesNothing) {
  const std::string a = saved_id(R"({"text":"a"})");
  const std::string old = saved_id(R"({"text":"old"})");
  ASSERT_TRUE(save("p", R"({"text":"new","supersedesId":")" + old + "\"}"));
  const std::string foreign = saved_id(R"({"text":"elsewhere"})", "q");
  std::vector<std::string> hundred_and_one;
  for (int i = 0; i < 101; ++i) hundred_and_one.push_back("id" + std::to_string(i));
  // Drops the last id, leaving 100. The pair shows the bound: 101 ids are refused for their
  // number, 100 get past it and fail only because they name no active record.
  std::vector<std::string> hundred(hundred_and_one.begin(), hundred_and_one.end() - 1);

  struct Case {
    const char* name;
    std::string chat, message;
    std::vector<std::string> ids;
    std::string_view error;
  };
  // The errors tell the stages apart. An id of 129 bytes is invalid, while one of 128 passes the
  // length check and is then found inactive. In the case that mixes an active and a superseded
  // record, the whole call has to fail.
  const Case cases[] = {
      {"empty message id", "c1", "", {a}, kMemoryUsageIdsText},
      {"chat id of 257 bytes", std::string(257, 'c'), "m1", {a}, kMemoryUsageIdsText},
      {"101 ids", "c1", "m1", hundred_and_one, kMemoryUsageTooManyText},
      {"a repeated id", "c1", "m1", {a, a}, kMemoryUsageInvalidText},
      {"an id of 129 bytes", "c1", "m1", {a, std::string(129, 'x')}, kMemoryUsageInvalidText},
      {"an empty id", "c1", "m1", {""}, kMemoryUsageInvalidText},
      {"100 unknown ids pass the bound but are not active", "c1", "m1", hundred, kMemoryUsageInactiveText},
      {"an id of 128 bytes that names nothing", "c1", "m1", {std::string(128, 'x')}, kMemoryUsageInactiveText},
      {"a superseded record beside an active one", "c1", "m1", {a, old}, kMemoryUsageInactiveText},
      {"another project's record", "c1", "m1", {foreign}, kMemoryUsageInactiveText},
  };
  for (const auto& c : cases) EXPECT_EQ(used(c.message, c.ids, c.chat), c.error) << c.name;
  EXPECT_EQ(sql("SELECT COUNT(*) FROM project_memory_usage_snapshots;"), "0\n");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM project_memory_usage_items;"), "0\n");
  // The sum would be 1 if the active record beside the superseded one had been counted before the
  // refusal.
  EXPECT_EQ(sql("SELECT SUM(usage_count) FROM project_memory_records;"), "0\n");
}

}  // namespace
}  // namespace brackmoor::records
