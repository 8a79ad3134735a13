/*
 * Runs a ChatIndexQueue against a real store on disk and checks what its worker leaves in the
 * database. Records and removals are queued by chat id, and hits() searches through
 * after_queued(), so its answer reflects the calls queued before it. StoreHold takes the store's
 * lock from a second thread, which lets a test pile up work while the worker cannot finish a run;
 * once it is released the queue drains. The end state is then read with plain SQL, apart from the
 * queue.
 */
#include "records/chat_search/chat_index_queue.h"

#include "common/json/json.h"
#include "common/os/tests/temp_dir.h"
#include "common/sqlite/tests/support/sqlite_cli.h"
#include "records/chat_search/chat_message_search.h"
#include "records/chat_search/chat_search_store.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brackmoor::records {
namespace {

namespace bj = boost::json;
using common::os::testing::TempDir;
using common::sqlite::testing::sqlite_cli_output;

// The record has a single message, so a search of the chat gives one match while the word is in
// its text and none once a later record has replaced it.
std::shared_ptr<const bj::value> queued_chat(const std::string& id, const std::string& text) {
  bj::array messages;
  messages.emplace_back(bj::object{{"id", id + "-m"}, {"role", "user"}, {"content", text}, {"at", "t"}});
  return std::make_shared<const bj::value>(bj::object{{"id", id}, {"messages", std::move(messages)}});
}

/// Holds the store's lock from another thread until release(), which keeps
/// the worker inside the run it started meanwhile.
class StoreHold {
 public:
  // Returns only once the lambda is running under the store's lock, so nothing queued after
  // construction can finish a run before release().
  explicit StoreHold(ChatSearchStore& store)
      : holder_([this, &store] {
          (void)store.run([this](common::sqlite::Connection&) -> common::Status {
            holding_.count_down();
            release_.get_future().wait();
            return {};
          });
        }) {
    holding_.wait();
  }
  StoreHold(const StoreHold&) = delete;
  StoreHold& operator=(const StoreHold&) = delete;
  ~StoreHold() { release(); }
  // May be called again, as the destructor does after a test has released the hold itself: a
  // joined thread is no longer joinable, so set_value() runs once. A second set_value() would
  // throw.
  void release() {
    if (!holder_.joinable()) return;
    release_.set_value();
    holder_.join();
  }

