#include "app-core/core/saving.h"

#include "app-core/core/chat_context.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/tests/support/core_test.h"
#include "app-core/core/tests/support/pool_gate.h"
#include "common/async/blocking_pool.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <future>
#include <latch>

namespace brackmoor::core {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using common::async::testing::eventually;
using common::async::testing::finish;
using common::async::testing::is_ready;
using common::async::testing::start_here;
using testing::CoreTest;
using testing::PoolGate;

/// A copy of the save coordination as it is now.
PersistState persist_of(AppCore& core) {
  return with_persist_state(core, [](PersistState& persist) { return persist; });
}

std::optional<std::int64_t> changed_at(AppCore& core) {
  return with_core(core, [](CoreInner& inner) { return inner.changed_at_ms; });
}

class SavingTest : public CoreTest {};

TEST_F(SavingTest, SavesCarryStrictlyIncreasingChangeTimesAndWriteTheWorkspace) {
  auto core = open();
  run([&]() -> Task<void> {
    EXPECT_TRUE(co_await save_workspace(core));
    const auto first = changed_at(*core);
    EXPECT_TRUE(co_await save_workspace(core));
    const auto second = changed_at(*core);
    EXPECT_TRUE(first && second && *first >= 1 && *second > *first);
  }());
  const PersistState persist = persist_of(*core);
  EXPECT_EQ(persist.requested_seq, 2u);
  EXPECT_EQ(persist.saved_seq, 2u);
  EXPECT_FALSE(persist.busy);
  EXPECT_TRUE(data.exists("workspace.json"));
  EXPECT_TRUE(data.exists("settings.json"));
}

}  // namespace
}  // namespace brackmoor::core

namespace brackmoor::core {
namespace {

/// A data folder entry replaced by a folder with a file in it, so that
/// writing the entry fails until it is removed again.
void block_entry(const testing::DataFolder& data, std::string_view name) {
  std::filesystem::remove_all(data / name);
  std::filesystem::create_directories(data / name / "blocker");
}

void unblock_entry(const testing::DataFolder& data, std::string_view name) { std::filesystem::remove_all(data / name); }

class CoalescingTest : public CoreTest {
 protected:
  /// Starts `count` saves while the pool is held, so that every one of them
  /// arrives while the first pass waits to write; returns their results.
  std::vector<Status> burst(const std::shared_ptr<AppCore>& core, std::size_t count) {
    return run([&]() -> Task<std::vector<Status>> {
      PoolGate gate(runtime.blocking_pool(), 4);
      std::vector<std::future<Status>> saves;
      for (std::size_t i = 0; i < count; ++i) {
        saves.push_back(co_await start_here(save_workspace(core)));
        if (i == 0) {
          EXPECT_TRUE(co_await eventually([&] { return persist_of(*core).busy; }));
        }
      }
      EXPECT_TRUE(co_await eventually([&] { return persist_of(*core).requested_seq == count; }));
      const auto passes_before = core->save_notifier.generation();
      gate.open();
      std::vector<Status> results;
      for (auto& save : saves) results.push_back(co_await finish(save));
      passes = core->save_notifier.generation() - passes_before;
      co_return results;
    }());
  }

