// The core's locks are taken in one order, and the core lock's holder may
// not enter a seam: every way of taking a lock marks its thread, and a lock
// taken against the order or a seam entered under the core lock stops the
// program, naming both places.
#include "app-core/core/core_lock.h"

#include "app-core/core/locked_steps.h"
#include "app-core/core/tests/support/core_test.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace brackmoor::core {
namespace {

using testing::CoreTest;

/// One seam and how the core enters it.
struct SeamEntry {
  // Starts the expected death message in the seam test, so it must be the very text the check
  // prints for this seam; EXPECT_DEATH reads it as a regular expression.
  const char* name;
  // Only reaches for the seam and drops what it gets, so no operation behind it is run.
  std::function<void(AppCore&)> enter;
};

// The list is used both ways: each entry must stop the program under the core lock and must pass
// when this thread does not hold it. A seam left out here is covered by neither test.
std::vector<SeamEntry> seams() {
  return {
      {"the host's actions role", [](AppCore& core) { (void)core.host->role<ActionHost>(); }},
      {"the host's app_lock role", [](AppCore& core) { (void)core.host->role<AppLockHost>(); }},
      {"the host's chat_index role", [](AppCore& core) { (void)core.host->role<ChatIndexHost>(); }},
      {"the host's command_jobs role", [](AppCore& core) { (void)core.host->role<CommandJobHost>(); }},
      {"the host's credentials role", [](AppCore& core) { (void)core.host->role<CredentialHost>(); }},
      {"the host's environment role", [](AppCore& core) { (void)core.host->role<EnvironmentHost>(); }},
      {"the host's images role", [](AppCore& core) { (void)core.host->role<ImageHost>(); }},
      {"the host's local_history role", [](AppCore& core) { (void)core.host->role<LocalHistoryHost>(); }},
      {"the host's saved_changes role", [](AppCore& core) { (void)core.host->role<SavedChangeHost>(); }},
      {"the host's tool_results role", [](AppCore& core) { (void)core.host->role<ToolResultHost>(); }},
      {"the host's usage role", [](AppCore& core) { (void)core.host->role<UsageLedgerHost>(); }},
      {"the tool families", [](AppCore& core) { (void)core.tools.get(); }},
      {"the provider runtime", [](AppCore& core) { (void)core.provider_runtime.get(); }},
      {"the subagent registry", [](AppCore& core) { (void)core.subagents.get(); }},
      {"the turn's neighbours", [](AppCore& core) { (void)core.turn_neighbours.get(); }},
  };
}

/// One way of holding the core lock while a function runs.
struct Holding {
  const char* name;
  // Must run the body on the calling thread while the lock is held and have let the lock go by the
  // time it returns; the tests below rely on both.
  std::function<void(AppCore&, const std::function<void()>&)> hold;
};

// Covers bare guards as well as the locked steps, since each has to set the thread's mark and
// clear it again. The workspace, run and store arguments are ignored, as only the held lock
// matters.
std::vector<Holding> holdings() {
  return {
      {"a named guard",
       [](AppCore& core, const std::function<void()>& body) {
         auto inner = testing::CoreLockAccess::core(core).lock();
         body();
       }},
      {"a guard moved on",
       [](AppCore& core, const std::function<void()>& body) {
         auto taken = testing::CoreLockAccess::core(core).lock();
         // The mark has to follow the guard: the body runs after the move, when the moved-from
         // guard is still in scope, and both are destroyed at the end of the lambda.
         auto moved = std::move(taken);
         body();
       }},
      {"with_workspace",
       [](AppCore& core, const std::function<void()>& body) {
         with_workspace(core, [&](WorkspaceState&) { body(); });
       }},
      {"with_workspace_and_run",
       [](AppCore& core, const std::function<void()>& body) {
         with_workspace_and_run(core, [&](WorkspaceState&, RunState&) { body(); });
       }},
      {"with_core_and_store",
       [](AppCore& core, const std::function<void()>& body) {
         with_core_and_store(core, [&](CoreInner&, StoreBookkeeping&) { body(); });
       }},
      {"read_workspace_and_run",
       [](AppCore& core, const std::function<void()>& body) {
         read_workspace_and_run(core, [&](const WorkspaceState&, RunState&) { body(); });
       }},
      {"read_workspace_and_store",
       [](AppCore& core, const std::function<void()>& body) {
         read_workspace_and_store(core, [&](const WorkspaceState&, std::optional<std::int64_t>&,
                                            const StoreBookkeeping&, const QueueHolds&) { body(); });
       }},
      {"with_change_time",
       [](AppCore& core, const std::function<void()>& body) {
         with_change_time(core, [&](std::optional<std::int64_t>&) { body(); });
       }},
  };
}

class CoreLockTest : public CoreTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and keeps the test body from running; without the checks
    // nothing would stop the program and the death tests would fail.
    if (!kCoreLockChecks) GTEST_SKIP() << "this build checks no seams";
    // The run time's threads are running: a death test starts afresh.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(CoreLockTest, EverySeamEnteredUnderTheCoreLockStopsTheProgramNamingIt) {
  auto core = open();
  for (const SeamEntry& seam : seams()) {
    SCOPED_TRACE(seam.name);
    // For "the tool families" the pattern reads "the tool families was entered while this thread
    // holds the core lock taken at .*core_lock_test.cpp"; the .* takes up whatever path the build
    // puts before the file name.
    const std::string expected =
        std::string(seam.name) + " was entered while this thread holds the core lock taken at .*core_lock_test.cpp";
    // The block runs in a child process, so the lock is never taken in this one and the same core
    // serves the next seam.
    EXPECT_DEATH(
        {
          auto inner = testing::CoreLockAccess::core(*core).lock();
          seam.enter(*core);
        },
        expected);
  }
}

