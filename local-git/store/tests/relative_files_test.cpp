/*
 * Runs the descriptor-relative file calls of the store against a real scratch folder and checks
 * both their answers and what is left on disk. Results are turned into text first, so one table
 * column can hold "ok" or an exact error message. Folder listings then show a leftover temporary
 * file, lock or claim as an extra name. Several tests change state of the whole process, such as
 * the umask, the file-size limit or the current folder, so nothing else in the process should
 * touch files while they run.
 */
#include "local-git/store/relative_files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "common/os/tests/temp_dir.h"

namespace brackmoor::local_git {
namespace {

namespace fs = std::filesystem;
using common::os::testing::mode_of;
using common::os::testing::read_plain;
using common::os::testing::TempDir;
using common::os::testing::write_plain;

constexpr std::string_view kReparseText =
    "invalid local Git input: repository path contains a reparse point or non-directory";
constexpr std::string_view kNotRegularText = "invalid local Git input: repository object/ref path is not a regular file";

// Callers go on after a failure here: EXPECT only records it, since ASSERT cannot be used in a
// function that returns a value, and they get an empty descriptor.
UniqueFd open_root(const TempDir& dir) {
  auto opened = open_directory_path(dir.path().string());
  EXPECT_TRUE(opened) << opened.error().display();
  return opened ? std::move(*opened) : UniqueFd();
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// What an unexpected answer showed, or "ok".
template <typename T>
std::string shown(const std::expected<T, LocalGitError>& result) {
  // Looks at the outer result only: reading a missing file also shows as "ok", because its empty
  // optional is a success.
  return result ? std::string("ok") : result.error().display();
}

std::string io_text(int number) { return "local Git I/O error: " + common::os::describe_errno(number); }

// What `write` answers while no file may grow past 16 bytes (a write then fails with EFBIG).
template <typename Write>
auto under_small_file_limit(const Write& write) {
  struct rlimit previous {};
  EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  // SIGXFSZ ends the process by default; ignored, the write returns EFBIG instead.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = previous;
  // Lowering the soft limit alone keeps the hard limit, so an unprivileged process can raise it
  // again afterwards.
  small.rlim_cur = 16;
  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = write();
  ::setrlimit(RLIMIT_FSIZE, &previous);
  ::signal(SIGXFSZ, old_handler);
  return result;
}

// Each odd thing the file system can hold where a stored folder or file
// belongs, answered at once and without following anything.
TEST(RelativeFiles, OddEntriesInPlaceOfFoldersAndFiles) {
  TempDir dir;
  fs::create_directory(dir / "real");
  write_plain(dir / "real" / "inside", "x");
  write_plain(dir / "plain", "p");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "real", dir / "link");
  fs::create_symlink(dir / "absent", dir / "dangling");
  fs::create_symlink(dir / "plain", dir / "file_link");
  const UniqueFd root = open_root(dir);

  struct Case {
    const char* name;
    std::string as_folder;
    std::string as_file;
  };
  // The three links give the same answers whatever they point to, so the link itself is refused.
  // The fifo row also guards against blocking: a plain open for reading would wait for a writer
  // and hang the test.
  const Case cases[] = {
      {"link", std::string(kReparseText), std::string(kNotRegularText)},
      {"dangling", std::string(kReparseText), std::string(kNotRegularText)},
      {"file_link", std::string(kReparseText), std::string(kNotRegularText)},
      {"fifo", io_text(ENOTDIR), std::string(kNotRegularText)},
      {"plain", io_text(ENOTDIR), "ok"},
      {"real", "ok", io_text(EISDIR)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(open_directory_at(root.get(), c.name, false)), c.as_folder);
    EXPECT_EQ(shown(open_directory_at(root.get(), c.name, true)), c.as_folder);
    EXPECT_EQ(shown(read_file_at(root.get(), c.name, 100)), c.as_file);
    EXPECT_EQ(shown(open_file_at(root.get(), c.name, true)), c.as_file);
    // The plain file is left out because these calls would succeed on it, and the check for its
    // content "p" below would fail.
    if (c.as_file != "ok") {
      EXPECT_EQ(shown(replace_file_at(root.get(), c.name, "new")), c.as_file);
      EXPECT_EQ(shown(publish_file_at(root.get(), c.name, "new")), c.as_file);
      EXPECT_EQ(shown(remove_file_at(root.get(), c.name)), c.as_file);
    }
  }
  // Nothing was written, followed or left behind.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"dangling", "fifo", "file_link", "link", "plain", "real"}));
  EXPECT_EQ(names_in(dir / "real"), std::vector<std::string>{"inside"});
  EXPECT_EQ(read_plain(dir / "plain"), "p");
  EXPECT_FALSE(fs::exists(dir / "absent"));

  // Missing names.
  EXPECT_EQ(shown(open_directory_at(root.get(), "missing", false)), io_text(ENOENT));
  auto none = read_file_at(root.get(), "missing", 10);
  ASSERT_TRUE(none);
  // A missing file reads as success with an empty optional, whereas a missing folder is ENOENT
  // above.
  EXPECT_FALSE(*none);
  EXPECT_TRUE(remove_file_at(root.get(), "missing"));
  EXPECT_TRUE(remove_file_at(root.get(), "plain"));
  EXPECT_FALSE(fs::exists(dir / "plain"));
}

TEST(RelativeFiles, PathsAreWalkedFromTheRootRefusingLinksAndFiles) {
  TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_symlink(dir / "real", dir / "link");
  write_plain(dir / "file", "f");
  struct Case {
    std::string path;
    std::string display;
  };
  // Parent steps are refused even where they stay inside the scratch folder: a/../b would be just
  // b. In the last row the "." parts and the final slash are dropped, and both missing folders are
  // created.
  const Case cases[] = {
      {"", "invalid local Git input: repository path cannot be empty"},
      {(dir / "a" / ".." / "b").string(), "invalid local Git input: repository path cannot contain parent traversal"},
      {(dir / "..").string(), "invalid local Git input: repository path cannot contain parent traversal"},
      {(dir / "link" / "below").string(), std::string(kReparseText)},
      {(dir / "file" / "below").string(), io_text(ENOTDIR)},
      {(dir / "./made/./deeper/").string(), "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(shown(open_directory_path(c.path)), c.display);
  }
  EXPECT_TRUE(fs::is_directory(dir / "made" / "deeper"));
  EXPECT_FALSE(fs::exists(dir / "real" / "below"));
  EXPECT_FALSE(fs::exists(dir / "b"));

  // A relative path is joined onto the current folder.
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  // The result is kept and the old folder restored before any check, since the current folder
  // belongs to the whole process.
  auto relative = open_directory_path("rel/inner");
  fs::current_path(previous);
  EXPECT_EQ(shown(relative), "ok");
  EXPECT_TRUE(fs::is_directory(dir / "rel" / "inner"));
  EXPECT_EQ(*validate_repository_path("/x/./y"), "/x/./y");
}

TEST(RelativeFiles, NamesFollowTheComponentRule) {
  // The length 3 keeps the NUL inside the string; built from the literal alone it would end after
  // "a". The 256 bytes are one more than the longest accepted name below.
  for (const std::string& bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                std::string("a\\b"), std::string("a\0b", 3), std::string(256, 'n')}) {
    SCOPED_TRACE(bad);
    auto checked = check_repository_component(bad);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().display(), "invalid local Git input: unsafe repository path component");
  }
  TempDir dir;
  const UniqueFd root = open_root(dir);
  // ":" names a stream only on Windows; here it is an ordinary byte, as are
  // names that start with a space or end with a dot. Case matters.
  for (const std::string& good : {std::string("..."), std::string(" lead"), std::string("trail."), std::string("a:b"),
                                 std::string(255, 'n'), std::string("Case"), std::string("case")}) {
    SCOPED_TRACE(good);
    ASSERT_TRUE(check_repository_component(good));
    EXPECT_EQ(shown(replace_file_at(root.get(), good, good)), "ok");
  }
  EXPECT_EQ(read_plain(dir / "Case"), "Case");
  EXPECT_EQ(read_plain(dir / "case"), "case");
  EXPECT_EQ(shown(read_file_at(root.get(), "a/b", 10)), "invalid local Git input: unsafe repository path component");
}

// The limit is inclusive: 64 bytes pass with a limit of 64, while 65 are refused rather than cut
// short.
TEST(RelativeFiles, ReadLimitHoldsAtItsEdge) {
  TempDir dir;
  const UniqueFd root = open_root(dir);
  write_plain(dir / "at", std::string(64, 'a'));
  write_plain(dir / "over", std::string(65, 'o'));
  auto at = read_file_at(root.get(), "at", 64);
  ASSERT_TRUE(at && *at);
  EXPECT_EQ(**at, std::string(64, 'a'));
  EXPECT_EQ(shown(read_file_at(root.get(), "over", 64)),
            "local Git limit exceeded: repository file over exceeds the read limit");
}

TEST(RelativeFiles, ReplacingAndPublishingWriteWholeFilesWithExactModes) {
  // A umask clears bits from the mode given at creation: under 077, 0755 would end as 0700. Under
  // 0 nothing is cleared, so a mode that is too open would show. The same modes must come out of
  // both runs.
  for (mode_t mask : {mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    TempDir dir;
    const mode_t previous = ::umask(mask);
    auto opened = open_directory_path((dir / "store" / "sub").string());
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_TRUE(replace_file_at(opened->get(), "ref", "one"));
    EXPECT_TRUE(replace_file_at(opened->get(), "ref", "two"));
    EXPECT_TRUE(replace_file_at(opened->get(), "script", "#!/bin/sh\n", 0755));
    auto first = publish_file_at(opened->get(), "object", "first");
    // Publishing does not overwrite: the second call succeeds with NameTaken and the first content
    // stays, unlike the two replacements of "ref".
    auto second = publish_file_at(opened->get(), "object", "second");
    auto created = open_file_at(opened->get(), "made", true);
    ::umask(previous);
    EXPECT_EQ(read_plain(dir / "store" / "sub" / "ref"), "two");
    EXPECT_EQ(mode_of(dir / "store" / "sub" / "ref"), 0600U);
    EXPECT_EQ(mode_of(dir / "store" / "sub" / "script"), 0755U);
    EXPECT_EQ(mode_of(dir / "store"), 0700U);
    EXPECT_EQ(mode_of(dir / "store" / "sub"), 0700U);
    ASSERT_TRUE(first && second && created);
    EXPECT_EQ(*first, PublishOutcome::Written);
    EXPECT_EQ(*second, PublishOutcome::NameTaken);
    EXPECT_EQ(read_plain(dir / "store" / "sub" / "object"), "first");
    EXPECT_EQ(mode_of(dir / "store" / "sub" / "made"), 0600U);
    EXPECT_EQ(names_in(dir / "store" / "sub"), (std::vector<std::string>{"made", "object", "ref", "script"}));
  }
}

TEST(RelativeFiles, TakenTemporaryNamesAreSkippedThirtyTwoTimesAtMost) {
  TempDir dir;
  const UniqueFd root = open_root(dir);
  // The counter is shared by the process: learn where it stands, then take
  // the next 32 names.
  const std::string peeked = next_temporary_name();
  // The stem keeps the last dash: ".brackmoor-tmp-123-7" gives the stem ".brackmoor-tmp-123-" and
  // next = 8, because the peek itself used up number 7.
  const std::string stem = peeked.substr(0, peeked.rfind('-') + 1);
  EXPECT_EQ(stem, ".brackmoor-tmp-" + std::to_string(::getpid()) + "-");
  const std::uint64_t next = std::stoull(peeked.substr(stem.size())) + 1;
  for (std::uint64_t n = next; n < next + 32; ++n) write_plain(dir / (stem + std::to_string(n)), "taken");
  auto taken = replace_file_at(root.get(), "target", "data");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().is_already_exists_io());
  EXPECT_EQ(taken.error().display(), io_text(EEXIST));
  EXPECT_FALSE(fs::exists(dir / "target"));
  EXPECT_EQ(names_in(dir.path()).size(), 32U);

  // Some taken names only: the write moves past them.
  for (std::uint64_t n = next + 32; n < next + 40; ++n) write_plain(dir / (stem + std::to_string(n)), "taken");
  EXPECT_EQ(shown(replace_file_at(root.get(), "target", "data")), "ok");
  EXPECT_EQ(read_plain(dir / "target"), "data");
  EXPECT_EQ(names_in(dir.path()).size(), 41U);
}

TEST(RelativeFiles, AFailedWriteNamesItsStepAndLeavesNoTemporaryFile) {
  TempDir dir;
  const UniqueFd root = open_root(dir);
  ASSERT_TRUE(replace_file_at(root.get(), "ref", "old"));
  // A file-size limit makes the write itself fail (EFBIG).
  auto written = under_small_file_limit([&] { return replace_file_at(root.get(), "ref", std::string(1000, 'n')); });
  EXPECT_EQ(shown(written), "local Git I/O error: write history object: " + common::os::describe_errno(EFBIG));
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().is_io(EFBIG));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"ref"});
  EXPECT_EQ(read_plain(dir / "ref"), "old");
}