  std::uint64_t passes = 0;
};

TEST_F(CoalescingTest, ABurstOfSavesCostsOneRunningAndOnePendingWrite) {
  auto core = open();
  auto results = burst(core, 1000);
  for (const auto& result : results) EXPECT_TRUE(result);
  EXPECT_EQ(passes, 2u);
  const PersistState persist = persist_of(*core);
  EXPECT_EQ(persist.saved_seq, 1000u);
  EXPECT_FALSE(persist.busy);
}

/// Changes and asks for a save after each change, for `length`, as fast as
/// it can: a burst that goes on while passes are written. The saves run on
/// the run time's other threads, not after this loop's turns. Whether the
/// saves asked for in its first millisecond were written by its end is kept
/// in `early_written`.
struct StretchedBurst {
  std::vector<std::future<Status>> saves;
  bool early_written = false;
};

StretchedBurst stretched_burst(common::async::Runtime& runtime, const std::shared_ptr<AppCore>& core,
                               std::chrono::milliseconds length) {
  StretchedBurst burst;
  const auto started = std::chrono::steady_clock::now();
  std::size_t early = 0;
  for (int i = 0; std::chrono::steady_clock::now() - started < length; ++i) {
    with_workspace(*core, [i](WorkspaceState& workspace) { workspace.settings["counter"] = i; });
    burst.saves.push_back(boost::asio::co_spawn(runtime.executor(), save_workspace(core), boost::asio::use_future));
    if (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(1)) early = burst.saves.size();
  }
  burst.early_written = persist_of(*core).saved_seq >= early;
  return burst;
}

TEST_F(CoalescingTest, ABurstThatOutlastsAPassIsWrittenOnceItEnds) {
  // A pause of a loaded machine, a scheduler's time slice among the other
  // tests' threads included, is far shorter than this quiet time.
  save_burst = {.quiet = std::chrono::milliseconds(100), .limit = std::chrono::seconds(2)};
  auto core = open();
  const auto passes_before = core->save_notifier.generation();
  // A pass of this small workspace takes a few milliseconds: a pass after
  // each one would write this burst several times over.
  StretchedBurst burst = stretched_burst(runtime, core, std::chrono::milliseconds(40));
  for (auto& save : burst.saves) EXPECT_TRUE(save.get());
  // The first pass, and the one after the burst.
  EXPECT_EQ(core->save_notifier.generation() - passes_before, 2u) << burst.saves.size() << " saves";
  const PersistState persist = persist_of(*core);
  EXPECT_EQ(persist.saved_seq, burst.saves.size());
  EXPECT_FALSE(persist.busy);
  const auto saved = boost::json::parse(data.read("workspace.json")).as_object();
  EXPECT_EQ(saved.at("settings").at("counter").as_int64(), static_cast<std::int64_t>(burst.saves.size()) - 1);
}

TEST_F(CoalescingTest, SavesThatNeverPauseAreStillWrittenWhileTheyComeIn) {
  save_burst = {.quiet = std::chrono::milliseconds(20), .limit = std::chrono::milliseconds(30)};
  auto core = open();
  StretchedBurst burst = stretched_burst(runtime, core, std::chrono::milliseconds(200));
  EXPECT_TRUE(burst.early_written) << "the saves asked for first waited for the whole stream";
  for (auto& save : burst.saves) EXPECT_TRUE(save.get());
  EXPECT_FALSE(persist_of(*core).busy);
}

TEST_F(CoalescingTest, AFailedPassAnswersEveryCallerItCoveredAndTheNextSaveWritesAgain) {
  auto core = open();
  block_entry(data, "persist-intent.json");
  auto results = burst(core, 3);
  ASSERT_EQ(results.size(), 3u);
  for (const auto& result : results) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), common::CoreErrorKind::Storage);
    EXPECT_FALSE(result.error().text().empty());
  }
  EXPECT_EQ(persist_of(*core).last_error->seq, 3u);

  unblock_entry(data, "persist-intent.json");
  run([&]() -> Task<void> { EXPECT_TRUE(co_await save_workspace(core)); }());
  const PersistState persist = persist_of(*core);
  EXPECT_EQ(persist.saved_seq, 4u);
  EXPECT_EQ(persist.last_error->seq, 3u) << "a later success does not clear the last error";
}

TEST_F(CoalescingTest, SettingsThatCouldNotBeWrittenSucceedWithOneNoticePerPass) {
  auto core = open();
  block_entry(data, "settings.json");
  auto results = burst(core, 3);
  for (const auto& result : results) EXPECT_TRUE(result);
  auto kept = events->taken();
  ASSERT_EQ(kept.size(), 2u);  // one per pass
  EXPECT_EQ(common::json::to_string(kept[0]),
            R"({"type":"storage-error","saved":true,"message":"settings.json could not be updated. Your changes )"
            R"(are saved in workspace.json and settings will be rebuilt from it."})");
}

