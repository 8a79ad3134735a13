/*
 * Checks the answers that search_chat_memory builds from indexed chats, down to the exact JSON
 * text in some tests. The fixture opens a store in a temporary folder, index() feeds it messages,
 * and search() returns the answer object that the tests pick apart. A second path goes through the
 * sqlite command line, which reads or changes the same database file while the store is open, so
 * tests can plant rows and look at what a search wrote back. Tests that need embeddings derive
 * from a second fixture and are skipped when the build names no model folder.
 */
#include "records/chat_search/chat_memory_search.h"

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/os/tests/temp_dir.h"
#include "common/sqlite/tests/support/sqlite_cli.h"
#include "records/chat_search/chat_indexer.h"
#include "records/chat_search/chat_search_store.h"
#include "records/chat_search/chunk_vectors.h"
#include "records/chat_search/vector_blob.h"
#include "records/embedding/potion_model.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace brackmoor::records {
namespace {

namespace bj = boost::json;
using common::os::testing::TempDir;
using common::sqlite::testing::sqlite_cli_output;

// The build supplies this path as a macro. An empty value means there is no model to load, and
// ModelMemorySearchTest then skips.
constexpr std::string_view kFixture = BRACKMOOR_POTION_FIXTURE;

bj::object chat_message(std::string_view id, std::string_view role, std::string_view content, std::string_view at) {
  return bj::object{{"id", id}, {"role", role}, {"content", content}, {"at", at}};
}

class MemorySearchTest : public ::testing::Test {
 public:
  // Throws on failure because a helper that returns a value cannot use the ASSERT macros. The
  // extra model check matters since opening succeeds even when the model is refused; without it a
  // model test would run on keywords alone and fail somewhere less clear.
  std::shared_ptr<ChatSearchStore> open(bool with_model) {
    std::optional<std::filesystem::path> model;
    if (with_model) model = std::filesystem::path(std::string(kFixture));
    auto opened = open_chat_search_store(dir_.path() / "data", model);
    if (!opened) throw std::runtime_error(opened.error().text());
    if (with_model && !(*opened)->model()) throw std::runtime_error("the fixture model did not load");
    return *opened;
  }
  // Has to name the file the store itself creates under its data folder, otherwise cli() would
  // look at a different database.
  std::filesystem::path database() const { return dir_.path() / "data" / "chat-search.sqlite"; }
  std::string cli(const std::string& sql) { return sqlite_cli_output(database(), sql); }
  // The title stored here is the constant "T", while search() passes its own titles, so a
  // chatTitle of "First" in an answer can be traced to the search call. A failed ASSERT leaves
  // just this helper and the calling test goes on.
  void index(ChatSearchStore& store, std::string_view id, bj::array messages) {
    auto indexed = index_chat(store, bj::object{{"id", id}, {"title", "T"}, {"messages", std::move(messages)}});
    ASSERT_TRUE(indexed) << indexed.error().text();
  }
  // By default two chats are asked for. Many tests index c1 alone, and c2 then counts as not
  // indexed, which turns indexComplete false; a test that checks completeness passes its own list.
  bj::object search(ChatSearchStore& store, std::string_view query, std::size_t limit = 8,
                    std::size_t budget = 30'000, std::vector<MemoryChat> chats = {{"c1", "First"}, {"c2", "Second"}}) {
    auto found = search_chat_memory(store, chats, query, limit, budget);
    if (!found) throw std::runtime_error(found.error().text());
    return *found;
  }

