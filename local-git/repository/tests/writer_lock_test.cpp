// The writer lock: held against other processes (util-linux flock as the
// peer) and other threads, waited on without a time-out, and released by a
// holder that dies.
#include "local-git/repository/writer_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include "local-git/repository/branch_refs.h"
#include "local-git/repository/history_reads.h"
#include "local-git/repository/history_store.h"
#include "local-git/repository/tests/support/history_fixture.h"

namespace brackmoor::local_git {
namespace {

namespace fs = std::filesystem;
using testing::chomp;
using testing::HistoryRepo;
using testing::OutsideFlock;

TEST(WriterLock, ExcludesOtherProcessesAndIsReleasedOnDrop) {
  HistoryRepo repo;
  const fs::path lock_file = repo.path() / "writer.lock";
  {
    auto lock = lock_writer(repo.main());
    ASSERT_TRUE(lock);
    EXPECT_FALSE(testing::flock_free(lock_file));
  }
  EXPECT_TRUE(testing::flock_free(lock_file));
}

// The second holder cannot get past lock_writer before the first lets go:
// the release marker is set before the release, and the waiter must see it.
TEST(WriterLock, ASecondHolderWaitsEvenInTheSameProcess) {
  HistoryRepo repo;
  std::atomic<bool> released{false};
  std::atomic<bool> saw_release{false};
  auto first = std::make_optional(lock_writer(repo.main()));
  ASSERT_TRUE(*first);
  std::thread waiter([&] {
    auto second = lock_writer(repo.main());
    saw_release = second.has_value() && released.load();
  });
  released = true;
  first.reset();
  waiter.join();
  EXPECT_TRUE(saw_release);
}

TEST(WriterLock, AnOutsideHolderHoldsACommitUntilReleased) {
  HistoryRepo repo;
  const std::string first = repo.commit(repo.main(), {{"f", {"1", false}}}, "first");
  OutsideFlock outside(repo.path() / "writer.lock");
  ASSERT_TRUE(outside.held());
  std::atomic<bool> released{false};
  std::atomic<bool> committed_after_release{false};
  std::thread writer([&] {
    auto made = create_commit(repo.main(), testing::complete_snapshot({{"f", {"2", false}}}),
                              testing::test_commit_info("second"));
    committed_after_release = made.has_value() && made->commit.has_value() && released.load();
  });
  released = true;
  outside.release();
  writer.join();
  EXPECT_TRUE(committed_after_release);
  EXPECT_EQ(chomp(repo.git({"rev-parse", "main^"})), first);
}

// A child commits in a loop and is killed at a random point of a commit:
// git finds nothing wrong, the ref names a whole commit, and the next
// writer does not wait for the dead holder.
TEST(WriterLock, ACommitterKilledAnywhereLeavesAConsistentStore) {
  HistoryRepo repo;
  std::mt19937 engine(99);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      auto repository = open_history_store(repo.path().string());
      if (!repository) ::_exit(2);
      for (int i = 0;; ++i) {
        TreeFiles files;
        for (int f = 0; f < 20; ++f) files["d" + std::to_string(f % 3) + "/f" + std::to_string(f)] = {std::to_string(round * 100000 + i * 20 + f), false};
        auto made = create_commit(*repository, testing::complete_snapshot(std::move(files)), testing::test_commit_info("loop"));
        if (!made) ::_exit(3);
        if (::write(pipe_fds[1], "c", 1) != 1) ::_exit(4);
      }
    }
    ::close(pipe_fds[1]);
    // Let a random number of commits finish, then kill inside the next one.
    const int commits = 1 + static_cast<int>(engine() % 4);
    char c = 0;
    for (int i = 0; i < commits; ++i) ASSERT_EQ(::read(pipe_fds[0], &c, 1), 1);
    volatile unsigned spin = engine() % 200000;
    while (spin > 0) spin = spin - 1;
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(pipe_fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the committer failed on its own: " << status;

    EXPECT_TRUE(testing::flock_free(repo.path() / "writer.lock"));
    // Killed between taking git's ref lock and renaming it, the committer
    // leaves the lock behind as git would: the next commit is refused at
    // once with the lock text and changes nothing, until the lock is removed.
    const fs::path ref_lock = repo.path() / "refs/heads/main.lock";
    if (fs::exists(ref_lock)) {
      const std::string before = chomp(repo.git({"rev-parse", "main"}));
      auto refused = create_commit(repo.main(), testing::complete_snapshot({{"g", {"x", false}}}),
                                   testing::test_commit_info("refused"));
      ASSERT_FALSE(refused);
      EXPECT_TRUE(refused.error().text.starts_with("lock branch ref: ")) << refused.error().display();
      EXPECT_EQ(chomp(repo.git({"rev-parse", "main"})), before);
      fs::remove(ref_lock);
    }
    const auto fsck = repo.run({"fsck", "--full", "--strict", "--no-dangling"});
    EXPECT_EQ(fsck.exit_code, 0) << fsck.out << fsck.err;
    auto head = read_head_commit(repo.main());
    ASSERT_TRUE(head && *head) << (head ? "unborn" : head.error().display());
  }
  EXPECT_FALSE(repo.commit(repo.main(), {{"after", {"x", false}}}, "after the crashes").empty());
}

}  // namespace
}  // namespace brackmoor::local_git