TEST_F(CoalescingTest, ACallerThatStopsWaitingLeavesNoSaveBehindItBusy) {
  auto core = open();
  run([&]() -> Task<void> {
    {
      PoolGate gate(runtime.blocking_pool(), 4);
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(50));
      // The caller gives up while its pass waits to write.
      auto raced = co_await (save_workspace(core) || timer.async_wait(boost::asio::use_awaitable));
      EXPECT_EQ(raced.index(), 1u);
      EXPECT_TRUE(persist_of(*core).busy);
    }
    EXPECT_TRUE(co_await eventually([&] { return !persist_of(*core).busy; }));
    EXPECT_TRUE(co_await save_workspace(core));
  }());
  EXPECT_EQ(persist_of(*core).saved_seq, 2u);
  EXPECT_TRUE(data.exists("workspace.json"));
}

class TransactionTest : public CoreTest {
 protected:
  /// The archive-style change of the updaters: sets a marker setting and
  /// puts the old state back on undo.
  WorkspaceChange<int> mark_setting(bool fail = false) {
    return {.apply = [fail](WorkspaceState& workspace) -> Result<int> {
              if (fail) return std::unexpected(CoreError::invalid("Refused."));
              workspace.settings["marker"] = true;
              return 7;
            },
            .undo = [](WorkspaceState& workspace) { workspace.settings.erase("marker"); }};
  }
  bool marked(const std::shared_ptr<AppCore>& core) {
    return read_workspace(*core, [](const WorkspaceState& workspace) { return workspace.settings.contains("marker"); });
  }
};

TEST_F(TransactionTest, AnUpdaterWritesItsChangeOrRefusesWithoutWriting) {
  auto core = open();
  run([&]() -> Task<void> {
    auto refused = co_await run_workspace_updater(core, mark_setting(true));
    EXPECT_EQ(refused.error(), CoreError::invalid("Refused."));
    const PersistState persist = persist_of(*core);
    EXPECT_EQ(persist.requested_seq, persist.saved_seq + 1);
    EXPECT_FALSE(persist.busy);
    EXPECT_FALSE(data.exists("workspace.json"));

    auto applied = co_await run_workspace_updater(core, mark_setting());
    EXPECT_EQ(applied, 7);
  }());
  EXPECT_TRUE(marked(core));
  EXPECT_NE(data.read("workspace.json").find("marker"), std::string::npos);
}

TEST_F(TransactionTest, AFailedWriteUndoesTheChangeAndAFailedRewriteAsksForARestart) {
  auto core = open();
  block_entry(data, "persist-intent.json");
  run([&]() -> Task<void> {
    auto result = co_await run_workspace_updater(core, mark_setting());
    EXPECT_EQ(result.error(), CoreError::storage(kSaveUnconfirmedText));
  }());
  EXPECT_FALSE(marked(core));
  EXPECT_EQ(persist_of(*core).last_error->text, kSaveUnconfirmedText);
}

TEST_F(TransactionTest, TheCloudSummaryIsUndoneWithoutASecondWriteWhenTheFileIsIntact) {
  auto core = open();
  with_workspace(*core, [&](WorkspaceState& workspace) { workspace.settings["cloudProviders"] = bj::array{"old"}; });
  with_workspace(*core, [](WorkspaceState& workspace) { workspace.settings["after"] = 1; });
  block_entry(data, "persist-intent.json");
  run([&]() -> Task<void> {
    bj::value summary = bj::array{"new"};
    auto stored = co_await store_cloud_provider_summary(core, std::move(summary));
    EXPECT_TRUE(!stored && stored.error().kind() == common::CoreErrorKind::Storage &&
                stored.error().text() != kSaveUnconfirmedText);
  }());
  const bj::object settings = read_workspace(*core, [](const WorkspaceState& workspace) { return workspace.settings; });
  ASSERT_GE(settings.size(), 2u);
  EXPECT_EQ((settings.end() - 2)->key(), "cloudProviders");
  EXPECT_EQ((settings.end() - 2)->value(), bj::value(bj::array{"old"}));
  EXPECT_EQ((settings.end() - 1)->key(), "after");
}

