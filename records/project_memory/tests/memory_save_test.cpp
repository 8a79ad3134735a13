/*
 * Exercises saving of project memory records through the fixture's save(): which arguments are
 * refused, what a stored record looks like, and what edits and supersessions do to other rows. The
 * tests compare the answer, as JSON or as error text, and then read the database with SQL, so that
 * a refusal which still wrote something is noticed. Revisions link the steps: a new record starts
 * at 1, an accepted edit adds one, and the next edit has to name the number reached.
 */
#include "records/project_memory/memory_save.h"

#include "common/json/json.h"
#include "records/chat_search/memory_text.h"
#include "records/project_memory/memory_operations.h"
#include "records/project_memory/tests/support/memory_store_fixture.h"

#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <string>

namespace brackmoor::records {
namespace {

using testing::MemoryStoreTest;

std::string letters(std::size_t count) { return std::string(count, 'a'); }

struct RefusedSave {
  const char* name;
  std::string args;
  std::string_view error;
};

TEST_F(MemoryStoreTest, RefusedCreationsAnswerTheirTextAndWriteNothing) {
  // The bounds are probed from both sides together with the next test. Text is counted before
  // trimming: a space, 3,999 letters and a space make 4,001 and are refused, though the trimmed
  // text would fit. A topic is counted after trimming: 121 letters are refused, while 120 letters
  // with four spaces around them pass below. A null expectedRevision still counts as given, so a
  // new record may not carry one.
  const RefusedSave cases[] = {
      {"no text", R"({"kind":"fact"})", kMemoryTextBoundsText},
      {"text not a string", R"({"text":5})", kMemoryTextBoundsText},
      {"white space only", R"({"text":" \t\n "})", kMemoryTextBoundsText},
      {"4,001 characters with the spaces", R"({"text":" )" + letters(3999) + R"( "})", kMemoryTextBoundsText},
      {"topic of 121", R"({"text":"x","topic":")" + letters(121) + R"("})", kMemoryTopicTooLongText},
      {"kind spelt with a capital", R"({"text":"x","kind":"Fact"})", kMemoryKindUnsupportedText},
      {"unknown status", R"({"text":"x","status":"deleted"})", kMemoryStatusUnsupportedText},
      {"new with a null revision", R"({"text":"x","expectedRevision":null})", kMemoryNewWithRevisionText},
      {"supersedes a missing record", R"({"text":"x","supersedesId":"nope"})", kMemorySupersededMissingText},
      {"metadata over its bound",
       R"({"text":"x","__source":{"chatId":"c"},"metadata":")" + letters(12000) + R"("})",
       kMemoryMetadataTooLargeText},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(save("p", c.args)), c.error) << c.name;
  }
  // One count after the loop covers the whole table of cases, since a row written by any refused
  // save would still be there.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM project_memory_records;"), "0\n");
}

TEST_F(MemoryStoreTest, ACreatedRecordKeepsItsTextAndTrimsItsTopic) {
  const std::string text = letters(4000);
  // The kind is the number 5, which falls back to "fact"; only a string that names no kind, such
  // as "Fact" above, is refused.
  auto saved = save("p", R"({"text":")" + text + R"(","topic":"  )" + letters(120) + R"(  ","kind":5})");
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->at("text").as_string(), text);
  EXPECT_EQ(saved->at("topic").as_string(), letters(120));
  EXPECT_EQ(saved->at("kind").as_string(), "fact");
  // The answer's keys in order, with the defaults of a user's record.
  boost::json::object expected = *saved;
  // Overwriting a key that exists keeps its place in the object, so the masked copy still proves
  // the order of the keys. The copy also leaves saved intact for the checks that follow.
  for (const char* key : {"id", "text", "topic", "createdAt", "updatedAt"}) expected[key] = "*";
  EXPECT_EQ(common::json::to_string(expected),
            R"({"id":"*","projectId":"p","text":"*","topic":"*","kind":"fact","status":"active","source":null,)"
            R"("createdAt":"*","updatedAt":"*","revision":1,"origin":"user","supersedesId":null,"lastUsedAt":null,)"
            R"("usageCount":0})");
  EXPECT_EQ(saved->at("createdAt"), saved->at("updatedAt"));
  const std::string id(saved->at("id").as_string());
  EXPECT_EQ(sql("SELECT length(text),metadata,tombstone,content_hash FROM project_memory_records;"),
            "4000|{}|0|" + normalized_text_hash(text) + "\n");
}

