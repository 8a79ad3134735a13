// The chat index role over a real chat-search.sqlite: hidden chats stay out
// of the index, a search sees what was handed over before it, a run the
// index refuses reaches window "main" as a storage error, and a closed
// index answers with the store's text.
#include "app-core/records/chat.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/os/tests/temp_dir.h"
#include "engine/chat_search/chat_search_unit.h"
#include "records/chat_search/chat_indexer.h"
#include "records/chat_search/chat_search_store.h"
#include "records/chat_search/transcript_chunks.h"
#include "services/lock/app_lock.h"

#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace brackmoor::engine::chat_search_unit {
namespace {

// Gives each test its own store in a fresh folder and a role writing to it. Indexing is handed
// over without waiting, so a test learns that earlier runs are done by searching, which answers
// only after what was handed over before it.
class ChatIndexRoleTest : public common::async::testing::AsyncTest {
 protected:
  void SetUp() override {
    // A failed ASSERT here also keeps the test body from running, so the tests can use the store
    // and the role without checking them.
    auto opened = records::open_chat_search_store(data.path(), std::nullopt);
    ASSERT_TRUE(opened) << opened.error().text();
    store = *opened;
    auto lock = std::make_shared<services::PrivacyLock>(
        data.path() / "app-lock.json", [] { return std::int64_t{0}; }, runtime.blocking_pool(), std::nullopt, 0);
    role = std::make_shared<ChatIndexRole>(
        store, &runtime.blocking_pool(),
        [this](bj::value event) {
          // The role is given the blocking pool, so an event may arrive on a thread other than the
          // test's; the list is touched only under its mutex.
          std::lock_guard lock(events_mutex);
          events.push_back(std::move(event));
        },
        lock);
  }

  // One user message whose id follows from the chat's, so "shown" holds "shown-m". The time is
  // fixed, so two chats made with the same arguments are equal.
  static core::Chat chat(std::string id, std::string text) {
    core::Chat made;
    made.id = std::move(id);
    core::Message message;
    message.id = made.id + "-m";
    message.role = "user";
    message.content = std::move(text);
    message.at = "t";
    made.messages.push_back(std::move(message));
    return made;
  }