TEST_F(TransactionTest, UpdatersRefuseWhileTheAppCloses) {
  auto core = open();
  with_run_state(*core, [](RunState& run) { run.closing = true; });
  run([&]() -> Task<void> {
    auto refused = co_await run_workspace_updater(core, mark_setting());
    EXPECT_EQ(refused.error(), CoreError::invalid("The app is closing."));
    bj::value empty = bj::array();
    auto summary = co_await store_cloud_provider_summary(core, std::move(empty));
    EXPECT_EQ(summary.error(), CoreError::invalid("The app is closing."));
  }());
  EXPECT_EQ(persist_of(*core).requested_seq, 0u);
}

TEST_F(TransactionTest, ABackgroundSaveReportsItsFailureToTheWindow) {
  auto core = open();
  block_entry(data, "persist-intent.json");
  spawn_background_save(core);
  run([&]() -> Task<void> {
    EXPECT_TRUE(co_await eventually([&] { return !events->types().empty(); }));
  }());
  EXPECT_EQ(events->types(), std::vector<std::string>{"storage-error"});
}

TEST_F(TransactionTest, DiscardingAnEmptySessionChatUnindexesItAndSavesInTheBackground) {
  write_workspace(boost::json::parse(
      R"({"chats":[{"id":"s1","projectId":"p","internalNative":true,"messages":[]},{"id":"c2","projectId":"p"}]})"));
  auto core = open();
  spawn_discard_empty_native_chat(core, "c2");  // not a session chat: stays, nothing saved
  spawn_discard_empty_native_chat(core, "s1");
  run([&]() -> Task<void> {
    EXPECT_TRUE(co_await eventually([&] { return persist_of(*core).saved_seq == 1; }));
  }());
  EXPECT_EQ(read_workspace(*core, [](const WorkspaceState& workspace) { return workspace.chats.size(); }), 1u);
  const auto calls = host->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "unindex_chat:s1"), calls.end());
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "unindex_chat:c2"), calls.end());
  EXPECT_EQ(data.read("workspace.json").find("\"s1\""), std::string::npos);
}

// A pass copies the records under the core lock and encodes and writes the
// copy without it: while its encode and write wait for the blocking pool, a
// request that needs the core is served, and the change it makes goes to the
// next pass, neither into this one nor lost.
TEST_F(TransactionTest, APassWritesTheRecordsAsCopiedAndLeavesTheCoreFreeMeanwhile) {
  auto core = open_sample();
  const auto stamped_before = changed_at(*core);
  run([&]() -> Task<void> {
    std::future<Result<int>> updater;
    {
      PoolGate gate(runtime.blocking_pool(), 4);
      updater = co_await start_here(run_workspace_updater(core, mark_setting()));
      // The change time is stamped in the same hold of the lock as the copy.
      EXPECT_TRUE(co_await eventually([&] { return changed_at(*core) != stamped_before; }));
      auto request = std::async(std::launch::async, [&] {
        with_workspace(*core, [](WorkspaceState& workspace) {
          workspace.settings["late"] = true;
          find_chat(workspace, "c1")->title = "Renamed meanwhile";
        });
      });
      co_await finish(request);
      EXPECT_FALSE(is_ready(updater));
    }
    EXPECT_EQ(co_await finish(updater), 7);
    const bj::object written = saved_document();
    EXPECT_TRUE(written.at("settings").as_object().contains("marker"));
    EXPECT_FALSE(written.at("settings").as_object().contains("late"));
    EXPECT_EQ(saved_chat("c1").at("title"), "One");

    EXPECT_TRUE(co_await save_workspace(core));
  }());
  EXPECT_TRUE(saved_document().at("settings").as_object().contains("late"));
  EXPECT_EQ(saved_chat("c1").at("title"), "Renamed meanwhile");
  const PersistState persist = persist_of(*core);
  EXPECT_EQ(persist.saved_seq, 2u);
  EXPECT_FALSE(persist.busy);
}

/// What a save's `meanwhile` saw: that it ran, and whether its save had
/// ended by then.
struct Meanwhile {
  std::atomic<int> runs{0};
  std::atomic<bool> save_ended{false};
};

