/*
 * Checks that writes to one project exclude each other, that other projects are unaffected, and
 * that a waiter can be cancelled. A guard holds the lock until it is destroyed; the tests keep it
 * in an optional so that reset() picks the moment of release. The waiter's cancel callback doubles
 * as a signal that it really is waiting, which avoids fixed sleeps.
 */
#include "files/paths/write_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace brackmoor::files {
namespace {

// No test creates this folder, so locking must work from the path alone.
const std::filesystem::path kLockRoot = "/lock-test/project";

TEST(ProjectWriteLockTest, SeventeenWritersOnOneProjectRunOneAfterAnother) {
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  std::atomic<int> finished{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 17; ++i) {
    writers.emplace_back([&] {
      auto guard = lock_project_writes(kLockRoot, {});
      ASSERT_TRUE(guard.has_value());
      // Raises most_inside to `now` if that is higher. A failed exchange reloads `seen`, so the
      // loop stops once another thread has recorded as much.
      const int now = ++inside;
      int seen = most_inside.load();
      while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::yield();
      // The count drops while the guard is still held, so the next writer starts from 0 and a
      // maximum of 1 proves exclusion.
      --inside;
      ++finished;
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(finished.load(), 17);
  EXPECT_EQ(most_inside.load(), 1);
}

TEST(ProjectWriteLockTest, AWaiterGetsTheLockWhenTheHolderLetsGoAndOtherProjectsNeverWait) {
  std::optional<ProjectWriteGuard> held;
  held.emplace(lock_project_writes(kLockRoot, {}).value());

  // Another project's lock is free while this one is held.
  EXPECT_TRUE(lock_project_writes("/lock-test/other", {}).has_value());
  // This path begins with the held one as text, but is a different project.
  EXPECT_TRUE(lock_project_writes("/lock-test/project-old", {}).has_value());

  std::promise<void> waiting;
  std::atomic<bool> asked{false};
  auto waiter = std::async(std::launch::async, [&] {
    return lock_project_writes(kLockRoot, [&] {
      // The callback runs repeatedly, and a second set_value on the same promise would throw.
      if (!asked.exchange(true)) waiting.set_value();
      return false;
    });
  });
  // The waiter asks its cancel check only while it is kept out.
  ASSERT_EQ(waiting.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  held.reset();
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(waiter.get().has_value());
}

TEST(ProjectWriteLockTest, AWaiterWhoseChatIsStoppedGivesUpAndLeavesTheLockUsable) {
  std::optional<ProjectWriteGuard> held;
  held.emplace(lock_project_writes(kLockRoot, {}).value());

  std::atomic<bool> stop{false};
  std::atomic<int> asked{0};
  auto waiter = std::async(std::launch::async, [&] {
    return lock_project_writes(kLockRoot, [&] {
      ++asked;
      return stop.load();
    });
  });
  // Keep asking until it has polled more than once: it keeps checking while it waits.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (asked.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_GE(asked.load(), 2);
  stop = true;
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiter.get(), std::unexpected(FileError{"Operation was cancelled.", FileErrorKind::Cancelled}));

  // The stopped waiter took nothing: the lock is still the holder's, then free.
  EXPECT_EQ(lock_project_writes(kLockRoot, [] { return true; }),
            std::unexpected(FileError{"Operation was cancelled.", FileErrorKind::Cancelled}));
  held.reset();
  // Neither cancelled attempt may leave the lock taken, or this call, which has no cancel check,
  // would wait forever.
  EXPECT_TRUE(lock_project_writes(kLockRoot, {}).has_value());
}

}  // namespace
}  // namespace brackmoor::files