  // Runs the search to its end and counts its matches. A failed search also gives 0, so the
  // expectation inside is what tells a failure from a chat without matches.
  std::size_t hits(const std::string& chat_id, const std::string& query) {
    auto found = run(role->search_chat(chat_id, query, 8, 500'000, {}));
    EXPECT_TRUE(found);
    return found ? found->at("matches").as_array().size() : 0;
  }

  // Declared first so that it is destroyed last: the role and the store let go of the database
  // before its folder goes.
  common::os::testing::TempDir data;
  std::shared_ptr<records::ChatSearchStore> store;
  std::shared_ptr<ChatIndexRole> role;
  std::mutex events_mutex;
  std::vector<bj::value> events;
};

TEST_F(ChatIndexRoleTest, HiddenChatsStayOutAndSearchesSeeWhatCameBefore) {
  // Each hidden chat carries just one of the three flags, and its id names that flag, so a chat
  // that slips in shows which check let it through.
  core::Chat agent = chat("agent", "needle agent");
  agent.internal_agent = true;
  core::Chat native = chat("native", "needle native");
  native.internal_native = true;
  core::Chat worker = chat("worker", "needle worker");
  worker.multi_model_worker = true;
  for (const core::Chat* hidden : {&agent, &native, &worker}) role->index_chat(*hidden);
  role->index_chat(chat("shown", "needle shown"));
  EXPECT_EQ(hits("shown", "needle"), 1U);
  // The search above has already waited for the four runs, so the table can be read directly. All
  // ids are joined into one text: a leaked chat would give something like "agent,shown" instead of
  // "shown".
  auto indexed = store->run([](common::sqlite::Connection& connection) {
    return records::read_single_row<std::string>(connection, "SELECT group_concat(chat_id) FROM chat_index_status");
  });
  // Two layers are checked: the read itself and the row it may have found. The double dereference
  // below needs both.
  ASSERT_TRUE(indexed && *indexed) << (indexed ? "" : indexed.error().text());
  EXPECT_EQ(std::get<0>(**indexed), "shown");
  role->unindex_chat("shown");
  EXPECT_EQ(hits("shown", "needle"), 0U);
}

TEST_F(ChatIndexRoleTest, ARefusedRunIsShownAsAStorageErrorAndAClosedIndexAnswersItsText) {
  // One byte over the 256 that the refusal's text allows.
  role->index_chat(chat(std::string(257, 'c'), "too long an id"));
  role->index_chat(chat("ok", "fine"));
  // Waits for both runs and shows that the refused one did not stop the run behind it.
  EXPECT_EQ(hits("ok", "fine"), 1U);
  {
    // Held in a block of its own, because the same mutex is locked again at the end of the test
    // and a std::mutex cannot be taken twice by one thread.
    std::lock_guard lock(events_mutex);
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0], (bj::value(bj::object{{"type", "storage-error"},
                                               {"message", "Chat ID is required and must be at most 256 bytes"}})));
  }
  role->close();
  ASSERT_TRUE(records::close_chat_search_store(*store));
  // Handed over after the close, this chat is dropped silently: the event count at the end is
  // still the 1 from the refused id.
  role->index_chat(chat("late", "ignored"));
  // The same search found its match before the close, so the error can only come from the closed
  // index.
  auto closed = run(role->search_chat("ok", "fine", 8, 500'000, {}));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), common::CoreError::storage("Chat index is closed"));
  std::lock_guard lock(events_mutex);
  EXPECT_EQ(events.size(), 1U);
}

// The role keeps a chat's record between its runs and makes again only the
// messages that changed: whatever changed, what it indexes must be what the
// chat's whole JSON form indexes, row for row, in an index run beside it.
TEST_F(ChatIndexRoleTest, AChatKeptBetweenRunsIndexesAsItsWholeRecordWould) {
  // A second index in its own folder, fed the chat's full JSON at every step, is the reference the
  // role's index is compared with.
  common::os::testing::TempDir whole_data;
  auto whole = records::open_chat_search_store(whole_data.path(), std::nullopt);
  ASSERT_TRUE(whole) << whole.error().text();
  // Indexes one chat in both stores. Every change must reach both, in the same order, since the
  // comparison includes row ids.
  auto both = [&](const core::Chat& indexed) {
    role->index_chat(indexed);
    auto done = records::index_chat(**whole, bj::value(core::chat_to_value(indexed)));
    ASSERT_TRUE(done) << done.error().text();
    hits(indexed.id, "sync");  // waits for the role's run
  };
  auto message = [](std::string id, std::string role_name, std::string text) {
    core::Message made;
    made.id = std::move(id);
    made.role = std::move(role_name);
    made.content = std::move(text);
    made.at = "2026-01-01T00:00:00.000Z";
    return made;
  };
  core::Chat c = chat("C", "needle first prompt");
  c.title = "Needles";
  c.created_at = "2026-01-01T00:00:00.000Z";
  struct Step {
    // A step edits the shared chat in place, so steps build on each other and their order matters:
    // "the answer streams" writes to the empty a2 that the step before it appended.
    const char* why;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"the first run", [] {}},
      {"an answer appended", [&] { c.messages.push_back(message("a1", "assistant", "needle answer")); }},
      {"a prompt and an empty answer appended",
       [&] {
         c.messages.push_back(message("u2", "user", "needle second prompt"));
         c.messages.push_back(message("a2", "assistant", ""));
       }},
      {"the answer streams", [&] { c.messages.back().content = "needle streamed"; }},
      {"the answer streams on", [&] { c.messages.back().content += " on and on"; }},
      {"the answer finishes with its status and a tool result",
       [&] {
         c.messages.back().status = "done";
         c.messages.back().tool_results =
             bj::array{bj::object{{"id", "r1"}, {"tool", "read_file"}, {"preview", "needle preview"}}};
       }},
      {"an earlier message's unnamed member changes", [&] { c.messages[0].extra["steeringStatus"] = "sent"; }},
      {"an earlier message's text changes", [&] { c.messages[1].content = "needle answer edited"; }},
      {"the title changes", [&] { c.title = "Needles renamed"; }},
      {"a member after the messages changes", [&] { c.queue_paused = true; }},
      {"a message taken out of the middle",
       [&] {
         // The list goes from C-m, a1, u2, a2 to C-m, u2, a2, so the messages after the gap keep
         // their content but move up one position.
         std::vector<core::Message>& list = c.messages.edit();
         list.erase(list.begin() + 1);
       }},
      {"other chats indexed often enough to push it out",
       [&] {
         // Twelve runs over six other chats, the second round repeating the first unchanged. They
         // go through both stores too, or the row ids would drift apart.
         for (int round = 0; round < 2; ++round) {
           for (int other = 0; other < 6; ++other) both(chat("O" + std::to_string(other), "needle other"));
         }
         c.messages.push_back(message("u3", "user", "needle after the others"));
       }},
      {"removed and indexed again",
       [&] {
         // Both indexes must forget the chat; removing it from one alone would make the dumps
         // differ for a reason that has nothing to do with the role.
         role->unindex_chat("C");
         ASSERT_TRUE(records::remove_chat_from_index(**whole, "C"));
         c.messages.push_back(message("a3", "assistant", "needle back"));
       }},
      {"every message removed", [&] { c.messages.clear(); }},
      {"messages again", [&] { c.messages.push_back(message("u4", "user", "needle again")); }},
  };
  // Every table of the index, its rows in a stable order.
  auto dump = [](records::ChatSearchStore& of) {
    // Nullable columns are wrapped in coalesce because joining a NULL with || makes the whole row
    // NULL, and group_concat would then leave it out of the dump unnoticed.
    const std::vector<std::string> tables = {
        "SELECT rowid||'|'||chat_id||'|'||message_id||'|'||role||'|'||at||'|'||content AS x FROM messages "
        "ORDER BY rowid",
        "SELECT chat_id||'|'||message_id||'|'||start_offset||'|'||content_hash AS x FROM transcript_chunks "
        "ORDER BY chat_id,message_id,start_offset",
        "SELECT chat_id||'|'||message_count||'|'||chunk_count||'|'||complete AS x FROM chat_index_status "
        "ORDER BY chat_id",
        "SELECT chat_id||'|'||coalesce(first_rowid,'')||'|'||coalesce(last_rowid,'')||'|'||record_hash AS x "
        "FROM chat_index_row_map ORDER BY chat_id",
        "SELECT chat_id||'|'||record_hash||'|'||hex(messages) AS x FROM chat_index_message_map ORDER BY chat_id"};
    // Grows into one expression that yields a single row with a single text. An empty table counts
    // as an empty text; without that its NULL would swallow the other tables' rows.
    std::string sql = "SELECT ''";
    for (const std::string& rows : tables) {
      sql += "||(SELECT coalesce(group_concat(x,char(10)),'') FROM (" + rows + "))||char(10)";
    }
    auto listed = of.run(
        [&](common::sqlite::Connection& connection) { return records::read_single_row<std::string>(connection, sql); });
    EXPECT_TRUE(listed && *listed) << (listed ? "" : listed.error().text());
    // Two failed reads would compare as equal empty texts, so the expectation above has to report
    // the failure.
    return listed && *listed ? std::get<0>(**listed) : std::string();
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.why);
    step.change();
    both(c);
    EXPECT_EQ(dump(*store), dump(**whole));
  }
  // Guards against two dumps that agree because both lack the chat. The searched text starts after
  // the row id, so its number need not be known.
  EXPECT_NE(dump(*store).find("C|u4|user|2026-01-01T00:00:00.000Z|needle again"), std::string::npos);
  std::lock_guard lock(events_mutex);
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace brackmoor::engine::chat_search_unit