// What a writer of the store may have left when it was killed, and git's
// own lock: a lock that carries the store's claim is cleared by the next
// writer, whichever step the dead one reached; git's lock is never touched.
TEST(RelativeFiles, ALockTheStoreLeftIsClearedAndGitsIsLeftAlone) {
  // Stages at which a writer may have died, in order: claim made, claim linked as the lock, lock
  // renamed onto the target. The last two values put git's own lock in place.
  enum class Left { Nothing, ClaimAlone, ClaimAndLock, ClaimOnTarget, GitsLock, ClaimBesideGitsLock };
  struct Case {
    const char* what;
    Left left;
    bool taken;  // the lock is the writer's after all
  };
  const Case cases[] = {
      {"nothing left", Left::Nothing, true},
      {"killed before the lock was linked", Left::ClaimAlone, true},
      {"killed holding the lock", Left::ClaimAndLock, true},
      {"killed after the rename", Left::ClaimOnTarget, true},
      {"git holds the lock", Left::GitsLock, false},
      {"a dead claim and git holding the lock", Left::ClaimBesideGitsLock, false},
  };
  for (const bool removing : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (removing ? ", removing" : ", writing"));
      TempDir dir;
      fs::create_directory(dir / "refs");
      write_plain(dir / "refs" / "main", "old\n");
      const fs::path claim_path = dir / ".claim-main";
      const fs::path lock_path = dir / "refs" / "main.lock";
      // "ne" is a cut-off "new\n", as from a writer killed halfway; it must not reach the target.
      if (c.left != Left::Nothing && c.left != Left::GitsLock) write_plain(claim_path, "ne");
      // A hard link gives both names one inode. That shared inode tells the store's lock from
      // git's; a claim merely lying next to a lock proves nothing, as the last case shows.
      if (c.left == Left::ClaimAndLock) fs::create_hard_link(claim_path, lock_path);
      // Renaming the lock onto the target leaves the target and the claim as two names of one
      // file. Only the claim's name has to go.
      if (c.left == Left::ClaimOnTarget) {
        fs::remove(dir / "refs" / "main");
        fs::create_hard_link(claim_path, dir / "refs" / "main");
      }
      if (c.left == Left::GitsLock || c.left == Left::ClaimBesideGitsLock) write_plain(lock_path, "git's\n");
      const std::string before = read_plain(dir / "refs" / "main");
      const UniqueFd root = open_root(dir);
      auto refs = open_directory_at(root.get(), "refs", false);
      ASSERT_TRUE(refs);
      const LockClaim claim{.dir_fd = root.get(), .name = ".claim-main"};

      // While the lock is held it is the claim under a second name, so git's
      // exclusive create of the lock fails as it does against git itself.
      bool checked = false;
      const LockedWriteCheck check = [&]() -> std::expected<void, LocalGitError> {
        struct stat lock {};
        struct stat mark {};
        // errno is read last, right after the open that set it; the chain stops earlier if the
        // lock or the claim is missing or they are different files.
        checked = ::stat(lock_path.c_str(), &lock) == 0 && ::stat(claim_path.c_str(), &mark) == 0 &&
                  lock.st_ino == mark.st_ino &&
                  ::open(lock_path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644) < 0 && errno == EEXIST;
        // When writing, the new content is already complete in the lock before the check runs, and
        // the rename comes after. When removing, the lock stays empty.
        EXPECT_EQ(read_plain(lock_path), removing ? "" : "new\n");
        return {};
      };
      std::expected<void, LocalGitError> done;
      if (removing) {
        done = remove_through_lock_file(refs->get(), "main", claim, check);
      } else if (auto written = write_through_lock_file(refs->get(), "main", "new\n", claim, check); !written) {
        EXPECT_TRUE(written.error().at_lock);
        EXPECT_FALSE(written.error().in_place);
        done = std::unexpected(written.error().error);
      }
      // Holds for the refused cases too: a dead claim is cleared even when git keeps the lock.
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"refs"}) << "no claim is left";
      if (c.taken) {
        ASSERT_TRUE(done) << done.error().display();
        EXPECT_TRUE(checked);
        if (removing) {
          EXPECT_EQ(names_in(dir / "refs"), std::vector<std::string>{});
        } else {
          EXPECT_EQ(names_in(dir / "refs"), std::vector<std::string>{"main"});
          EXPECT_EQ(read_plain(dir / "refs" / "main"), "new\n");
          EXPECT_EQ(mode_of(dir / "refs" / "main"), 0600U);
          // A count of 2 would mean that a lock or claim name still points at the stored file.
          EXPECT_EQ(fs::hard_link_count(dir / "refs" / "main"), 1U);
        }
        continue;
      }
      ASSERT_FALSE(done);
      EXPECT_FALSE(checked);
      EXPECT_EQ(done.error().display(), io_text(EEXIST));
      EXPECT_EQ(names_in(dir / "refs"), (std::vector<std::string>{"main", "main.lock"}));
      EXPECT_EQ(read_plain(lock_path), "git's\n");
      EXPECT_EQ(read_plain(dir / "refs" / "main"), before);
    }
  }
}

