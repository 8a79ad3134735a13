// A chat re-indexed after a change keeps the rows of the messages before
// the first changed one and rewrites the rest. Whatever way the chat
// changed, the index must hold exactly what rewriting the whole chat holds:
// the same rows in the same order, chunks, status, searches and learning.
#include "common/json/json.h"
#include "common/os/tests/temp_dir.h"
#include "common/sqlite/tests/support/sqlite_cli.h"
#include "records/chat_search/chat_indexer.h"
#include "records/chat_search/chat_memory_search.h"
#include "records/chat_search/chat_message_search.h"
#include "records/chat_search/chat_record.h"
#include "records/chat_search/chat_search_store.h"
#include "records/chat_search/chunk_vectors.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace brackmoor::records {
namespace {

namespace bj = boost::json;
using common::os::testing::TempDir;
using common::sqlite::testing::sqlite_cli_output;

constexpr std::string_view kModelFixture = BRACKMOOR_POTION_FIXTURE;

bj::object turn_message(std::string_view id, std::string_view role, std::string_view content) {
  return bj::object{{"id", id}, {"role", role}, {"content", content}, {"at", "2026-01-01T00:00:00.000Z"}};
}

bj::object with_tool_result(bj::object message, std::string_view result_id) {
  message["toolResults"] = bj::array{
      bj::object{{"id", result_id}, {"tool", "read_file"}, {"preview", "parser config preview"}, {"truncated", true}}};
  message["attachments"] = bj::array{bj::object{{"id", "f1"}, {"kind", "file"}, {"name", "a.txt"}, {"content", "config"}}};
  return message;
}

std::string increment_text(char letter) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += std::string("parser ") + letter + " \xF0\x9F\x98\x80 ";
  return text;
}

/// One index over its own data folder, with a learner that records what it
/// was offered.
class IndexUnderTest {
 public:
  IndexUnderTest(std::filesystem::path data, bool with_model) : data_(std::move(data)), with_model_(with_model) {
    reopen();
  }
  void reopen() {
    if (store_) (void)close_chat_search_store(*store_);
    std::optional<std::filesystem::path> model;
    if (with_model_) model = std::filesystem::path(std::string(kModelFixture));
    auto opened = open_chat_search_store(data_, model);
    if (!opened) throw std::runtime_error(opened.error().text());
    if (with_model_ && !(*opened)->model()) throw std::runtime_error("the fixture model did not load");
    store_ = *opened;
  }
  void index(const bj::value& record) {
    auto indexed = index_chat(*store_, record, learner());
    if (!indexed) throw std::runtime_error(indexed.error().text());
  }
  /// Indexes `record` through `parts`, the chat kept in parts since its last
  /// run here: the messages up to the first that differs stay, the rest are
  /// appended, as the engine's worker keeps a chat between its runs.
  void index_kept(ChatRecord& parts, const bj::value& record) {
    const bj::array& messages = record.at("messages").as_array();
    std::size_t same = 0;
    while (same < parts.message_count() && same < messages.size() && parts.messages()[same] == messages[same]) ++same;
    parts.keep_messages(same);
    for (std::size_t i = same; i < messages.size(); ++i) parts.append_message(messages[i]);
    bj::object members = record.as_object();
    members["messages"] = bj::array();
    parts.set_members(std::move(members));
    auto indexed = index_chat(*store_, parts, learner());
    if (!indexed) throw std::runtime_error(indexed.error().text());
  }
  void remove(std::string_view chat_id) {
    auto removed = remove_chat_from_index(*store_, chat_id);
    if (!removed) throw std::runtime_error(removed.error().text());
  }
  /// Forgets what each message gave the last run, so the next run rewrites the whole chat.
  void forget_message_maps() { sql("DELETE FROM chat_index_message_map"); }
  void embed(std::string_view chat_id) {
    auto embedded = embed_chat_chunks(*store_, chat_id, 1000, [] { return false; });
    if (!embedded) throw std::runtime_error(embedded.error().text());
  }
  std::string sql(const std::string& text) { return sqlite_cli_output(data_ / "chat-search.sqlite", text); }