 private:
  std::latch holding_{1};
  std::promise<void> release_;
  // Must stay the last member: its thread uses the latch and the promise as soon as it starts, and
  // members are built in the order they are declared.
  std::thread holder_;
};

class ChatIndexQueueTest : public ::testing::Test {
 public:
  // Throws on failure because the ASSERT_ macros need a function that returns void; the exception
  // fails the running test.
  std::shared_ptr<ChatSearchStore> open(bool with_model = false) {
    std::optional<std::filesystem::path> model;
    if (with_model) model = std::filesystem::path(std::string(BRACKMOOR_POTION_FIXTURE));
    auto opened = open_chat_search_store(dir_.path() / "data", model);
    if (!opened) throw std::runtime_error(opened.error().text());
    return *opened;
  }
  std::string cli(const std::string& sql) { return sqlite_cli_output(dir_.path() / "data" / "chat-search.sqlite", sql); }
  // A failed search is recorded as a test failure and counted as 0, so a test that expects no hits
  // cannot pass because of an error.
  std::size_t hits(ChatIndexQueue& queue, ChatSearchStore& store, const std::string& chat, const std::string& query) {
    auto found = queue.after_queued([&] { return search_chat_messages(store, chat, query, 8, 500'000, {}); });
    EXPECT_TRUE(found);
    return found ? found->at("matches").as_array().size() : 0;
  }

  // As a fixture member the directory outlives the stores and queues, which the test bodies hold
  // as locals.
  TempDir dir_;
};

TEST_F(ChatIndexQueueTest, AFloodOfOneChatLeavesOneWaitingRunAndTheLastRecord) {
  auto store = open();
  std::vector<std::string> failures;
  ChatIndexQueue queue(store, [&](const std::string& text) { failures.push_back(text); });
  StoreHold hold(*store);
  // Under the hold the worker can have started at most one of these records and cannot finish it.
  // The others share one waiting run for chat C, where a newer record takes the place of the older
  // one.
  for (int i = 0; i < 1000; ++i) queue.index(queued_chat("C", "version" + std::to_string(i)));
  EXPECT_LE(queue.waiting_runs(), 1U);
  hold.release();
  EXPECT_EQ(hits(queue, *store, "C", "version999"), 1U);
  EXPECT_EQ(hits(queue, *store, "C", "version998"), 0U);
  EXPECT_EQ(cli("SELECT count(*) FROM messages"), "1\n");
  EXPECT_TRUE(failures.empty());
}

TEST_F(ChatIndexQueueTest, ARemovalBetweenTwoRecordsKeepsItsPlace) {
  auto store = open();
  ChatIndexQueue queue(store, nullptr);
  StoreHold hold(*store);
  // The removal must stay between the two records. Were it moved behind the last one, "second"
  // would be deleted too and the search below would find nothing.
  queue.index(queued_chat("C", "first"));
  queue.remove("C");
  queue.index(queued_chat("C", "second"));
  hold.release();
  EXPECT_EQ(hits(queue, *store, "C", "second"), 1U);
  EXPECT_EQ(hits(queue, *store, "C", "first"), 0U);
}

TEST_F(ChatIndexQueueTest, ADeferredRecordIsMadeOnTheWorkerOnlyWhenItsRunStarts) {
  auto store = open();
  ChatIndexQueue queue(store, nullptr);
  StoreHold hold(*store);
  queue.index(queued_chat("busy", "first run"));  // the worker waits inside it
  std::atomic<int> replaced_made{0};
  std::atomic<int> made{0};
  std::thread::id made_on;
  // Still waiting when the next record for C arrives, so this function is dropped without being
  // called and "older" is never built.
  queue.index("C", [&] {
    ++replaced_made;
    return queued_chat("C", "older");
  });
  queue.index("C", [&] {
    ++made;
    made_on = std::this_thread::get_id();
    return queued_chat("C", "newer");
  });
  // A function may return null; the run then leaves no message rows for D.
  queue.index("D", [] { return std::shared_ptr<const bj::value>(); });
  EXPECT_EQ(made.load(), 0);
  hold.release();
  EXPECT_EQ(hits(queue, *store, "C", "newer"), 1U);
  EXPECT_EQ(hits(queue, *store, "C", "older"), 0U);
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(replaced_made.load(), 0);
  // Reading made_on here is ordered after the worker wrote it, since hits() has already waited for
  // C's run.
  EXPECT_NE(made_on, std::this_thread::get_id());
  EXPECT_EQ(cli("SELECT count(*) FROM messages WHERE chat_id='D'"), "0\n");
}

TEST_F(ChatIndexQueueTest, ChatsAreIndexedSearchedAndRemovedFromManyThreadsAtOnce) {
  auto store = open();
  std::atomic<int> failures = 0;
  ChatIndexQueue queue(store, [&](const std::string&) { ++failures; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      const std::string chat = "chat" + std::to_string(t);
      for (int round = 0; round < 30; ++round) {
        queue.index(queued_chat(chat, "word" + std::to_string(t) + " round" + std::to_string(round)));
        // Every search sees the record queued before it.
        EXPECT_EQ(hits(queue, *store, chat, "round" + std::to_string(round)), 1U);
        // Rounds 9, 19 and 29 end with a removal, so the search that follows must miss the word
        // this thread had in its record a moment before.
        if (round % 10 == 9) {
          queue.remove(chat);
          EXPECT_EQ(hits(queue, *store, chat, "word" + std::to_string(t)), 0U);
        }
      }
      queue.index(queued_chat(chat, "final" + std::to_string(t)));
    });
  }
  for (auto& thread : threads) thread.join();
  // Each hits() call also waits for that chat's final record, so the counts below are read when
  // all six are written.
  for (int t = 0; t < 6; ++t) EXPECT_EQ(hits(queue, *store, "chat" + std::to_string(t), "final" + std::to_string(t)), 1U);
  EXPECT_EQ(cli("SELECT count(*) FROM messages; SELECT count(*) FROM chat_index_status; PRAGMA integrity_check"),
            "6\n6\nok\n");
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(ChatIndexQueueTest, FailedRunsAreReportedAndClosingFinishesWhatWasQueued) {
  auto store = open();
  std::vector<std::string> failures;
  std::mutex failures_mutex;
  auto queue = std::make_unique<ChatIndexQueue>(store, [&](const std::string& text) {
    std::lock_guard lock(failures_mutex);
    failures.push_back(text);
  });
  // The number in place of the messages array makes this run fail. The twenty good chats behind it
  // show that the worker goes on after a failure.
  queue->index(std::make_shared<const bj::value>(bj::object{{"id", "C"}, {"messages", 5}}));
  for (int i = 0; i < 20; ++i) queue->index(queued_chat("chat" + std::to_string(i), "closing words"));
  queue->close();
  EXPECT_EQ(failures, (std::vector<std::string>{std::string(kChatMessagesArrayText)}));
  EXPECT_EQ(cli("SELECT count(*) FROM chat_index_status"), "20\n");
  // After close() a record is dropped, while after_queued() still runs its function: hits() gets a
  // real answer with no matches.
  queue->index(queued_chat("late", "ignored"));
  EXPECT_EQ(hits(*queue, *store, "late", "ignored"), 0U);
  queue->close();
  queue.reset();
}

TEST_F(ChatIndexQueueTest, ASearchDoesNotWaitForAnEmbedding) {
  if (std::string_view(BRACKMOOR_POTION_FIXTURE).empty()) GTEST_SKIP() << "this build pins no synthetic embedding model";
  auto store = open(true);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch embedding(1);
  ChatIndexQueue::Options options;
  options.before_embedding = [&](const std::string&) {
    // Holds the first embedding only; later calls pass straight through. Counting the latch down
    // twice would take it below zero, which std::latch forbids.
    static std::once_flag first;
    std::call_once(first, [&] {
      embedding.count_down();
      released.wait();
    });
  };
  ChatIndexQueue queue(store, nullptr, std::move(options));
  std::string text;
  // 15,000 characters, cut into chunks of 1,200 that start 1,080 apart: starts 0 to 13 * 1,080 =
  // 14,040 cover the text, which gives the 14 chunks expected below.
  for (int i = 0; i < 3000; ++i) text += "note ";
  queue.index(queued_chat("small", "parser config"));
  queue.index(queued_chat("big", text));
  embedding.wait();
  // The embedding of the chats waits on the worker; searches of what was
  // indexed before it go through meanwhile.
  EXPECT_EQ(hits(queue, *store, "small", "parser"), 1U);
  EXPECT_EQ(hits(queue, *store, "big", "note"), 1U);
  EXPECT_EQ(cli("SELECT chat_id,chunk_count,vector_chunk_count FROM chat_index_status ORDER BY chat_id"),
            "big|14|0\nsmall|1|0\n");
  release.set_value();
  queue.after_queued([] { return 0; });
  queue.close();
  // Closing drops what is left to embed, so only what was embedded counts.
  EXPECT_EQ(cli("SELECT count(*) FROM chat_index_status WHERE vector_chunk_count>chunk_count"), "0\n");
}

}  // namespace
}  // namespace brackmoor::records