// A refusal of the check, and a write that fails, give the lock back and
// leave the target and no claim.
TEST(RelativeFiles, AWriteThroughALockThatStopsLeavesNoLockAndNoClaim) {
  TempDir dir;
  write_plain(dir / "target", "old");
  const UniqueFd root = open_root(dir);
  fs::create_directory(dir / "marks");
  auto marks = open_directory_at(root.get(), "marks", false);
  ASSERT_TRUE(marks);
  const LockClaim claim{.dir_fd = marks->get(), .name = "claim"};
  const LockedWriteCheck refuse = [] { return std::expected<void, LocalGitError>(std::unexpected(LocalGitError::unsupported("moved"))); };
  auto refused = write_through_lock_file(root.get(), "target", "new", claim, refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error.display(), "unsupported local Git data: moved");
  // False because the lock was taken; in the test above, where git held it, at_lock is true.
  EXPECT_FALSE(refused.error().at_lock);
  EXPECT_EQ(shown(remove_through_lock_file(root.get(), "target", claim, refuse)), "unsupported local Git data: moved");

  // No check is passed here, so the write itself is what stops: 1000 bytes against a limit of 16.
  auto too_big = under_small_file_limit(
      [&] { return write_through_lock_file(root.get(), "target", std::string(1000, 'n'), claim); });
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().error.display(),
            "local Git I/O error: write history object: " + common::os::describe_errno(EFBIG));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"marks", "target"}));
  EXPECT_EQ(names_in(dir / "marks"), std::vector<std::string>{});
  EXPECT_EQ(read_plain(dir / "target"), "old");
}

