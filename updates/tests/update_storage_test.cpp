/*
 * Exercises the on-disk side of updates: ensure_update_storage, which creates the private folder
 * tree, and take_writer_lock and try_writer_lock, which guard a storage folder through its
 * writer.lock file. runtime_in builds the small UpdateRuntime that the folder tests pass in. The
 * lock tests bring in rival holders as flock(1) processes, as threads and as a spawned child. A
 * lock is held for as long as the returned object lives, so the inner scopes in these tests decide
 * when it is released.
 */
#include "updates/update_storage.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "release_tool.h"
#include "test_support.h"
#include "updates/update_runtime.h"

// POSIX leaves it to the program to declare environ; posix_spawnp below passes it on to the child.
extern char** environ;

namespace brackmoor::updates {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const std::string kStorageFamily(64, 'c');

// Only the fields set here are filled. The storage folder comes from the real helper, so version
// 0.7.2 gives code-updates/native- followed by the family.
UpdateRuntime runtime_in(const fs::path& data) {
  UpdateRuntime runtime;
  runtime.data_folder = data;
  runtime.descriptor.baseline_version = "0.7.2";
  runtime.descriptor.runtime_family = kStorageFamily;
  runtime.update_storage_folder = update_storage_folder(data, runtime.descriptor);
  return runtime;
}

// lstat does not follow links, so a symlink put in place of a folder would show up as a link. If
// the call fails, the zeroed st makes the result 0.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// The order matters: the refusal test below expects staging to be made before releases and the
// other three after it.
const std::vector<std::string> kStorageFolders{"staging", "releases", "staged", "backups",
                                               "downloads"};

TEST(UpdateStorage, MakesTheSevenFoldersPrivateFromNothing) {
  TempDir dir;
  testing::with_current_folder(dir.path(), [&] {
    const UpdateRuntime runtime = runtime_in("profile/deeper");  // relative: under the current folder
    ASSERT_TRUE(ensure_update_storage(runtime));
    const fs::path storage = dir / "profile/deeper/code-updates" / ("native-" + kStorageFamily);
    // The mask 07777 drops the file type and keeps the permission, set-id and sticky bits, so the
    // folder must be open to its owner and nobody else.
    EXPECT_EQ(mode_of(dir / "profile/deeper/code-updates") & 07777, 0700U);
    EXPECT_EQ(mode_of(storage) & 07777, 0700U);
    for (const std::string& folder : kStorageFolders) {
      EXPECT_TRUE(S_ISDIR(mode_of(storage / folder))) << folder;
      EXPECT_EQ(mode_of(storage / folder) & 07777, 0700U) << folder;
    }
    // A second run finds everything in place and changes nothing.
    testing::write_file(storage / "releases/keep", "x");
    ASSERT_TRUE(ensure_update_storage(runtime));
    EXPECT_EQ(testing::read_file(storage / "releases/keep"), "x");
  });
}

TEST(UpdateStorage, RefusesWhatIsNotARealDirectoryAndStopsThere) {
  TempDir dir;
  // The link leads to a real folder, so following it would succeed; the refusal is about the link.
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  auto linked = ensure_update_storage(runtime_in(dir / "link/profile"));
  ASSERT_FALSE(linked);
  EXPECT_EQ(update_error_message(linked.error()),
            "invalid update metadata: directory ancestor is not a real directory: " +
                (dir / "link").string());
  // Nothing may have been created through the link before it was noticed.
  EXPECT_FALSE(fs::exists(dir / "real/profile"));

  const UpdateRuntime runtime = runtime_in(dir / "profile");
  const fs::path storage = runtime.update_storage_folder;
  fs::create_directories(storage);
  testing::write_file(storage / "releases", "a file");
  auto refused = ensure_update_storage(runtime);
  ASSERT_FALSE(refused);
  EXPECT_EQ(update_error_message(refused.error()),
            "invalid update metadata: update storage path is not a real directory: " +
                (storage / "releases").string());
  // staging comes before the blocked name and is left in place; the folders after releases are
  // never reached.
  EXPECT_TRUE(fs::is_directory(storage / "staging"));
  for (const char* later : {"staged", "backups", "downloads"}) {
    EXPECT_FALSE(fs::exists(storage / later)) << later;
  }
}

TEST(WriterLock, RefusesFoldersLinksAndFifosAndKeepsContent) {
  TempDir dir;
  const std::string refused = "invalid update metadata: invalid writer lock file";
  struct Case {
    const char* name;
    // The return type has to be void because ASSERT_EQ, used in the fifo case, returns from the
    // function without a value.
    void (*make)(const fs::path&);
  };
  const std::vector<Case> cases{
      {"folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"link to a file",
       [](const fs::path& p) {
         testing::write_file(p.parent_path() / "target", "");
         fs::create_symlink(p.parent_path() / "target", p);
       }},
      {"dangling link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "nothing", p); }},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path storage = dir / c.name;
    fs::create_directories(storage);
    c.make(storage / "writer.lock");
    auto lock = take_writer_lock(storage);
    ASSERT_FALSE(lock);
    EXPECT_EQ(update_error_message(lock.error()), refused);
    // Matters for the dangling link: an open that creates files through links would have made its
    // target here.
    EXPECT_FALSE(fs::exists(storage / "nothing"));
  }

  // An ordinary file left from earlier is a valid lock file, and taking the lock must not truncate
  // it.
  testing::write_file(dir / "writer.lock", "left by someone");
  {
    auto lock = take_writer_lock(dir.path());
    ASSERT_TRUE(lock);
  }
  EXPECT_EQ(testing::read_file(dir / "writer.lock"), "left by someone");
  auto missing = take_writer_lock(dir / "no-such-folder");
  ASSERT_FALSE(missing);
  // A missing storage folder is an Io error, not invalid metadata, and the taker does not create
  // the folder.
  EXPECT_EQ(missing.error().kind(), UpdateErrorKind::Io);
}

// util-linux flock(1) holds the lock for two seconds; our taker returns only
// after the holder has let go.
TEST(WriterLock, WaitsForAnotherProcessHoldingIt) {
  TempDir dir;
  const fs::path lock_file = dir / "writer.lock";
  // The shell runs only once flock has the lock, and it touches released before it exits, so that
  // file always appears before the lock is dropped.
  const std::string command =
      "flock " + testing::shell_quoted(lock_file.string()) +
      " sh -c 'echo held; sleep 2; touch " + testing::shell_quoted((dir / "released").string()) + "'";
  FILE* holder = ::popen(command.c_str(), "r");
  ASSERT_NE(holder, nullptr);
  char line[16] = {};
  ASSERT_NE(std::fgets(line, sizeof line, holder), nullptr);  // the lock is held now
  auto lock = take_writer_lock(dir.path());
  ASSERT_TRUE(lock);
  // The file exists right after the lock is taken, which proves that the call waited out the
  // holder.
  EXPECT_TRUE(fs::exists(dir / "released"));
  EXPECT_EQ(::pclose(holder), 0);
}

// The start's attempt never waits: while flock(1) holds the lock it finds
// none, and once the holder has let go it takes the lock; the refusals are
// those of the waiting taker.
TEST(WriterLock, AnAttemptWithoutWaitingFindsNoneWhileAnotherHoldsIt) {
  TempDir dir;
  const fs::path release = dir / "release";
  // The holder's cat blocks on this FIFO until the test opens the writing end, so the lock stays
  // held without relying on a sleep.
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  const std::string command = "flock " + testing::shell_quoted((dir / "writer.lock").string()) +
                              " sh -c 'echo held; cat " + testing::shell_quoted(release.string()) + " >/dev/null'";
  FILE* holder = ::popen(command.c_str(), "r");
  ASSERT_NE(holder, nullptr);
  char line[16] = {};
  ASSERT_NE(std::fgets(line, sizeof line, holder), nullptr);
  auto busy = try_writer_lock(dir.path());
  // The result has two layers: the outer one is an error or success, the inner one says whether
  // the lock was obtained. A busy lock is a success with nothing inside.
  ASSERT_TRUE(busy);
  EXPECT_FALSE(*busy);
  // Opening the FIFO for writing and closing it ends the holder's read.
  ::close(::open(release.c_str(), O_WRONLY | O_CLOEXEC));
  // pclose waits for flock to exit, so the lock is free before the next attempt.
  EXPECT_EQ(::pclose(holder), 0);
  auto free = try_writer_lock(dir.path());
  ASSERT_TRUE(free);
  EXPECT_TRUE(*free);
  fs::create_directory(dir / "folder");
  fs::create_directory(dir / "folder" / "writer.lock");
  auto refused = try_writer_lock(dir / "folder");
  ASSERT_FALSE(refused);
  EXPECT_EQ(update_error_message(refused.error()), "invalid update metadata: invalid writer lock file");
}

// A lock owned by the whole process, as fcntl record locks are, would let both threads in and fail
// here.
TEST(WriterLock, ThreadsOfOneProcessExcludeEachOther) {
  TempDir dir;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> failures{0};
  auto worker = [&] {
    for (int i = 0; i < 200; ++i) {
      auto lock = take_writer_lock(dir.path());
      if (!lock) {
        ++failures;
        return;
      }
      // fetch_add returns the earlier value, so anything but 0 means the other thread is inside
      // too.
      if (inside.fetch_add(1) != 0) overlapped = true;
      std::this_thread::yield();
      // Runs before lock is destroyed at the end of the pass; counting down after the release
      // could report an overlap that never happened.
      inside.fetch_sub(1);
    }
  };
  std::thread a(worker);
  std::thread b(worker);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(overlapped.load());
}

// A program started while the lock is held does not inherit it: once the
// holder lets go, another taker gets it although the program still runs.
TEST(WriterLock, AChildStartedMeanwhileNeverHoldsIt) {
  TempDir dir;
  pid_t child = -1;
  {
    auto lock = take_writer_lock(dir.path());
    ASSERT_TRUE(lock);
    const char* argv[] = {"sleep", "30", nullptr};
    // With no file actions given, the child inherits every descriptor that is not close-on-exec,
    // and an inherited one could keep the lock alive.
    ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ),
              0);
  }
  // With -n flock fails at once instead of waiting, so 0 means the lock was free while sleep was
  // still running.
  EXPECT_EQ(testing::run_quiet({"flock", "-n", (dir / "writer.lock").string(), "true"}), 0);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
}

}  // namespace
}  // namespace brackmoor::updates
