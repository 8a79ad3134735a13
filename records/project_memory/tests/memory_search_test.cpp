/*
 * Exercises search_project_memory over saved records and indexed chat messages: ranking, which
 * records are left out, ties, and the mix of scores when a model is present. A test first fills
 * the store through index(), saved() or the learn functions, then searches and reduces the result
 * to a list of ids. The fixture's store has no model, so its searches rank by keywords alone; the
 * last test opens a second store with a model and is skipped when the build names none.
 */
#include "records/project_memory/memory_search.h"

#include "common/json/json.h"
#include "records/chat_search/chat_indexer.h"
#include "records/chat_search/chat_search_store.h"
#include "records/project_memory/memory_operations.h"
#include "records/project_memory/tests/support/memory_store_fixture.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackmoor::records {
namespace {

namespace bj = boost::json;
using testing::MemoryStoreTest;

// The path of the model comes from the build. An empty one makes the hybrid test skip itself
// instead of failing.
constexpr std::string_view kFixture = BRACKMOOR_POTION_FIXTURE;

class MemorySearchTest : public MemoryStoreTest {
 public:
  // Indexes a chat of project "p" with its whole list of messages. Indexing the same chat id again
  // replaces what stood before, which the stale-source test relies on. The ASSERT ends only this
  // helper, not the test that called it.
  void index(ChatSearchStore& on, std::string_view id, std::string_view title, bj::array messages) {
    auto indexed =
        index_chat(on, bj::object{{"id", id}, {"projectId", "p"}, {"title", title}, {"messages", std::move(messages)}});
    ASSERT_TRUE(indexed) << indexed.error().text();
  }
  static bj::object message(std::string_view id, std::string_view role, std::string_view content) {
    return bj::object{{"id", id}, {"role", role}, {"content", content}, {"at", "2026-01-01T00:00:00.000Z"}};
  }
  // The streamed error() is evaluated only when the check fails, so a successful result is never
  // asked for its error. After a failure the id is empty and the test carries on.
  std::string saved(std::string_view args) {
    auto record = save("p", args);
    EXPECT_TRUE(record) << record.error().text();
    return record ? std::string(record->at("id").as_string()) : std::string();
  }
  // Searches project "p" with chat c1 as the only chat unless told otherwise. The list of chats
  // matters for records too: one whose source lies in a chat that is not listed is left out.
  bj::object search(ChatSearchStore& on, std::string_view query, std::size_t limit = 8,
                    const std::vector<MemoryChat>& chats = {{"c1", "Build chat"}}) {
    auto found = search_project_memory(on, "p", chats, query, limit);
    EXPECT_TRUE(found) << found.error().text();
    return found ? *found : bj::object();
  }
  // Keeps the order of the matches. A chat passage has no "id" member, so it is listed by its
  // message id behind "chat:", which keeps it apart from record ids.
  static std::vector<std::string> ids(const bj::object& result) {
    std::vector<std::string> out;
    for (const auto& match : result.at("matches").as_array()) {
      const auto& fields = match.as_object();
      out.push_back(fields.contains("id") ? std::string(fields.at("id").as_string())
                                          : "chat:" + std::string(fields.at("messageId").as_string()));
    }
    return out;
  }
};

// Three records can match: two hold "pnpm" and "install" and score 2/3, one holds only "pnpm" and
// scores 1/3. The superseded record and the one of project "q" hold both words as well, so only
// their status and project can keep them out.
TEST_F(MemorySearchTest, WithoutAModelRecordsRankByTheirShareOfTheQueryTerms) {
  const std::string both = saved(R"({"text":"Install dependencies with pnpm"})");
  const std::string one = saved(R"({"text":"pnpm is fast"})");
  saved(R"({"text":"Nothing shared here"})");
  const std::string old = saved(R"({"text":"install pnpm old"})");
  ASSERT_TRUE(save("p", R"({"text":"install pnpm new","supersedesId":")" + old + "\"}"));
  const std::string other_project = std::string(save("q", R"({"text":"install pnpm"})")->at("id").as_string());