  /// Everything the chat's entry holds, its rows in rowid order.
  std::string contents(std::string_view chat_id) {
    const std::string c = "'" + std::string(chat_id) + "'";
    return sql("SELECT message_id,role,at,content FROM messages WHERE chat_id=" + c + " ORDER BY rowid;" +
               "SELECT message_id,role,at,content,start_offset,end_offset,message_length,content_hash FROM "
               "transcript_chunks WHERE chat_id=" + c + " ORDER BY message_id,start_offset;" +
               "SELECT message_count,chunk_count,vector_chunk_count,complete,vector_complete FROM chat_index_status "
               "WHERE chat_id=" + c + ";" + "SELECT record_hash,model_state FROM chat_index_row_map WHERE chat_id=" + c);
  }
  /// Whether the chat's rows fill its rowid range exactly ("1").
  std::string range_filled(std::string_view chat_id) {
    const std::string c = "'" + std::string(chat_id) + "'";
    return sql("SELECT (SELECT count(*) FROM messages WHERE chat_id=" + c +
               ") IS coalesce(last_rowid-first_rowid+1,0) AND (SELECT min(rowid) FROM messages WHERE chat_id=" + c +
               ") IS first_rowid AND (SELECT max(rowid) FROM messages WHERE chat_id=" + c +
               ") IS last_rowid FROM chat_index_row_map WHERE chat_id=" + c);
  }
  std::string searches(std::string_view chat_id) {
    std::string found;
    for (const char* query : {"parser config", "config", "module words", "decision", "parser"}) {
      auto one = search_chat_messages(*store_, chat_id, query, 8, 500'000, {});
      found += one ? common::json::to_string(bj::value(*one)) : "error: " + one.error().text();
      auto memory = search_chat_memory(*store_, {{std::string(chat_id), "T"}}, query, 8, 30'000);
      found += memory ? common::json::to_string(bj::value(*memory)) : "error: " + memory.error().text();
      found += '\n';
    }
    return found;
  }
  std::vector<std::string> take_offered() { return std::exchange(offered_, {}); }
  /// A learner that records what it was offered.
  UserMessageLearner learner() {
    return [this](common::sqlite::Connection&, const IndexedUserMessage& seen) -> common::Status {
      offered_.push_back(std::string(seen.project_id) + "|" + std::string(seen.chat_title) + "|" +
                         std::string(seen.message_id) + "|" + std::string(seen.text) + "|" + std::string(seen.at));
      return {};
    };
  }
  std::vector<std::int64_t> rowids(std::string_view chat_id) {
    std::vector<std::int64_t> ids;
    const std::string listed =
        sql("SELECT rowid FROM messages WHERE chat_id='" + std::string(chat_id) + "' ORDER BY rowid");
    for (std::size_t at = 0; at < listed.size();) {
      const std::size_t end = listed.find('\n', at);
      ids.push_back(std::stoll(listed.substr(at, end - at)));
      at = end + 1;
    }
    return ids;
  }

 private:
  std::filesystem::path data_;
  bool with_model_;
  std::shared_ptr<ChatSearchStore> store_;
  std::vector<std::string> offered_;
};

bj::value increment_chat(std::string_view title, const std::vector<bj::object>& messages) {
  bj::array list;
  for (const auto& m : messages) list.push_back(m);
  // A member after the messages, as a chat's own record has them.
  return bj::object{{"id", "C"},
                    {"title", title},
                    {"projectId", "P"},
                    {"messages", std::move(list)},
                    {"createdAt", "2026-01-01T00:00:00.000Z"}};
}

/// One change of the chat: what it becomes, or an action around it.
struct Change {
  const char* why;
  std::vector<bj::object> messages;
  const char* title = "Parser";
  std::function<void(IndexUnderTest&)> before = {};  // applied to both indexes first
  bool reopen = false;                               // the incremental index is reopened first
};

std::vector<Change> chat_changes() {
  const bj::object u1 = turn_message("u1", "user", "Decision: keep the parser config in settings");
  const bj::object a1 = with_tool_result(turn_message("a1", "assistant", "parser config read"), "r1");
  const bj::object u2 = turn_message("u2", "user", "config parser");  // ties a1 and u3 in bm25
  const bj::object a2 = turn_message("a2", "assistant", "module words for the parser");
  const bj::object u3 = turn_message("u3", "user", "parser config");
  const bj::object a3 = turn_message("a3", "assistant", increment_text('a'));
  const bj::object a3_tail = turn_message("a3", "assistant", increment_text('a') + " and a last module word");
  const bj::object sys = turn_message("s1", "system", "parser config system note");
  const bj::object no_id = bj::object{{"role", "user"}, {"content", "parser without an id"}};
  const bj::object u4 = turn_message("u4", "user", "Decision: parser module words");
  const bj::object a4 = turn_message("a4", "assistant", "");
  const bj::object a4_done = turn_message("a4", "assistant", "config module done");
  const bj::object u6 = turn_message("u6", "user", "parser config once more");
  const bj::object a5 = turn_message("a5", "assistant", "module words for the parser");  // a2's words again
  // Past what a record kept in parts holds of its messages' forms (and too
  // long to index).
  const bj::object huge = turn_message("h1", "assistant", std::string(kKeptWrittenBytes + 1000, 'x'));
  const bj::object u7 = turn_message("u7", "user", "Decision: config after the long one");
  const bj::object u7_edited = turn_message("u7", "user", "Decision: parser after the long one");
  auto other_chat = [](IndexUnderTest& index) {
    index.index(bj::object{{"id", "D"},
                           {"title", "Other"},
                           {"projectId", "P"},
                           {"messages", bj::array{turn_message("d1", "user", "parser config elsewhere")}}});
  };
  // Another program replaces one of the chat's last rows by a row of its own.
  auto replaced_row = [](IndexUnderTest& index) {
    index.sql("CREATE TEMP TABLE damaged AS SELECT max(rowid)-1 AS r FROM messages WHERE chat_id='C';"
              "DELETE FROM messages WHERE rowid=(SELECT r FROM damaged);"
              "INSERT INTO messages(rowid,chat_id,message_id,role,at,content) SELECT r,'Y','y1','user','t','parser' "
              "FROM damaged");
  };
  auto foreign_row = [](IndexUnderTest& index) {
    index.sql("INSERT INTO messages(chat_id,message_id,role,at,content) VALUES ('X','x1','user','t','parser')");
  };
  return {
      {"the first run", {u1, a1, u2}},
      {"a turn appended", {u1, a1, u2, a2, u3}},
      {"an answer starts empty and is streamed", {u1, a1, u2, a2, u3, u4, a4}},
      {"the answer finishes", {u1, a1, u2, a2, u3, u4, a4_done}},
      {"an earlier message edited", {u1, a1, turn_message("u2", "user", "config parser edited"), a2, u3, u4, a4_done}},
      {"a message retracted from the middle", {u1, a1, a2, u3, u4, a4_done}},
      {"a long answer of two chunks", {u1, a1, a2, u3, u4, a4_done, a3}},
      {"only the long answer's end changes", {u1, a1, a2, u3, u4, a4_done, a3_tail}},
      {"a skipped and an id-less message", {u1, a1, a2, u3, u4, a4_done, a3_tail, sys, no_id}},
      {"appended after them", {u1, a1, a2, u3, u4, a4_done, a3_tail, sys, no_id, u2}},
      {"the id-less message gets its id", {u1, a1, a2, u3, u4, a4_done, a3_tail, sys, turn_message("u5", "user", "parser")}},
      {"restored to a checkpoint", {u1, a1, a2, u3}},
      {"only the title changes", {u1, a1, a2, u3}, "Parser work"},
      {"another chat indexed in between", {u1, a1, a2, u3, u4}, "Parser work", other_chat},
      {"then appended to again", {u1, a1, a2, u3, u4, a4_done}, "Parser work"},
      {"a row another program wrote lies past the chat", {u1, a1, a2, u3, u4, a4_done, a5}, "Parser work",
       foreign_row},
      {"a row of the chat replaced by another program's", {u1, a1, a2, u3, u4, a4_done, a5, u6}, "Parser work",
       replaced_row},
      {"after a reopen", {u1, a1, a2, u3, u4, a4_done, a5, u6, u2}, "Parser work", {}, true},
      {"a message past the kept forms", {u1, a1, a2, u3, u4, a4_done, a5, u6, u2, huge}, "Parser work"},
      {"appended after it", {u1, a1, a2, u3, u4, a4_done, a5, u6, u2, huge, u7}, "Parser work"},
      {"changed after it", {u1, a1, a2, u3, u4, a4_done, a5, u6, u2, huge, u7_edited}, "Parser work"},
      {"the first message edited", {turn_message("u1", "user", "Decision: parser first"), a1, a2}, "Parser work"},
      {"every message removed", {}, "Parser work"},
      {"messages again", {u1, a2}, "Parser work"},
  };
}

// Two increments are checked against the whole rewrite: the chat's JSON
// form handed whole to each run, and the chat kept in parts between its
// runs, whose unchanged messages are neither made nor digested again.
void expect_same_as_whole_rewrite(bool with_model) {
  TempDir dir;
  IndexUnderTest incremental(dir.path() / "incremental", with_model);
  IndexUnderTest kept(dir.path() / "kept", with_model);
  IndexUnderTest whole(dir.path() / "whole", with_model);
  ChatRecord parts;
  for (const Change& change : chat_changes()) {
    SCOPED_TRACE(change.why);
    if (change.before) {
      change.before(incremental);
      change.before(kept);
      change.before(whole);
    }
    if (change.reopen) {
      incremental.reopen();
      kept.reopen();
    }
    whole.forget_message_maps();
    const bj::value record = increment_chat(change.title, change.messages);
    incremental.index(record);
    kept.index_kept(parts, record);
    whole.index(record);
    const std::vector<std::string> offered = whole.take_offered();
    EXPECT_EQ(incremental.take_offered(), offered);
    EXPECT_EQ(kept.take_offered(), offered);
    for (IndexUnderTest* index : {&incremental, &kept}) {
      SCOPED_TRACE(index == &kept ? "kept in parts" : "handed whole");
      if (with_model) {
        // Vectors stored between runs count for the kept chunks as well.
        EXPECT_EQ(index->contents("C"), whole.contents("C"));
        index->embed("C");
      }
    }
    if (with_model) whole.embed("C");
    for (IndexUnderTest* index : {&incremental, &kept}) {
      SCOPED_TRACE(index == &kept ? "kept in parts" : "handed whole");
      EXPECT_EQ(index->contents("C"), whole.contents("C"));
      EXPECT_EQ(index->range_filled("C"), "1\n");
    }
    // Searches come after every comparison of the contents: a search may
    // bring the status up to date.
    const std::string found = whole.searches("C");
    for (IndexUnderTest* index : {&incremental, &kept}) {
      SCOPED_TRACE(index == &kept ? "kept in parts" : "handed whole");
      EXPECT_EQ(index->searches("C"), found);
      EXPECT_EQ(index->sql("PRAGMA integrity_check; INSERT INTO messages(messages) VALUES('integrity-check')"),
                "ok\n");
    }
    // Both increments keep the same rows and message maps.
    EXPECT_EQ(kept.sql("SELECT rowid,message_id FROM messages ORDER BY rowid;"
                       "SELECT chat_id,record_hash,hex(messages) FROM chat_index_message_map ORDER BY chat_id"),
              incremental.sql("SELECT rowid,message_id FROM messages ORDER BY rowid;"
                              "SELECT chat_id,record_hash,hex(messages) FROM chat_index_message_map ORDER BY chat_id"));
  }
}

TEST(ChatIndexIncrementTest, EveryChangeIndexesAsTheWholeChatWould) { expect_same_as_whole_rewrite(false); }

TEST(ChatIndexIncrementTest, WithAModelTheStoredVectorsAreCountedAsAWholeRunCounts) {
  if (kModelFixture.empty()) GTEST_SKIP() << "this build pins no synthetic embedding model";
  expect_same_as_whole_rewrite(true);
}

// The point of the increments: a turn's change rewrites only its own rows.
TEST(ChatIndexIncrementTest, AnAppendOrAnAnswerGrowingKeepsTheEarlierRows) {
  TempDir dir;
  IndexUnderTest index(dir.path() / "data", false);
  std::vector<bj::object> messages;
  for (int i = 0; i < 20; ++i) messages.push_back(turn_message("m" + std::to_string(i), i % 2 ? "assistant" : "user", "words"));
  index.index(increment_chat("Parser", messages));
  const std::vector<std::int64_t> before = index.rowids("C");
  ASSERT_EQ(before.size(), 20U);

  messages.push_back(turn_message("m20", "user", "a new prompt"));
  messages.push_back(turn_message("m21", "assistant", ""));
  index.index(increment_chat("Parser", messages));
  std::vector<std::int64_t> after = index.rowids("C");
  ASSERT_EQ(after.size(), 21U);  // the empty answer has no row
  EXPECT_EQ(std::vector<std::int64_t>(after.begin(), after.begin() + 20), before);
  EXPECT_EQ(after[20], before[19] + 1);

  messages.back() = turn_message("m21", "assistant", "the answer");
  index.index(increment_chat("Parser", messages));
  after = index.rowids("C");
  ASSERT_EQ(after.size(), 22U);
  EXPECT_EQ(std::vector<std::int64_t>(after.begin(), after.begin() + 20), before);
  // Every user message is still offered to learning, each run.
  EXPECT_EQ(index.take_offered().size(), 10U + 11U + 11U);

  index.remove("C");
  EXPECT_EQ(index.sql("SELECT count(*) FROM messages; SELECT count(*) FROM chat_index_message_map"), "0\n0\n");
}

// A message map left behind by a run that did not write it (an older engine
// rewrote the chat and kept only the row map) is not trusted.
TEST(ChatIndexIncrementTest, AMessageMapOfAnotherRunIsNotTrusted) {
  TempDir dir;
  IndexUnderTest index(dir.path() / "data", false);
  IndexUnderTest whole(dir.path() / "whole", false);
  const std::vector<bj::object> first = {turn_message("m1", "user", "alpha"), turn_message("m2", "assistant", "beta")};
  index.index(increment_chat("Parser", first));
  const std::string kept =
      index.sql("SELECT 'record_hash='||quote(record_hash)||',messages='||quote(messages) FROM chat_index_message_map");
  const std::vector<bj::object> second = {turn_message("m1", "user", "gamma"), turn_message("m2", "assistant", "delta")};
  index.index(increment_chat("Parser", second));
  index.sql("UPDATE chat_index_message_map SET " + kept.substr(0, kept.size() - 1));
  // Digest by digest, the stale map matches the old first message.
  const std::vector<bj::object> third = {turn_message("m1", "user", "alpha"), turn_message("m3", "assistant", "epsilon")};
  index.index(increment_chat("Parser", third));
  whole.index(increment_chat("Parser", third));
  EXPECT_EQ(index.contents("C"), whole.contents("C"));
  EXPECT_EQ(index.sql("SELECT content FROM messages WHERE chat_id='C' ORDER BY rowid"), "alpha\nepsilon\n");
}

}  // namespace
}  // namespace brackmoor::records
