// The writer lock: held against other processes (util-linux flock as the
// peer) and other threads, waited on without a time-out, and released by a
// holder that dies.
#include "local-git/repository/writer_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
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
using common::os::testing::write_plain;
using testing::OutsideFlock;

// The files in the objects folder itself, beside its fan-out folders, in order.
std::vector<std::string> files_beside_fan_out(const HistoryRepo& repo) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(repo.path() / "objects")) {
    if (!entry.is_directory()) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A child process that opens the store at `path` and runs `body` with the
// write end of a pipe to the parent; `body` ends only by _exit or a kill.
struct StoreChild {
  pid_t pid = -1;
  int from_child = -1;
};

StoreChild fork_store_child(const fs::path& path, const std::function<void(const LocalRepository&, int)>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    auto repository = open_history_store(path.string());
    if (!repository) ::_exit(2);
    body(*repository, pipe_fds[1]);
    ::_exit(7);
  }
  ::close(pipe_fds[1]);
  return {child, pipe_fds[0]};
}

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
    const StoreChild child = fork_store_child(repo.path(), [round](const LocalRepository& repository, int to_parent) {
      for (int i = 0;; ++i) {
        TreeFiles files;
        for (int f = 0; f < 20; ++f) files["d" + std::to_string(f % 3) + "/f" + std::to_string(f)] = {std::to_string(round * 100000 + i * 20 + f), false};
        auto made = create_commit(repository, testing::complete_snapshot(std::move(files)), testing::test_commit_info("loop"));
        if (!made) ::_exit(3);
        if (::write(to_parent, "c", 1) != 1) ::_exit(4);
      }
    });
    ASSERT_GE(child.pid, 0);
    // Let a random number of commits finish, then kill inside the next one.
    const int commits = 1 + static_cast<int>(engine() % 4);
    char c = 0;
    for (int i = 0; i < commits; ++i) ASSERT_EQ(::read(child.from_child, &c, 1), 1);
    volatile unsigned spin = engine() % 200000;
    while (spin > 0) spin = spin - 1;
    ::kill(child.pid, SIGKILL);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ::close(child.from_child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the committer failed on its own: " << status;

    EXPECT_TRUE(testing::flock_free(repo.path() / "writer.lock"));
    const auto fsck = repo.run({"fsck", "--full", "--strict", "--no-dangling"});
    EXPECT_EQ(fsck.exit_code, 0) << fsck.out << fsck.err;
    // The objects a batch had not named yet go when the store is opened next.
    ASSERT_TRUE(open_history_store(repo.path().string()));
    EXPECT_EQ(files_beside_fan_out(repo), std::vector<std::string>{});
    auto head = read_head_commit(repo.main());
    ASSERT_TRUE(head && *head) << (head ? "unborn" : head.error().display());
    // Killed between taking git's ref lock and renaming it, the committer
    // leaves the lock as git would; the next commit clears it, since it
    // carries the store's claim, and moves the branch.
    const std::string next = repo.commit(repo.main(), {{"g", {std::to_string(round), false}}}, "after the kill");
    EXPECT_EQ(chomp(repo.git({"rev-parse", "main^"})), object_id_hex((*head)->id));
    EXPECT_EQ(chomp(repo.git({"rev-parse", "main"})), next);
    EXPECT_FALSE(fs::exists(repo.path() / "refs/heads/main.lock"));
  }
  EXPECT_FALSE(repo.commit(repo.main(), {{"after", {"x", false}}}, "after the crashes").empty());
}

// Opening the store clears the temporary files of a batch whose writer was
// killed, and only those: git's and anyone else's stay.
TEST(WriterLock, OpeningClearsWhatAKilledBatchLeft) {
  HistoryRepo repo;
  const fs::path objects = repo.path() / "objects";
  for (const char* name : {".brackmoor-tmp-4242-7", ".brackmoor-tmp-4242-8", "tmp_obj_git", "notes"}) {
    write_plain(objects / name, name);
  }
  ASSERT_TRUE(open_history_store(repo.path().string()));
  EXPECT_EQ(files_beside_fan_out(repo), (std::vector<std::string>{"notes", "tmp_obj_git"}));
}

// A writer killed while it holds the ref lock, which git sees and honours:
// the next writer of the store clears it and commits, and git may then
// move the branch itself.
TEST(WriterLock, ARefLockLeftByAKilledWriterIsClearedByTheNext) {
  HistoryRepo repo;
  const std::string first = repo.commit(repo.main(), {{"f", {"1", false}}}, "first");
  // Holds the ref lock as a ref update does, tells the parent, and waits to be killed.
  const StoreChild child = fork_store_child(repo.path(), [&first](const LocalRepository& repository, int to_parent) {
    auto lock = lock_writer(repository);
    if (!lock) ::_exit(3);
    (void)write_through_lock_file(repository.heads_fd(), "main", first + "\n", branch_ref_claim(repository),
                                  [to_parent]() -> std::expected<void, LocalGitError> {
                                    if (::write(to_parent, "h", 1) != 1) ::_exit(4);
                                    for (;;) ::pause();
                                  });
  });
  ASSERT_GE(child.pid, 0);
  char c = 0;
  ASSERT_EQ(::read(child.from_child, &c, 1), 1);
  ::close(child.from_child);
  const fs::path ref_lock = repo.path() / "refs/heads/main.lock";
  EXPECT_TRUE(fs::exists(ref_lock));
  const auto blocked = repo.run({"update-ref", "refs/heads/main", first});
  EXPECT_NE(blocked.exit_code, 0) << "git honours the lock while it is held";
  ::kill(child.pid, SIGKILL);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  ASSERT_TRUE(fs::exists(ref_lock));

  const std::string second = repo.commit(repo.main(), {{"f", {"2", false}}}, "second");
  EXPECT_EQ(chomp(repo.git({"rev-parse", "main^"})), first);
  EXPECT_FALSE(fs::exists(ref_lock));
  const auto fsck = repo.run({"fsck", "--full", "--strict", "--no-dangling"});
  EXPECT_EQ(fsck.exit_code, 0) << fsck.out << fsck.err;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(repo.path())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"HEAD", "config", "objects", "refs", "writer.lock"})) << "no claim is left";
  repo.git({"update-ref", "refs/heads/main", first, second});
  EXPECT_EQ(chomp(repo.git({"rev-parse", "main"})), first);
}

}  // namespace
}  // namespace brackmoor::local_git