  const bj::object result = search(store(), "Which pnpm install command?");
  const auto found = ids(result);
  ASSERT_GE(found.size(), 3u);
  // "install pnpm new" also scores 2/3, so the order of the two leaders is left open and either
  // place is accepted.
  EXPECT_EQ(found[0] == both || found[1] == both, true);
  EXPECT_EQ(std::find(found.begin(), found.end(), old), found.end());
  EXPECT_EQ(std::find(found.begin(), found.end(), other_project), found.end());
  for (const auto& match : result.at("matches").as_array()) {
    const auto& fields = match.as_object();
    // Without a model the keyword share is the score itself; the 0.45 weight of the hybrid mode is
    // not applied.
    EXPECT_EQ(fields.at("score"), fields.at("keywordScore"));
    EXPECT_EQ(fields.at("semanticScore").as_double(), 0.0);
    EXPECT_GT(fields.at("score").as_double(), 0.0);
  }
  // Terms "pnpm", "install", "command" ("which" is a stop word): one of
  // three for "pnpm is fast", in single precision.
  const auto& last = result.at("matches").as_array().back().as_object();
  EXPECT_EQ(last.at("id").as_string(), one);
  // The division has to be done in float before widening: 1.0F / 3.0F becomes about 0.33333334 as
  // a double, which is not equal to 1.0 / 3.0.
  EXPECT_EQ(last.at("score").as_double(), static_cast<double>(1.0F / 3.0F));
  // The result's members are compared in order, so adding, dropping or moving a key in a record
  // match breaks this check.
  std::vector<std::string> keys;
  for (const auto& member : last) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "id", "projectId", "text", "topic", "kind", "status", "source",
                                            "createdAt", "updatedAt", "revision", "origin", "metadata",
                                            "supersedesId", "lastUsedAt", "usageCount", "keywordScore",
                                            "semanticScore", "score", "scoreType", "relevanceIsHeuristic"}));
  EXPECT_EQ(common::json::to_string(result.at("retrieval").at("mode")), R"("keyword-only")");
  EXPECT_EQ(common::json::to_string(result.at("outcomes")), "[]");

  // Three active records of the project hold "pnpm", so the single match shows that a limit of 0
  // is raised to 1 rather than meaning none or no limit.
  EXPECT_EQ(search(store(), "pnpm", 0).at("matches").as_array().size(), 1u);
  // A query of spaces has no terms to look for. It is answered with no matches and a null
  // semanticComplete, not with an error.
  const bj::object blank = search(store(), "   ");
  EXPECT_TRUE(blank.at("semanticComplete").is_null());
  EXPECT_TRUE(blank.at("matches").as_array().empty());
}

TEST_F(MemorySearchTest, StaleSourcesAreLeftOutAndPassagesComeFirstOnEqualScores) {
  index(store(), "c1", "Build chat",
        {message("u1", "user", "Decision: use sqlite wal"), message("a1", "assistant", "Noted.")});
  index(store(), "c2", "Gone chat", {message("u2", "user", "Decision: use sqlite wal")});
  // The extra text lands after the brace that closes "source", so it must start with a comma and
  // adds members beside the source, not inside it.
  const auto learn = [&](std::string_view chat, std::string_view message_id, std::string_view extra = "") {
    auto learned = learn_project_memory_quote(
        store(), "p",
        object(std::string(R"({"source":{"chatId":")") + std::string(chat) + R"(","messageId":")" +
               std::string(message_id) + R"(","quote":"use sqlite wal"})" + std::string(extra) + "}"));
    EXPECT_TRUE(learned) << learned.error().text();
    return learned ? std::string(learned->at("id").as_string()) : std::string();
  };
  const std::string kept = learn("c1", "u1");
  // The message in c2 is never changed. This record drops out because the search lists only c1.
  const std::string other_chat = learn("c2", "u2");
  // The message changes afterwards: the quote no longer stands...
  index(store(), "c1", "Build chat",
        {message("u1", "user", "Decision: use sqlite journal"), message("a1", "assistant", "Noted."),
         message("u3", "user", "use sqlite wal")});
  // The quote is the same as that of the first record but comes from u3, and it yields a record
  // with its own id. The next indexing drops u3, so only the operation in the metadata can keep
  // the record in the results.
  const std::string operation = learn("c1", "u3", R"(,"metadata":{"operation":{}})");
  index(store(), "c1", "Build chat",
        {message("u1", "user", "Decision: use sqlite journal"), message("a1", "assistant", "Noted.")});

  const bj::object result = search(store(), "sqlite wal", 12);
  const auto found = ids(result);
  EXPECT_EQ(std::find(found.begin(), found.end(), kept), found.end());
  EXPECT_EQ(std::find(found.begin(), found.end(), other_chat), found.end());
  // ...while a record of an observed operation stands without its message.
  EXPECT_NE(std::find(found.begin(), found.end(), operation), found.end());

  // A passage and a record of equal score: the passage first.
  index(store(), "c1", "Build chat", {message("u4", "user", "use sqlite wal")});
  const std::string plain = saved(R"({"text":"use sqlite wal"})");
  const bj::object tied = search(store(), "sqlite wal", 12);
  const auto order = ids(tied);
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0], "chat:u4");
  EXPECT_EQ(tied.at("matches").at(0).at("score"), tied.at("matches").at(1).at("score"));
  EXPECT_NE(std::find(order.begin(), order.end(), plain), order.end());
}