  // Stores are locals of the test bodies, so they are released before this member is destroyed.
  TempDir dir_;
};

// Reduces an answer to "messageId@startOffset" in answer order, so one comparison covers both
// selection and ranking: the second chunk of b1 becomes "b1@1080". Chat ids are left out, so
// messages of different chats need different ids to be told apart.
std::vector<std::string> matched_ids(const bj::object& answer) {
  std::vector<std::string> ids;
  for (const auto& match : answer.at("matches").as_array()) {
    ids.push_back(std::string(match.at("messageId").as_string()) + "@" +
                  std::to_string(match.at("startOffset").as_int64()));
  }
  return ids;
}

// Pins the whole answer as text, which also fixes the order of the keys and the written form of
// numbers, such as 1.0 for a score and 35 for an offset.
TEST_F(MemorySearchTest, KeywordOnlyAnswersInTheFixedForm) {
  auto store = open(false);
  index(*store, "c1", bj::array{chat_message("m1", "user", "the parser config lives in settings", "t1"),
                                chat_message("m2", "assistant", "nothing relevant here", "t2")});
  // c1 is listed twice and the later title wins, and the entry with an empty id is dropped without
  // making the index incomplete. The message holds neither "where" nor "is" and still scores 1.0,
  // so those two words do not count as search terms.
  const bj::object answer = search(*store, "Where is the parser config?", 8, 30'000, {{"c1", "Old"}, {"c1", "First"}, {"", "x"}});
  EXPECT_EQ(common::json::to_string(bj::value(answer)),
            R"({"source":"project-chat-memory","matches":[{"type":"transcript-chunk","chatId":"c1",)"
            R"("chatTitle":"First","messageId":"m1","role":"user","at":"t1",)"
            R"("content":"the parser config lives in settings","startOffset":0,"endOffset":35,"messageLength":35,)"
            R"("fullText":true,"keywordScore":1.0,"semanticScore":0.0,"score":1.0,"scoreType":"heuristic",)"
            R"("relevanceIsHeuristic":true}],"retrieval":{"mode":"keyword-only","model":"minishlab/potion-base-2M",)"
            R"("revision":"389b9f64be5aa4ae7a6bc6fe95ef20ce485ae5da","status":"not-configured"},"complete":true,)"
            R"("indexComplete":true,"semanticComplete":false,"resultBudgetComplete":true,"omitted":0,)"
            R"("characters":35,"usedIds":[{"chatId":"c1","messageId":"m1"}]})");
  // Half the terms: the keyword score is the share found, in single precision.
  const bj::object half = search(*store, "parser missingword");
  // One of the two terms is found, 1 / 2 = 0.5. That value is exact in single and in double
  // precision, so comparing with == is sound here.
  ASSERT_EQ(half.at("matches").as_array().size(), 1U);
  EXPECT_EQ(half.at("matches").as_array()[0].at("score").as_double(), 0.5);
}

// Two inputs end the search before the store is touched: a query of nothing but white space, and
// an empty chat list.
TEST_F(MemorySearchTest, TheShortAnswerNeedsNoStore) {
  auto store = open(false);
  // Closing first turns any use of the store into an error, so getting an answer at all proves
  // that none was made.
  ASSERT_TRUE(close_chat_search_store(*store));
  // This form is shorter than the full one: it has no semanticComplete, omitted, characters or
  // usedIds, so a reader of answers cannot count on those keys.
  const std::string short_form =
      R"({"source":"project-chat-memory","matches":[],"retrieval":{"mode":"keyword-only",)"
      R"("model":"minishlab/potion-base-2M","revision":"389b9f64be5aa4ae7a6bc6fe95ef20ce485ae5da",)"
      R"("status":"not-configured"},"complete":true,"indexComplete":true,"resultBudgetComplete":true})";
  EXPECT_EQ(common::json::to_string(bj::value(search(*store, " \t\n"))), short_form);
  EXPECT_EQ(common::json::to_string(bj::value(search(*store, "parser", 8, 100, {}))), short_form);
  // Chats whose ids are all empty are still a list: the full answer, from the store.
  auto unnamed = search_chat_memory(*store, {{"", "T"}}, "parser", 8, 100);
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error(), common::CoreError::storage(std::string(kChatIndexClosedText)));
  // The same query with a named chat does reach the store, which shows that the short answers
  // above did not come from a store that still worked.
  auto closed = search_chat_memory(*store, {{"c1", "T"}}, "parser", 8, 100);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), common::CoreError::storage(std::string(kChatIndexClosedText)));
}