// A folder this user may not write into: the temporary file cannot be made
// and nothing is left. As root the write runs in a child that gave up root.
TEST(RelativeFiles, AReadOnlyFolderRefusesWithPermissionDenied) {
  TempDir dir;
  fs::create_directory(dir / "ro");
  const UniqueFd root = open_root(dir);
  auto folder = open_directory_at(root.get(), "ro", false);
  ASSERT_TRUE(folder);
  // The folder was opened while still writable. Permission to create an entry is checked at
  // creation, so the open descriptor does not help.
  ASSERT_EQ(::chmod((dir / "ro").c_str(), 0555), 0);
  const std::string expected = io_text(EACCES);
  // Root bypasses the mode bits, so the write would succeed and show nothing.
  if (::geteuid() != 0) {
    EXPECT_EQ(shown(replace_file_at(folder->get(), "object", "bytes")), expected);
  } else {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it does not return into the test and delete the scratch
    // folder, or flush output buffers copied from the parent.
    if (child == 0) {
      // The group goes first: once the user is no longer root, changing it would be refused. Exit
      // code 2 marks a failure of this step, 1 a wrong answer.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      ::_exit(shown(replace_file_at(folder->get(), "object", "bytes")) == expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_TRUE(names_in(dir / "ro").empty());
}

}  // namespace
}  // namespace brackmoor::local_git
