/*
 * Exercises the three ways a project learns a memory without the user saving it: from a user
 * message with a known opening, from an exact quote of a message, and from an observed operation.
 * Each test drives the real store, then checks the answers and the table rows through SQL. The
 * tests are sequences in which later expectations build on rows and removals left by earlier
 * steps, so the order of the calls within a test matters.
 */
#include "records/project_memory/memory_learning.h"

#include "common/json/json.h"
#include "common/sqlite/sqlite.h"
#include "common/text/text.h"
#include "records/chat_search/chat_indexer.h"
#include "records/chat_search/chat_search_store.h"
#include "records/chat_search/memory_text.h"
#include "records/project_memory/memory_operations.h"
#include "records/project_memory/memory_save.h"
#include "records/project_memory/memory_state.h"
#include "records/project_memory/tests/support/memory_store_fixture.h"

#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <string>

namespace brackmoor::records {
namespace {

using testing::MemoryStoreTest;

// Feeds messages straight to the learner, without indexing a chat first. The ASSERT inside `offer`
// leaves only `offer` when it fails; the calling test carries on.
class MemoryLearningTest : public MemoryStoreTest {
 public:
  // Offers one user message of chat c1 ("Chat one") as the indexer would.
  void offer(std::string_view message_id, std::string_view text, std::string_view project = "p",
             std::string_view at = "2026-02-03T04:05:06.007Z") {
    auto done = store().run([&](common::sqlite::Connection& connection) {
      return learn_from_user_message(connection, project, "c1", "Chat one", message_id, text, at);
    });
    ASSERT_TRUE(done) << done.error().text();
  }
  // Ordered by rowid, so the rows come back in the order they were learned and can be compared
  // with a list built in that same order.
  std::string learned() { return sql("SELECT kind,text FROM project_memory_records ORDER BY rowid;"); }
};

struct PrefixCase {
  std::string text;
  const char* kind;  // nullptr: not learned
};

TEST_F(MemoryLearningTest, StatementsOfAKnownKindAreLearnedAndEverythingElseIsSkipped) {
  // Many entries are paired with a near miss: "We decided to" is learned but "We decided:" is not,
  // and "Remember" counts only as a whole word. A question, a quoted line, a code fence or a
  // prefix further into the text also rules a message out. "Decision: " is 10 characters long, so
  // 3,990 more reach the accepted length and 3,991 go one past it.
  const PrefixCase cases[] = {
      {"  Decision: use SQLite WAL \n", "decision"},
      {"We decided to ship", "decision"},
      {"We decided: ship", nullptr},
      {"I decided on tabs", "decision"},
      {"Our decision is final", "decision"},
      {"CORRECTION: the port is 8080", "decision"},
      {"User-approved outcome: it works", "outcome"},
      {"Approved outcome: done", "outcome"},
      {"User-approved recommendation: use ninja", "recommendation"},
      {"Approved recommendation: cache", "recommendation"},
      {"Handoff: state is clean", "handoff"},
      {"Handoff fact: branch main", "handoff"},
      {"Please remember: the key rotates", "preference"},
      {"Remember the milk", "preference"},
      {"Remember: tests first", "preference"},
      {"Remembered it", nullptr},
      {"Always run the linter", "preference"},
      {"Alwaysx run", nullptr},
      {"Never push to main", "preference"},
      {"I prefer spaces", "preference"},
      {"decision:", "decision"},
      {"Always ask first?", nullptr},
      {"Can you remember this", nullptr},
      {"e.g. decision: this", nullptr},
      {"How decision: works", nullptr},
      {"> Decision: quoted", nullptr},
      {"\"Decision: quoted\"", nullptr},
      {"'Decision: quoted'", nullptr},
      {"Decision: run ```make```", nullptr},
      {"A fact without a prefix", nullptr},
      {"Decision: " + std::string(3990, 'x'), "decision"},  // 4,000 characters
      {"Decision: " + std::string(3991, 'x'), nullptr},
      {"   ", nullptr},
  };
  std::string expected;
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets a message id of its own, because a message that was already learned from is
    // not learned from again.
    offer("m" + std::to_string(n++), c.text);
    // The stored text is the whole message with only its outer whitespace trimmed; the prefix
    // stays. The first case therefore expects "decision|Decision: use SQLite WAL".
    if (c.kind) expected += std::string(c.kind) + "|" + std::string(common::text::trim(c.text)) + "\n";
  }
  EXPECT_EQ(learned(), expected);
}

TEST_F(MemoryLearningTest, ALearnedRecordTakesTheMessageAsSourceAndTime) {
  offer("u1", "  Decision: use SQLite WAL\n");
  // Both time columns carry the time of the message, not the time of the test run. The two
  // adjacent bars are the empty topic, and the hash is a literal, so a change in how content is
  // hashed shows up here.
  EXPECT_EQ(sql("SELECT text,source_quote,topic,kind,status,source_chat_id,source_message_id,source_chat_title,"
                "created_at,updated_at,revision,origin,usage_count,metadata,content_hash FROM project_memory_records;"),
            "Decision: use SQLite WAL|Decision: use SQLite WAL||decision|active|c1|u1|Chat one|"
            "2026-02-03T04:05:06.007Z|2026-02-03T04:05:06.007Z|1|learned|0|{}|"
            "481a34ddd24d373f7cb1988d177c48af22abc0aff8c086b8a1bbac32518095f4\n");
}

TEST_F(MemoryLearningTest, NothingIsRelearnedFromTheSameMessageOrAfterARemoval) {
  offer("u1", "Decision: use WAL");
  offer("u1", "Decision: use WAL");
  offer("u2", "decision:  USE wal");  // differs only in case and spacing: a memory of its own
  EXPECT_EQ(sql("SELECT COUNT(*) FROM project_memory_records;"), "2\n");
  const std::string first = sql("SELECT id FROM project_memory_records ORDER BY rowid LIMIT 1;");
  // Query output ends in a newline, which has to be cut off before the id can be used. The last
  // argument is the revision the record is expected to have.
  ASSERT_TRUE(delete_project_memory(store(), "p", first.substr(0, first.size() - 1), 1));
  // Differs from the removed text only in case and in a tab for a space. The `u2` message showed
  // that such a difference alone does not stop learning, so it is the removal that blocks this
  // one. The count stays at 2 because the removed row is still in the table.
  offer("u3", "Decision:\tuse wal");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM project_memory_records;"), "2\n");
  // Removals hold per project: the removed wording is learned in "other", even under a message id
  // already offered to "p".
  offer("u3", "Decision: use WAL", "other");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM project_memory_records WHERE project_id='other';"), "1\n");

  ASSERT_TRUE(set_project_memory_learning(store(), "p", false));
  offer("u4", "Decision: keep tabs");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM project_memory_records WHERE project_id='p';"), "2\n");
}

TEST_F(MemoryLearningTest, QuotesMustBeExactAndAreKeptOnce) {
  // Both messages hold the same text, so when a quote from `t1` is refused the reason can only be
  // its role.
  add_message("c1", "u1", "user", "Decision: use SQLite WAL");
  add_message("c1", "t1", "tool", "Decision: use SQLite WAL");
  const auto learn = [&](std::string_view request) {
    return shown(learn_project_memory_quote(store(), "p", object(request)));
  };
  EXPECT_EQ(learn(R"({"source":{"chatId":"c1","messageId":"u1","quote":"decision: use sqlite wal"}})"),
            kMemoryQuoteMissingText);
  EXPECT_EQ(learn(R"({"source":{"chatId":"c1","messageId":"u1","quote":""}})"), kMemoryQuoteMissingText);
  EXPECT_EQ(learn(R"({"source":{"chatId":"c1","messageId":"t1","quote":"Decision"}})"), kMemoryQuoteMissingText);
  EXPECT_EQ(learn(R"({"source":"c1"})"), kMemoryQuoteMissingText);
  // The quote itself is valid here, which leaves the capital letter in the kind as the cause of
  // the refusal.
  EXPECT_EQ(learn(R"({"source":{"chatId":"c1","messageId":"u1","quote":"WAL"},"kind":"Fact"})"),
            kMemoryKindUnsupportedText);

  auto first = learn_project_memory_quote(
      store(), "p", object(R"({"source":{"chatId":"c1","messageId":"u1","quote":"use SQLite"},"kind":"decision"})"));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->at("text").as_string(), "use SQLite");
  EXPECT_EQ(first->at("origin").as_string(), "learned");
  const std::string id(first->at("id").as_string());
  // Asking again adds nothing and answers with just the id and a flag in place of the full record.
  // The repeated request leaves out the kind and still finds the memory.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(learn(R"({"source":{"chatId":"c1","messageId":"u1","quote":"use SQLite"}})"),
              R"({"id":")" + id + R"(","existing":true})");
  }
  EXPECT_EQ(sql("SELECT COUNT(*) FROM project_memory_records;"), "1\n");

  ASSERT_TRUE(delete_project_memory(store(), "p", id, 1));
  // The new quote occurs exactly in `u2`, so it passes the exactness check. It is refused because
  // it normalises to the same text as the removed "use SQLite", although it comes from another
  // message.
  add_message("c1", "u2", "user", "We should USE   sqlite now");
  EXPECT_EQ(learn(R"({"source":{"chatId":"c1","messageId":"u2","quote":"USE   sqlite"}})"), kMemoryRemovedText);
}

