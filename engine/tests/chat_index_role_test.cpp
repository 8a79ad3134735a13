// The chat index role over a real chat-search.sqlite: hidden chats stay out
// of the index, a search sees what was handed over before it, a run the
// index refuses reaches window "main" as a storage error, and a closed
// index answers with the store's text.
#include "engine/chat_search/chat_search_subsystem.h"

#include "app-core/records/chat.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/os/tests/temp_dir.h"
#include "records/chat_search/transcript_chunks.h"
#include "records/chat_search/chat_search_store.h"
#include "services/lock/app_lock.h"

#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace brackmoor::engine::host {
namespace {

// Runs the role over a store in a temporary folder and collects the events it sends. The sink and
// the tests take the same mutex around the list, as the role works with a blocking pool and may
// call the sink from another thread.
class ChatIndexRoleTest : public common::async::testing::AsyncTest {
 protected:
  void SetUp() override {
    auto opened = records::open_chat_search_store(data.path(), std::nullopt);
    ASSERT_TRUE(opened) << opened.error();
    // The test keeps its own pointer to the store that the role uses, which lets it query the
    // database directly and close it.
    store = *opened;
    auto lock = std::make_shared<services::PrivacyLock>(
        data.path() / "app-lock.json", [] { return std::int64_t{0}; }, runtime.blocking_pool(), std::nullopt, 0);
    role = std::make_shared<ChatIndexRole>(
        store, &runtime.blocking_pool(),
        [this](bj::value event) {
          std::lock_guard lock(events_mutex);
          events.push_back(std::move(event));
        },
        lock);
  }

  static core::Chat chat(std::string id, std::string text) {
    core::Chat made;
    made.id = std::move(id);
    core::Message message;
    // Derived from the chat id, so chat "shown" gets message "shown-m" and no two chats in a test
    // share a message id.
    message.id = made.id + "-m";
    message.role = "user";
    message.content = std::move(text);
    message.at = "t";
    made.messages.push_back(std::move(message));
    return made;
  }

  // Waits for the search and counts its matches. It returns a value, so it cannot use a fatal
  // assertion; a failed search is recorded as a test failure and counted as 0.
  std::size_t hits(const std::string& chat_id, const std::string& query) {
    auto found = run(role->search_chat(chat_id, query, 8, 500'000, {}));
    EXPECT_TRUE(found);
    return found ? found->at("matches").as_array().size() : 0;
  }

  common::os::testing::TempDir data;
  std::shared_ptr<records::ChatSearchStore> store;
  std::shared_ptr<ChatIndexRole> role;
  std::mutex events_mutex;
  std::vector<bj::value> events;
};

TEST_F(ChatIndexRoleTest, HiddenChatsStayOutAndSearchesSeeWhatCameBefore) {
  core::Chat agent = chat("agent", "needle agent");
  agent.internal_agent = true;
  core::Chat native = chat("native", "needle native");
  native.internal_native = true;
  core::Chat worker = chat("worker", "needle worker");
  worker.multi_model_worker = true;
  // Each of the three chats is hidden by a different flag, so a role that ignored one of them
  // would leave that chat's id in the index.
  for (const core::Chat* hidden : {&agent, &native, &worker}) role->index_chat(*hidden);
  role->index_chat(chat("shown", "needle shown"));
  // Nothing waits for the indexing explicitly: finding the match shows that the search ran after
  // the work handed over before it.
  EXPECT_EQ(hits("shown", "needle"), 1U);
  // The search covers one chat at a time and would not reveal a hidden one, so the status table is
  // read directly. The ids are joined into one text, and any extra chat would make it differ from
  // "shown".
  auto indexed = store->run([](common::sqlite::Connection& connection) {
    return records::read_single_row<std::string>(connection, "SELECT group_concat(chat_id) FROM chat_index_status");
  });
  ASSERT_TRUE(indexed && *indexed) << (indexed ? "" : indexed.error());
  EXPECT_EQ(std::get<0>(**indexed), "shown");
  role->unindex_chat("shown");
  EXPECT_EQ(hits("shown", "needle"), 0U);
}

TEST_F(ChatIndexRoleTest, ARefusedRunIsShownAsAStorageErrorAndAClosedIndexAnswersItsText) {
  // At 257 bytes the id is one over the limit of 256, so this run is refused.
  role->index_chat(chat(std::string(257, 'c'), "too long an id"));
  role->index_chat(chat("ok", "fine"));
  // A match for the second chat shows that the refused run did not hold up later ones. The search
  // also comes after both runs, so the error event can be expected in the list below.
  EXPECT_EQ(hits("ok", "fine"), 1U);
  {
    // The inner block releases the mutex before the role is used again, because the event sink
    // needs it too.
    std::lock_guard lock(events_mutex);
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0], (bj::value(bj::object{{"type", "storage-error"},
                                               {"message", "Chat ID is required and must be at most 256 bytes"}})));
  }
  // The role is closed before the store under it. The later index call must then do nothing
  // visible, and the search must answer with an error instead of an empty result.
  role->close();
  ASSERT_TRUE(records::close_chat_search_store(*store));
  role->index_chat(chat("late", "ignored"));
  auto closed = run(role->search_chat("ok", "fine", 8, 500'000, {}));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), common::CoreError::storage("Chat index is closed"));
  std::lock_guard lock(events_mutex);
  // Still the one event from the refused id: indexing after the close reports no storage error of
  // its own.
  EXPECT_EQ(events.size(), 1U);
}

}  // namespace
}  // namespace brackmoor::engine::host