// Walks one learned record through revisions 1, 2 and 3. The refused edits come first and must
// leave it at revision 1, or the topic edit that expects 1 would fail.
TEST_F(MemoryStoreTest, EditsCheckTheRevisionAndTombstoneTheReplacedTextAndQuote) {
  add_message("c1", "m1", "user", "Decision: Use Ninja");
  auto learned = learn_project_memory_quote(
      store(), "p", object(R"({"source":{"chatId":"c1","messageId":"m1","quote":"Use Ninja"},"kind":"decision"})"));
  ASSERT_TRUE(learned) << learned.error().text();
  const std::string id(learned->at("id").as_string());
  // Puts the record's id in front of the given members, so rest must be one or more JSON members
  // without the closing brace.
  const auto edit = [&](const std::string& rest) { return shown(save("p", R"({"id":")" + id + "\"," + rest + "}")); };

  EXPECT_EQ(edit(R"("text":"x")"), kMemoryRevisionRequiredText);
  // The revision has to be a JSON integer: 1.0 is treated like a missing one, while -1 is a
  // well-formed revision that merely does not match and so gets the "changed" answer.
  EXPECT_EQ(edit(R"("text":"x","expectedRevision":1.0)"), kMemoryRevisionRequiredText);
  EXPECT_EQ(edit(R"("text":"x","expectedRevision":-1)"), kMemoryChangedText);
  EXPECT_EQ(edit(R"("text":"x","expectedRevision":1,"supersedesId":")" + id + "\""), kMemorySupersedesItselfText);
  EXPECT_EQ(shown(save("other", R"({"id":")" + id + R"(","text":"x","expectedRevision":1})")), kMemoryNotFoundText);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM project_memory_tombstones;"), "0\n");

  // Only the topic: no tombstone, origin becomes the user's, the source stays.
  auto topic_only = save("p", R"({"id":")" + id + R"(","text":"Use Ninja","topic":"build","expectedRevision":1})");
  ASSERT_TRUE(topic_only) << topic_only.error().text();
  EXPECT_EQ(topic_only->at("revision").as_int64(), 2);
  EXPECT_EQ(topic_only->at("origin").as_string(), "user");
  EXPECT_TRUE(topic_only->at("source").is_object());
  EXPECT_EQ(sql("SELECT COUNT(*) FROM project_memory_tombstones;"), "0\n");

  // This edit replaces the text, so "Use Ninja" gets a tombstone. Its hash equals that of "use
  // ninja" because normalising ignores case.
  auto retexted = save("p", R"({"id":")" + id + R"(","text":"Use Make","expectedRevision":2})");
  ASSERT_TRUE(retexted) << retexted.error().text();
  EXPECT_EQ(retexted->at("revision").as_int64(), 3);
  // The old text and the old quote are one normalised text here: one row.
  EXPECT_EQ(sql("SELECT normalized_hash FROM project_memory_tombstones;"), normalized_text_hash("use ninja") + "\n");
  EXPECT_EQ(edit(R"("text":"again","expectedRevision":2)"), kMemoryChangedText);
}

// The second edit changes the text and names a record to supersede in one save. The supersession
// is refused, and the tombstone for "Second" must not outlive it.
TEST_F(MemoryStoreTest, AFailedSupersessionRollsBackTheTombstonesOfTheEdit) {
  auto first = save("p", R"({"text":"First"})");
  auto second = save("p", R"({"text":"Second"})");
  ASSERT_TRUE(first && second);
  const std::string first_id(first->at("id").as_string());
  const std::string second_id(second->at("id").as_string());
  auto replaced = save("p", R"({"text":"Third","supersedesId":")" + first_id + "\"}");
  ASSERT_TRUE(replaced) << replaced.error().text();
  // Being superseded counts as a change of the old record: its revision goes from 1 to 2, so an
  // editor still holding 1 is out of date.
  EXPECT_EQ(sql("SELECT status,revision FROM project_memory_records WHERE id='" + first_id + "';"), "superseded|2\n");

  // The full rows are kept for comparison, so a partial write to any column of either record would
  // show, not just a changed text.
  const std::string before = sql("SELECT * FROM project_memory_records ORDER BY id;");
  EXPECT_EQ(shown(save("p", R"({"id":")" + second_id + R"(","text":"Changed","expectedRevision":1,"supersedesId":")" +
                                first_id + "\"}")),
            kMemorySupersededMissingText);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM project_memory_tombstones;"), "0\n");
  EXPECT_EQ(sql("SELECT * FROM project_memory_records ORDER BY id;"), before);

  // Another project's active record cannot be superseded either.
  EXPECT_EQ(shown(save("q", R"({"text":"x","supersedesId":")" + second_id + "\"}")), kMemorySupersededMissingText);
}

// Both saves send the identical JSON, one after the other. The first moves the record from
// revision 1 to 2, so the expected 1 of the second no longer matches and "v2" is stored once.
TEST_F(MemoryStoreTest, TwoSavesAtOneRevisionLetOnlyTheFirstWin) {
  auto saved = save("p", R"({"text":"v1"})");
  ASSERT_TRUE(saved);
  const std::string id(saved->at("id").as_string());
  const std::string edit = R"({"id":")" + id + R"(","text":"v2","expectedRevision":1})";
  EXPECT_TRUE(save("p", edit));
  EXPECT_EQ(shown(save("p", edit)), kMemoryChangedText);
  EXPECT_EQ(sql("SELECT text,revision FROM project_memory_records;"), "v2|2\n");
}

TEST_F(MemoryStoreTest, ASourcedSaveStoresTheSourceAndMetadataText) {
  // The quote is a number, not a string. It is stored as an empty string rather than SQL NULL,
  // hence the 0 in the last check, and the answer gains an empty chatTitle. Metadata left out of a
  // sourced save is kept as the text null, where a user's record has {}.
  auto saved = save("p", R"({"text":"x","__source":{"chatId":"c1","messageId":"m1","quote":7}})");
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->at("origin").as_string(), "learned");
  EXPECT_EQ(common::json::to_string(saved->at("source")),
            R"({"chatId":"c1","messageId":"m1","quote":"","chatTitle":""})");
  EXPECT_EQ(sql("SELECT metadata,source_quote IS NULL FROM project_memory_records;"), "null|0\n");
}

}  // namespace
}  // namespace brackmoor::records