// The limit caps the number of matches and the budget caps their total characters. Both are
// applied in one walk over the ranked candidates, which stops once the limit is reached.
TEST_F(MemorySearchTest, LimitsAndBudgetsDecideTheSelection) {
  auto store = open(false);
  bj::array messages;
  for (int i = 0; i < 12; ++i) {
    // Each message is 7 + 993 = 1000 characters long and fits one chunk, so the expected sums are
    // round. Times run from t10 to t21, all of the same width, so they sort as text in the order
    // of their numbers.
    messages.emplace_back(chat_message("m" + std::to_string(i), "user", "needle " + std::string(993, 'a' + i % 26),
                                  "t" + std::to_string(10 + i)));
  }
  index(*store, "c1", messages);
  struct Case {
    const char* why;
    std::size_t limit;
    std::size_t budget;
    std::size_t matches;
    std::size_t omitted;
    std::size_t characters;
  };
  // omitted counts candidates that were examined but not returned whole. With budget 2500 the
  // third is cut to 500 and counts once; the limit of 3 is then reached, so the other nine are not
  // counted. With budget 1000 the limit is not reached, the walk runs to the end, and 12 - 1 = 11
  // are counted.
  const std::vector<Case> cases = {
      {"limit 0 counts as 1", 0, 30'000, 1, 0, 1000},
      {"limit 20 counts as 8", 20, 50'000, 8, 0, 8000},
      // Nothing is ever selected, so every candidate is examined.
      {"budget 0 selects nothing and counts what it examined", 3, 0, 0, 12, 0},
      {"the last one shortened", 3, 2500, 3, 1, 2500},
      {"one fits, the rest dropped", 3, 1000, 1, 11, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const bj::object answer = search(*store, "needle", c.limit, c.budget);
    EXPECT_EQ(answer.at("matches").as_array().size(), c.matches);
    EXPECT_EQ(answer.at("omitted").to_number<std::size_t>(), c.omitted);
    EXPECT_EQ(answer.at("characters").to_number<std::size_t>(), c.characters);
    // A shortened match alone is enough to clear resultBudgetComplete, even though the number of
    // matches equals the limit.
    EXPECT_EQ(answer.at("resultBudgetComplete").as_bool(), c.omitted == 0);
    EXPECT_EQ(answer.at("usedIds").as_array().size(), c.matches);
  }
  // Two whole messages use 2000 of the 2500 characters, which leaves 500 for the third. Its
  // endOffset moves to the cut, while messageLength still gives the full 1000.
  const bj::object cut = search(*store, "needle", 3, 2500);
  const bj::object& last = cut.at("matches").as_array()[2].as_object();
  EXPECT_EQ(last.at("content").as_string().size(), 500U);
  EXPECT_EQ(last.at("endOffset").as_int64(), 500);
  EXPECT_EQ(last.at("messageLength").as_int64(), 1000);
  EXPECT_FALSE(last.at("fullText").as_bool());
}

// Equal scores keep the order the chats and their chunks are read in: chats
// by id, then newest first, then message id, then offset.
TEST_F(MemorySearchTest, EqualScoresKeepTheirReadingOrderThroughTheCut) {
  auto store = open(false);
  // This text is 11 + 1500 + 6 = 1517 characters long and gives two chunks. The first holds both
  // terms and scores 1.0; the one starting at 1080 holds just the last "alpha" and scores 0.5.
  const std::string long_text = "alpha beta " + std::string(1500, 'q') + " alpha";
  index(*store, "c1", bj::array{chat_message("a1", "user", "alpha beta one", "t1"),
                                chat_message("b1", "assistant", long_text, "t2"),
                                chat_message("a2", "user", "alpha only", "t3"),
                                chat_message("a0", "user", "beta only", "t3"),
                                chat_message("n1", "user", "nothing shared", "t4")});
  index(*store, "c2", bj::array{chat_message("m5", "user", "beta", "t0"), chat_message("z9", "user", "alpha beta", "t9")});
  // c3 matches both terms but is not in the list passed below, so its absence from the results
  // shows that the search stays within the chats it was given.
  index(*store, "c3", bj::array{chat_message("x1", "user", "alpha beta", "t5")});
  // Listed with c2 first on purpose: the results still put c1 first, so the order of this list has
  // no say in ties.
  const std::vector<MemoryChat> chats = {{"c2", "Second"}, {"c1", "First"}};
  const bj::object all = search(*store, "alpha beta", 8, 30'000, chats);
  // The first three score 1.0 and the other four 0.5. Within c1 the newer b1 (t2) precedes a1
  // (t1), a0 and a2 share t3 and fall back to their ids, and b1@1080 (t2) follows them. c2 comes
  // after c1 in each group although z9 is the newest message.
  EXPECT_EQ(matched_ids(all), (std::vector<std::string>{"b1@0", "a1@0", "z9@0", "a0@0", "a2@0", "b1@1080", "m5@0"}));
  std::vector<std::string> titles;
  for (const auto& match : all.at("matches").as_array()) titles.emplace_back(match.at("chatTitle").as_string());
  EXPECT_EQ(titles, (std::vector<std::string>{"First", "First", "Second", "First", "First", "First", "Second"}));
  // A limit of 4 cuts through the group of four that score 0.5. The one kept must be a0, the first
  // in reading order, so picking the best few may not disturb ties.
  EXPECT_EQ(matched_ids(search(*store, "alpha beta", 4, 30'000, chats)),
            (std::vector<std::string>{"b1@0", "a1@0", "z9@0", "a0@0"}));

  // The budget runs out inside z9: it is shortened, and the four after it are dropped.
  const auto& first = all.at("matches").as_array()[0].as_object();
  // Pays for b1@0 and a1 in full and leaves 3 characters, so z9's "alpha beta" becomes "alp".
  const std::size_t budget = first.at("content").as_string().size() + std::string_view("alpha beta one").size() + 3;
  const bj::object cut = search(*store, "alpha beta", 8, budget, chats);
  EXPECT_EQ(matched_ids(cut), (std::vector<std::string>{"b1@0", "a1@0", "z9@0"}));
  const auto& shortened = cut.at("matches").as_array()[2].as_object();
  EXPECT_EQ(shortened.at("content").as_string(), "alp");
  EXPECT_EQ(shortened.at("endOffset").as_int64(), 3);
  EXPECT_FALSE(shortened.at("fullText").as_bool());
  // The shortened z9 counts as one and the dropped a0, a2, b1@1080 and m5 as four.
  EXPECT_EQ(cut.at("omitted").as_uint64(), 5U);
  EXPECT_EQ(cut.at("characters").as_uint64(), budget);
  EXPECT_EQ(common::json::to_string(cut.at("usedIds")),
            R"([{"chatId":"c1","messageId":"b1"},{"chatId":"c1","messageId":"a1"},{"chatId":"c2","messageId":"z9"}])");
}

// Lengths and offsets count UTF-16 units, in which the emoji takes two, although the text itself
// is held as UTF-8.
TEST_F(MemorySearchTest, ShorteningStopsBeforeASurrogatePair) {
  auto store = open(false);
  // 6 + 493 = 499 units come before the emoji, so a budget of 500 ends between its two halves. The
  // cut moves back to 499 instead of splitting it, and one unit of the budget stays unused. The
  // text before it is ASCII, so 499 units are also 499 bytes for substr below.
  const std::string text = "needle" + std::string(493, 'x') + "\xF0\x9F\x98\x80" + "tail";  // emoji at 499..501
  index(*store, "c1", bj::array{chat_message("m1", "user", text, "t1")});
  const bj::object answer = search(*store, "needle", 8, 500);
  const bj::object& match = answer.at("matches").as_array()[0].as_object();
  EXPECT_EQ(match.at("content").as_string(), text.substr(0, 499));
  EXPECT_EQ(match.at("endOffset").as_int64(), 499);
  EXPECT_EQ(answer.at("characters").as_uint64(), 499U);
}

// References follow the chunks, not the messages, so one message can appear more than once in
// usedIds.
TEST_F(MemorySearchTest, TwoChunksOfOneMessageGiveTwoReferences) {
  auto store = open(false);
  index(*store, "c1", bj::array{chat_message("m1", "user", "needle " + std::string(1500, 'q'), "t1")});
  const bj::object answer = search(*store, "needle");
  // Only the first chunk holds the word.
  EXPECT_EQ(matched_ids(answer), (std::vector<std::string>{"m1@0"}));
  // Indexing the same chat again replaces what was there: the changed m1 gives two matches, with
  // no leftover from the first version.
  index(*store, "c1", bj::array{chat_message("m1", "user", "needle " + std::string(1500, 'q') + " needle", "t1")});
  const bj::object both = search(*store, "needle");
  EXPECT_EQ(matched_ids(both), (std::vector<std::string>{"m1@0", "m1@1080"}));
  EXPECT_EQ(common::json::to_string(both.at("usedIds")),
            R"([{"chatId":"c1","messageId":"m1"},{"chatId":"c1","messageId":"m1"}])");
}

// A message stays out of the results when a memory record made from it has been withdrawn or
// reworded, though the message itself is still indexed.
TEST_F(MemorySearchTest, RetractedMessagesAreHidden) {
  auto store = open(false);
  index(*store, "c1", bj::array{chat_message("kept", "user", "needle kept", "t1"), chat_message("off", "user", "needle off", "t2"),
                                chat_message("gone", "user", "needle gone", "t3"), chat_message("edited", "user", "needle edited", "t4"),
                                chat_message("quoted", "user", "needle quoted", "t5")});
  // The records are written from outside while the store is open, so the search has to read them
  // from the database each time. r1 is disabled, r2 is a tombstone, and r3 has a text that differs
  // from its quote; each hides its message. r4 is active and its text equals its quote, so
  // "quoted" stays visible.
  cli("INSERT INTO project_memory_records(id,project_id,text,status,tombstone,origin,source_chat_id,"
      "source_message_id,source_quote,created_at,updated_at,content_hash) VALUES "
      "('r1','p','x','disabled',0,'learned','c1','off','x','t','t','h'),"
      "('r2','p','x','active',1,'learned','c1','gone','x','t','t','h'),"
      "('r3','p','rewritten','active',0,'user','c1','edited','needle edited','t','t','h'),"
      "('r4','p','needle quoted','active',0,'user','c1','quoted','needle quoted','t','t','h')");
  std::vector<std::string> ids = matched_ids(search(*store, "needle"));
  // The matches arrive newest first; sorting leaves just the question of which ones are there.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"kept@0", "quoted@0"}));
}

// Chunks and status are derived data. When they are gone, a search makes them again from the
// stored messages before it answers.
TEST_F(MemorySearchTest, AStaleChatIsRebuiltFromItsIndexedMessages) {
  auto store = open(false);
  index(*store, "c1", bj::array{chat_message("m1", "user", "needle here", "t1"), chat_message("m2", "assistant", "reply", "t2")});
  // Leaves the messages table alone, since that is what the rebuild reads.
  cli("DELETE FROM transcript_chunks; DELETE FROM chat_index_status");
  const bj::object answer = search(*store, "needle");
  EXPECT_EQ(matched_ids(answer), (std::vector<std::string>{"m1@0"}));
  EXPECT_FALSE(answer.at("indexComplete").as_bool());  // c2 has nothing indexed
  // The rebuild covers the whole chat: both messages have chunks again, including the reply that
  // does not match the query.
  EXPECT_EQ(cli("SELECT message_count,chunk_count,complete FROM chat_index_status WHERE chat_id='c1'"), "2|2|1\n");
  const bj::object alone = search(*store, "needle", 8, 30'000, {{"c1", "First"}});
  EXPECT_TRUE(alone.at("indexComplete").as_bool());
  EXPECT_TRUE(alone.at("complete").as_bool());
}

class ModelMemorySearchTest : public MemorySearchTest {
 public:
  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running, so open(true) is not reached with
    // an empty path.
    if (kFixture.empty()) GTEST_SKIP() << "this build pins no synthetic embedding model";
  }
};

// The query shares no word with either message, so a match can come from the vectors alone. "hello
// world" has a vector too but is left out.
TEST_F(ModelMemorySearchTest, AChunkIsFoundByMeaningAlone) {
  auto store = open(true);
  index(*store, "c1", bj::array{chat_message("m1", "user", "my vehicle", "t1"), chat_message("m2", "user", "hello world", "t2")});
  const bj::object answer = search(*store, "automobile", 8, 30'000, {{"c1", "T"}});
  ASSERT_EQ(matched_ids(answer), (std::vector<std::string>{"m1@0"}));
  const bj::object& match = answer.at("matches").as_array()[0].as_object();
  // The JSON number is a double. Narrowing it gives back the float the search used, so the score
  // check below can repeat the multiplication in single precision and demand an exact match.
  const auto semantic = static_cast<float>(match.at("semanticScore").as_double());
  EXPECT_EQ(match.at("keywordScore").as_double(), 0.0);
  EXPECT_GE(semantic, kSemanticFloor);
  EXPECT_EQ(match.at("score").as_double(), static_cast<double>(kSemanticWeight * semantic));
  EXPECT_EQ(common::json::to_string(answer.at("retrieval").at("mode")), "\"hybrid\"");
  // The query and both chunks got vectors, stored under the pinned revision.
  EXPECT_TRUE(answer.at("semanticComplete").as_bool());
  // This table holds the one vector made for the query, 256 bytes long. Chunk vectors live in a
  // table of their own and show up in the status row below.
  EXPECT_EQ(cli("SELECT count(*),min(length(vector)) FROM project_memory_vectors WHERE model_revision="
                "'389b9f64be5aa4ae7a6bc6fe95ef20ce485ae5da'"),
            "1|256\n");
  EXPECT_EQ(cli("SELECT vector_chunk_count,vector_complete FROM chat_index_status WHERE chat_id='c1'"), "2|1\n");
}

// A model is used when its three files have the expected digests. Any mismatch leaves the store
// usable without a model and the folder as it was.
TEST_F(ModelMemorySearchTest, TheStoreLoadsOnlyThePinnedModelThroughAFolderLink) {
  const auto folder = dir_.path() / "model";
  std::filesystem::create_directories(folder);
  // Works on a copy because one of the files is altered further down.
  for (const char* name : {"model.safetensors", "tokenizer.json", "config.json"}) {
    std::filesystem::copy_file(std::filesystem::path(std::string(kFixture)) / name, folder / name);
  }
  // A link is accepted for the model folder, whereas the data folder of a store may not be one.
  std::filesystem::create_directory_symlink(folder, dir_.path() / "linked");
  auto linked = open_chat_search_store(dir_.path() / "data", dir_.path() / "linked");
  ASSERT_TRUE(linked) << linked.error().text();
  EXPECT_EQ(common::json::to_string(memory_retrieval_status(**linked)),
            R"({"mode":"hybrid","model":"minishlab/potion-base-2M",)"
            R"("revision":"389b9f64be5aa4ae7a6bc6fe95ef20ce485ae5da","status":"ready"})");
  ASSERT_TRUE(close_chat_search_store(**linked));

  // Digests the caller gives take the place of the compiled-in ones.
  auto digest = [&](const char* name) {
    // Binary mode keeps the bytes as they are on disk, which the digest depends on.
    std::ifstream in(folder / name, std::ios::binary);
    return common::crypto::sha256_hex(std::string(std::istreambuf_iterator<char>(in), {}));
  };
  // The digests are given by position: model, tokenizer, config.
  PotionPins given{digest("model.safetensors"), digest("tokenizer.json"), digest("config.json")};
  // The matching round has to come first, because the other one overwrites a digest in the shared
  // value. One wrong digest of the three is enough to lose the model, yet opening still succeeds.
  for (const bool matching : {true, false}) {
    if (!matching) given.config = std::string(64, '0');
    auto pinned = open_chat_search_store(dir_.path() / "data", folder, given);
    ASSERT_TRUE(pinned) << pinned.error().text();
    EXPECT_EQ((*pinned)->model() != nullptr, matching);
    ASSERT_TRUE(close_chat_search_store(**pinned));
  }

  {
    // The inner block closes the stream, so the change is on disk before the time is read and the
    // folder opened. Opening for both reading and writing keeps the rest of the file, and
    // replacing one byte leaves its length unchanged.
    std::fstream tokenizer(folder / "tokenizer.json", std::ios::in | std::ios::out | std::ios::binary);
    tokenizer.seekp(100);
    tokenizer.put(' ');
  }
  // Taken after the edit; if opening tried to repair or replace the file, this time or the count
  // of three entries would change.
  const auto before = std::filesystem::last_write_time(folder / "tokenizer.json");
  auto changed = open_chat_search_store(dir_.path() / "data", folder);
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_EQ((*changed)->model(), nullptr);
  EXPECT_EQ(memory_retrieval_status(**changed).at("status").as_string(), "assets-unavailable");
  EXPECT_EQ(std::filesystem::last_write_time(folder / "tokenizer.json"), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 3);
}

// Turns a few leading values into an SQL blob literal, with zeros up to the full vector width. It
// must not be given more than kTextVectorWidth values, since the copy writes into a buffer of
// exactly that size.
std::string blob_literal(const std::vector<float>& values) {
  std::vector<float> full(kTextVectorWidth, 0.0F);
  std::copy(values.begin(), values.end(), full.begin());
  const auto blob = encode_vector_blob(std::span<const float, kTextVectorWidth>(full.data(), kTextVectorWidth));
  return "x'" + common::crypto::to_hex(blob) + "'";
}

// Plants vectors whose similarity is known exactly, so the floor can be tested to the last bit
// without running the model on any text.
TEST_F(ModelMemorySearchTest, TheMeaningFloorIsInclusiveInSinglePrecision) {
  auto store = open(true);
  const float floor = kSemanticFloor;
  // The nearest float under the floor, so no value lies between the chunk that must match and the
  // one that must not.
  const float below = std::nextafter(floor, 0.0F);
  // Occurs in neither chunk, which keeps the keyword score at zero.
  const std::string query = "zzqq";
  // The status row declares both chunks and vectors complete, so the search takes the planted rows
  // as they are. The query vector is stored under the hash of the query text and the model
  // revision, where the search looks before computing one.
  std::string sql =
      "INSERT INTO chat_index_status VALUES ('c1',2,2,2,1,1,'t');"
      "INSERT INTO project_memory_vectors VALUES ('" + common::crypto::sha256_hex(query) +
      "','389b9f64be5aa4ae7a6bc6fe95ef20ce485ae5da'," + blob_literal({1.0F}) + ",'t');";
  const std::vector<std::pair<std::string, float>> chunks = {{"at-floor", floor}, {"below", below}};
  // The query vector is (1, 0, ...) and each chunk vector is (c, sqrt(1 - c*c), 0, ...), which has
  // length 1. Their dot product is therefore exactly c.
  for (const auto& [id, cosine] : chunks) {
    const std::string content = "text of " + id;
    // The chunk row and its vector row carry the same hash, which ties the vector to this very
    // text.
    const std::string hash = common::crypto::sha256_hex(content);
    sql += "INSERT INTO transcript_chunks VALUES ('c1','" + id + "','user','t','" + content + "',0," +
           std::to_string(content.size()) + "," + std::to_string(content.size()) + ",'" + hash + "');";
    sql += "INSERT INTO project_memory_chunk_vectors VALUES ('c1','" + id + "',0,'" + hash +
           "','389b9f64be5aa4ae7a6bc6fe95ef20ce485ae5da'," +
           blob_literal({cosine, std::sqrt(1.0F - cosine * cosine)}) + ",'t');";
  }
  cli(sql);
  const bj::object answer = search(*store, query, 8, 30'000, {{"c1", "T"}});
  ASSERT_EQ(matched_ids(answer), (std::vector<std::string>{"at-floor@0"}));
  const bj::object& match = answer.at("matches").as_array()[0].as_object();
  // These digits are the float nearest to 0.18 widened to double. A floor kept in double precision
  // would print as 0.18 and could reject this chunk.
  EXPECT_EQ(common::json::to_string(match.at("semanticScore")), "0.18000000715255737");
  EXPECT_EQ(common::json::to_string(match.at("score")), common::json::to_string(bj::value(static_cast<double>(0.55F * floor))));
}

// Stored vectors are checked when read, and a bad one is computed anew and written back.
TEST_F(ModelMemorySearchTest, BadStoredVectorsAreRecomputed) {
  auto store = open(true);
  index(*store, "c1", bj::array{chat_message("m1", "user", "my vehicle", "t1")});
  (void)search(*store, "automobile", 8, 30'000, {{"c1", "T"}});
  const std::string good = cli("SELECT hex(vector) FROM project_memory_chunk_vectors");
  // The blobs are 255, 257 and 256 bytes long, against the 256 a vector takes. The third has the
  // right length and is still replaced, so the content is checked as well as the size.
  for (const std::string& bad : {std::string("x'") + std::string(510, '0') + "'", std::string("x'") + std::string(514, '0') + "'",
                                 std::string("x'0000c07f") + std::string(504, '0') + "'"}) {
    SCOPED_TRACE(bad.substr(0, 12));
    // Clearing vector_complete makes the next search look at the chunk vectors again instead of
    // relying on the status row.
    cli("UPDATE project_memory_chunk_vectors SET vector=" + bad + "; UPDATE chat_index_status SET vector_complete=0");
    (void)search(*store, "automobile", 8, 30'000, {{"c1", "T"}});
    // Equal hex text also shows that computing the vector twice gives the same bytes.
    EXPECT_EQ(cli("SELECT hex(vector) FROM project_memory_chunk_vectors"), good);
  }
}

}  // namespace
}  // namespace brackmoor::records