TEST_F(MemorySearchTest, AnObservedOperationStandsWithoutItsMessage) {
  index(store(), "c1", "Build chat", {message("t1", "user", "node --version")});
  // The source names a message that was never indexed. The record is accepted and found all the
  // same, because it carries an operation.
  auto observed = learn_project_memory_operation(
      store(), "p",
      object(R"({"text":"node 20 is installed","source":{"chatId":"c1","messageId":"gone","quote":"x"},)"
             R"("metadata":{"operation":{"command":"node","kind":"version"}}})"));
  ASSERT_TRUE(observed) << observed.error().text();
  const bj::object result = search(store(), "node installed", 12);
  const auto found = ids(result);
  EXPECT_NE(std::find(found.begin(), found.end(), std::string(observed->at("id").as_string())), found.end());
  // The operation excuses a missing message but not a missing chat: with only c9 listed, neither
  // the record nor the passage of c1 is returned.
  const bj::object elsewhere = search(store(), "node installed", 12, {{"c9", "Other"}});
  EXPECT_TRUE(ids(elsewhere).empty());
}

TEST_F(MemorySearchTest, WithTheModelScoresMixKeywordsAndMeaningInSinglePrecision) {
  if (kFixture.empty()) GTEST_SKIP() << "this build pins the published model";
  // Two parent_path() calls lead from data/chat-search.sqlite to the scratch folder, so this store
  // gets a folder of its own beside the fixture's "data".
  auto opened = open_chat_search_store(database().parent_path().parent_path() / "model-data",
                                       std::filesystem::path(std::string(kFixture)));
  ASSERT_TRUE(opened && (*opened)->model()) << (opened ? "no model" : opened.error().text());
  ChatSearchStore& with_model = **opened;
  for (const char* text : {"Install dependencies with pnpm", "pnpm is fast", "Nothing shared here"}) {
    // The fixture's save() would write to its own store, which has no model, so the function is
    // called directly with this one.
    ASSERT_TRUE(save_project_memory(with_model, "p", object(std::string(R"({"text":")") + text + "\"}")));
  }
  auto found = search_project_memory(with_model, "p", {{"c1", "Build chat"}}, "install pnpm", 12);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->at("retrieval").at("mode").as_string(), "hybrid");
  ASSERT_FALSE(found->at("matches").as_array().empty());
  // Scores are clamped to 1.0 at most, so starting at 2.0 lets the first match pass the descending
  // check.
  double previous = 2.0;
  for (const auto& match : found->at("matches").as_array()) {
    const auto& fields = match.as_object();
    // Both parts go back to float so that the formula is repeated in the precision of the search
    // and can be compared exactly. With keyword 1 and semantic 0.5 the score is 0.45 + 0.275 =
    // 0.725. A record without a shared word needs a semantic score of at least 0.18.
    const auto keyword = static_cast<float>(fields.at("keywordScore").as_double());
    const auto semantic = static_cast<float>(fields.at("semanticScore").as_double());
    EXPECT_TRUE(keyword > 0.0F || semantic >= 0.18F);
    EXPECT_EQ(fields.at("score").as_double(),
              static_cast<double>(std::clamp(0.45F * keyword + 0.55F * semantic, 0.0F, 1.0F)));
    EXPECT_LE(fields.at("score").as_double(), previous);
    previous = fields.at("score").as_double();
  }
}

}  // namespace
}  // namespace brackmoor::records