TEST_F(MemoryLearningTest, TheIndexerLearnsTheUserMessagesOfProjectChatsAtTheirTime) {
  // The assistant message also opens with "Decision:", so the single expected row shows that the
  // role is checked. The creation time is that message's own `at` value.
  auto indexed =
      index_chat(store(),
                 common::json::parse(
                     R"({"id":"c1","projectId":"p","title":"Chat one","messages":[)"
                     R"({"id":"u1","role":"user","content":"Decision: use WAL","at":"2026-03-01T00:00:00.000Z"},)"
                     R"({"id":"a1","role":"assistant","content":"Decision: noted","at":"2026-03-01T00:00:01.000Z"}]})")
                     .value(),
                 user_message_learner());
  ASSERT_TRUE(indexed) << indexed.error().text();
  EXPECT_EQ(sql("SELECT source_message_id,created_at,source_chat_title FROM project_memory_records;"),
            "u1|2026-03-01T00:00:00.000Z|Chat one\n");
}

class ObservedOperationTest : public MemoryStoreTest {
 public:
  // `environment` and `kind` are pasted in as raw JSON, which is why their defaults carry their
  // own quotation marks. This `kind` belongs to the operation; the kind of the record is fixed as
  // "fact". The text is not escaped, so it must be plain.
  std::string observe(std::string_view text, std::string_view environment = "\"env1\"",
                      std::string_view kind = "\"version\"") {
    const std::string request = R"({"text":")" + std::string(text) +
                                R"(","kind":"fact","source":{"chatId":"c1","messageId":"m1","quote":"q",)"
                                R"("receiptId":"r1"},"metadata":{"operation":{"command":"node","kind":)" +
                                std::string(kind) + R"(,"environment":{"id":)" + std::string(environment) + "}}}}";
    return shown(learn_project_memory_operation(store(), "p", object(request)));
  }
  // Expects exactly one active record; with two, the result would be both ids joined by a newline.
  std::string only_id() {
    const std::string ids = sql("SELECT id FROM project_memory_records WHERE status='active';");
    return ids.substr(0, ids.size() - 1);
  }
};