TEST_F(CoreLockTest, EveryWayOfTakingTheCoreLockMarksItsHolder) {
  auto core = open();
  for (const Holding& holding : holdings()) {
    SCOPED_TRACE(holding.name);
    // One seam is enough here, because what varies is how the lock is taken. The pattern ends at
    // the seam's name and leaves the reported place unchecked.
    EXPECT_DEATH(holding.hold(*core, [&] { (void)core->host->role<ChatIndexHost>(); }), "the host's chat_index role");
  }
}

// The order is core, then run, then store. The cases cover each of the three pairs reversed, a
// reversal through nested step functions, and the core lock taken twice by one thread.
TEST_F(CoreLockTest, ALockTakenAgainstTheOrderStopsTheProgramNamingBoth) {
  auto core = open();
  struct Case {
    const char* name;
    std::function<void(AppCore&)> take;
    const char* expected;
  };
  // In the nested case with_run_state still holds the run lock when with_workspace asks for the
  // core lock, so the message names core as taken and run as held.
  const std::vector<Case> cases = {
      {"core after run",
       [](AppCore& c) {
         auto run = testing::CoreLockAccess::run(c).lock();
         auto inner = testing::CoreLockAccess::core(c).lock();
       },
       "the core lock was taken while this thread holds the run lock taken at .*core_lock_test.cpp"},
      {"core after store",
       [](AppCore& c) {
         auto store = testing::CoreLockAccess::store(c).lock();
         auto inner = testing::CoreLockAccess::core(c).lock();
       },
       "the core lock was taken while this thread holds the store lock taken at .*core_lock_test.cpp"},
      {"run after store",
       [](AppCore& c) {
         auto store = testing::CoreLockAccess::store(c).lock();
         auto run = testing::CoreLockAccess::run(c).lock();
       },
       "the run lock was taken while this thread holds the store lock"},
      {"run inside a workspace step after run",
       [](AppCore& c) { with_run_state(c, [&](RunState&) { with_workspace(c, [](WorkspaceState&) {}); }); },
       "the core lock was taken while this thread holds the run lock"},
      {"the core lock twice",
       [](AppCore& c) {
         auto inner = testing::CoreLockAccess::core(c).lock();
         auto again = testing::CoreLockAccess::core(c).lock();
       },
       "the core lock was taken while this thread holds the core lock"},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    // Each case dies in its child process, which leaves all three locks free here for the takes
    // that follow the loop.
    EXPECT_DEATH(entry.take(*core), entry.expected);
  }

  // In the order, all three may be held together.
  auto inner = testing::CoreLockAccess::core(*core).lock();
  auto run = testing::CoreLockAccess::run(*core).lock();
  auto store = testing::CoreLockAccess::store(*core).lock();
  // Getting this far shows that no check fired. The guards were declared after the core pointer,
  // so they are let go before it.
  EXPECT_FALSE(run->closing);
}

TEST_F(CoreLockTest, SeamsAreOpenOnceTheLockIsLetGoAndToOtherThreads) {
  auto core = open();
  for (const Holding& holding : holdings()) {
    SCOPED_TRACE(holding.name);
    // Takes the lock and lets it go with nothing in between; a mark left behind would show at the
    // next line.
    holding.hold(*core, [] {});
    // Runs in the test process itself, so a check that fires wrongly ends the whole test program.
    for (const SeamEntry& seam : seams()) seam.enter(*core);
  }

  // Another thread holding the lock leaves this one free to call out.
  std::promise<void> held;
  std::promise<void> done;
  // Captures the core and both promises by reference, so it has to be joined before they go out of
  // scope.
  std::thread holder([&] {
    auto inner = testing::CoreLockAccess::core(*core).lock();
    // Signalled only after the lock is taken, so the wait below cannot return before the other
    // thread holds it.
    held.set_value();
    // Keeps the guard alive until the main thread has entered every seam.
    done.get_future().wait();
  });
  held.get_future().wait();
  // Passes only if the mark belongs to the thread that took the lock and not to the core.
  for (const SeamEntry& seam : seams()) seam.enter(*core);
  // Has to come before the join: the holder waits for it, and joining first would never return.
  done.set_value();
  holder.join();
}

}  // namespace
}  // namespace brackmoor::core