// The work a save runs while it is written comes after the pass that covers
// the save has copied the records: a change it makes is not in that pass,
// but in the next one, and the save has not ended while it runs.
TEST_F(TransactionTest, WorkWhileASaveIsWrittenFollowsItsCopyAndPrecedesItsEnd) {
  auto core = open_sample();
  Meanwhile seen;
  run([&]() -> Task<void> {
    std::future<Status> save;
    {
      PoolGate gate(runtime.blocking_pool(), 4);
      save = co_await start_here(save_workspace_while_written(core, [&] {
        seen.save_ended = persist_of(*core).saved_seq >= 1;
        ++seen.runs;
        with_workspace(*core, [](WorkspaceState& workspace) { workspace.settings["late"] = true; });
      }));
      // The pool is held: the pass has copied the records and waits to write.
      EXPECT_TRUE(co_await eventually([&] { return seen.runs == 1; }));
      EXPECT_FALSE(is_ready(save));
    }
    EXPECT_TRUE(co_await finish(save));
  }());
  EXPECT_EQ(seen.runs, 1);
  EXPECT_FALSE(seen.save_ended);
  EXPECT_FALSE(saved_document().at("settings").as_object().contains("late"));
  run([&]() -> Task<void> { EXPECT_TRUE(co_await save_workspace(core)); }());
  EXPECT_TRUE(saved_document().at("settings").as_object().contains("late"));
}

// A save asked for while another pass writes is covered by the pass after
// it: its work waits for that pass's copy, not the running one's, so what
// the work changes stays out of the file this save wrote.
TEST_F(TransactionTest, WorkWhileASaveIsWrittenWaitsForThePassThatCoversIt) {
  auto core = open_sample();
  Meanwhile seen;
  run([&]() -> Task<void> {
    std::future<Status> first;
    std::future<Status> second;
    {
      PoolGate gate(runtime.blocking_pool(), 4);
      first = co_await start_here(save_workspace(core));
      EXPECT_TRUE(co_await eventually([&] { return persist_of(*core).copied_seq == 1; }));
      with_workspace(*core, [](WorkspaceState& workspace) { workspace.settings["second"] = true; });
      second = co_await start_here(save_workspace_while_written(core, [&] {
        ++seen.runs;
        with_workspace(*core, [](WorkspaceState& workspace) { workspace.settings["late"] = true; });
      }));
      EXPECT_TRUE(co_await eventually([&] { return persist_of(*core).requested_seq == 2; }));
      EXPECT_EQ(seen.runs, 0);
    }
    EXPECT_TRUE(co_await finish(first));
    EXPECT_TRUE(co_await finish(second));
  }());
  EXPECT_EQ(seen.runs, 1);
  const bj::object settings = saved_document().at("settings").as_object();
  EXPECT_TRUE(settings.contains("second"));
  EXPECT_FALSE(settings.contains("late"));
  EXPECT_EQ(persist_of(*core).saved_seq, 2u);
}

// A failed write still lets the work run, once, and answers with the
// failure as save_workspace does.
TEST_F(TransactionTest, WorkWhileASaveIsWrittenRunsOnceAlsoWhenTheWriteFails) {
  auto core = open_sample();
  block_entry(data, "persist-intent.json");
  int runs = 0;
  const Status saved = run(save_workspace_while_written(core, [&] { ++runs; }));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), common::CoreErrorKind::Storage);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(persist_of(*core).busy);
}

TEST(EmptyNativeChat, OnlyEmptySessionChatsWithTheIdGo) {
  std::vector<Chat> chats(4);
  chats[0].id = "a";
  chats[0].internal_native = true;                   // goes
  chats[1].id = "a";                                 // not a session chat
  chats[2].id = "a";
  chats[2].internal_native = true;
  chats[2].messages.emplace_back();                  // holds a message
  chats[3].id = "b";
  chats[3].internal_native = true;                   // another id
  remove_empty_native_chat(chats, "a");
  ASSERT_EQ(chats.size(), 3u);
  EXPECT_FALSE(chats[0].internal_native);
  EXPECT_EQ(chats[1].messages.size(), 1u);
  EXPECT_EQ(chats[2].id, "b");
}

}  // namespace
}  // namespace brackmoor::core