TEST_F(ObservedOperationTest, OneMemoryPerCommandAndKindThatNeverOverridesTheUser) {
  // Operation kinds are matched with case, so "Version" is refused and leaves no row behind.
  EXPECT_EQ(observe("node 20", "\"env1\"", "\"Version\""), kObservedOperationInvalidText);
  const std::string first = observe("node 20");
  ASSERT_NE(first.find("\"origin\":\"learned\""), std::string::npos) << first;
  const std::string id = only_id();
  // The receipt id is sent inside `source` but is stored under the operation in the metadata.
  EXPECT_EQ(sql("SELECT json_extract(metadata,'$.operation.receiptId') FROM project_memory_records;"), "r1\n");
  EXPECT_EQ(observe("node 20"), R"({"id":")" + id + R"(","existing":true})");

  // The same text in another environment replaces the record.
  const std::string moved = observe("node 20", "\"env2\"");
  ASSERT_NE(moved.find("\"supersedesId\":\"" + id + "\""), std::string::npos) << moved;
  EXPECT_EQ(sql("SELECT status FROM project_memory_records WHERE id='" + id + "';"), "superseded\n");

  // The user edits the newest one: it is theirs from then on.
  const std::string newest = only_id();
  // The edit keeps the id of the record, which is why the next observation is answered with
  // `newest` and its "node 24" is not stored.
  auto edited = save("p", R"({"id":")" + newest + R"(","text":"node 22","expectedRevision":1})");
  ASSERT_TRUE(edited) << edited.error().text();
  EXPECT_EQ(observe("node 24", "\"env2\""), R"({"userChoicePreserved":true,"id":")" + newest + "\"}");

  ASSERT_TRUE(set_project_memory_learning(store(), "p", false));
  // The kind is invalid as well, yet the answer is about the switch: with learning off, the
  // request is turned away before its kind is judged.
  EXPECT_EQ(observe("node 26", "\"env2\"", "\"nonsense\""), R"({"learningDisabled":true})");
  // The two rows are the superseded env1 record and the edited env2 one.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM project_memory_records;"), "2\n");
}

}  // namespace
}  // namespace brackmoor::records
