// Linked worktrees as git sees them: the checkout, its ".git" and
// administrative files, its index, and the refusals that change nothing.
#include "local-git/worktrees/worktrees.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "local-git/repository/branch_refs.h"
#include "local-git/repository/tests/support/history_fixture.h"

namespace brackmoor::local_git {
namespace {

namespace fs = std::filesystem;
using common::os::testing::mode_of;
using common::os::testing::read_plain;
using common::os::testing::write_plain;
using testing::chomp;
using testing::HistoryRepo;

// Keeps git status from taking the index lock to write refreshed file times back, so the check
// itself does not change the index under test.
const std::vector<std::string> kQuietStatus = {"GIT_OPTIONAL_LOCKS=0"};

std::string in_checkout(const fs::path& checkout, std::vector<std::string> args,
                        const std::vector<std::string>& env = {}) {
  // The -C option has to stand before the subcommand, hence the insertion at the front.
  args.insert(args.begin(), {"-C", checkout.string()});
  return testing::git_output(args, std::nullopt, env);
}

// A repository with one managed branch and one commit on it. `repo` is declared first because
// `branch` and `folder` are initialised from it, and it is destroyed after them.
struct Checkout {
  HistoryRepo repo;
  LocalRepository branch;
  std::string head;
  // Only a path at this point; the folder is not created here because create_worktree refuses a
  // destination that exists.
  fs::path folder;

  explicit Checkout(const TreeFiles& files)
      : branch(repo.main().on_branch("wh-test")), folder(repo.scratch() / "checkouts" / "one") {
    auto opened = open_managed_branch(repo.main(), "wh-test", std::nullopt);
    // ASSERT macros return from the function and cannot be used in a constructor, so the failure
    // is recorded and construction goes on.
    if (!opened) ADD_FAILURE() << opened.error().display();
    head = repo.commit(branch, files, "base");
  }
};

TEST(Worktrees, ACheckoutIsOneGitAcceptsAsItsOwn) {
  // A mask of 077 would cut 0755 to 0700 and 0644 to 0600, so the modes checked below show that
  // the checkout does not depend on the mask. The mask belongs to the whole process and is put
  // back before the first assertion can leave the test.
  const mode_t old_mask = ::umask(077);
  Checkout c({{"a-b", {"dash", false}},
              {"a/b", {"slash", false}},
              {"bin/run", {"#!/bin/sh\necho hi\n", true}},
              {"empty", {"", false}},
              {"deep/er/still/file.txt", {"text\n", false}}});
  auto made = create_worktree(c.branch, c.folder.string(), c.repo.path().string());
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error().display();

  const fs::path admin = c.repo.path() / "worktrees" / "wh-test";
  // The link runs both ways: ".git" in the checkout names the administrative folder, and "gitdir"
  // there names that ".git" file. "commondir" is relative to the administrative folder, so two
  // steps up from worktrees/wh-test is the repository itself.
  EXPECT_EQ(read_plain(c.folder / ".git"), "gitdir: " + admin.string() + "\n");
  EXPECT_EQ(read_plain(admin / "HEAD"), "ref: refs/heads/wh-test\n");
  EXPECT_EQ(read_plain(admin / "commondir"), "../..\n");
  EXPECT_EQ(read_plain(admin / "gitdir"), (c.folder / ".git").string() + "\n");
  EXPECT_EQ(read_plain(c.folder / "a/b"), "slash");
  EXPECT_EQ(mode_of(c.folder / "bin/run"), 0755U);
  EXPECT_EQ(mode_of(c.folder / "a-b"), 0644U);
  // The administrative side stays private to the owner, unlike the files of the checkout.
  EXPECT_EQ(mode_of(admin / "index"), 0600U);
  EXPECT_EQ(mode_of(admin), 0700U);

  EXPECT_EQ(in_checkout(c.folder, {"rev-parse", "--abbrev-ref", "HEAD"}), "wh-test\n");
  EXPECT_EQ(chomp(in_checkout(c.folder, {"rev-parse", "HEAD"})), c.head);
  // The index carries zero file times, so git cannot rely on them and compares contents; an empty
  // status means that files, index and HEAD agree.
  EXPECT_EQ(in_checkout(c.folder, {"status", "--porcelain"}, kQuietStatus), "");
  EXPECT_EQ(testing::run_git({"-C", c.folder.string(), "fsck", "--no-dangling"}).exit_code, 0);
  const std::string debug = in_checkout(c.folder, {"ls-files", "-s", "--debug"});
  // Size 18 picks out bin/run: 10 bytes for its first line and 8 for "echo hi" with its newline.
  // It is also the one executable in the set, so the "100755 " looked for next belongs to it.
  EXPECT_NE(debug.find("  ctime: 0:0\n  mtime: 0:0\n  dev: 0\tino: 0\n  uid: 0\tgid: 0\n  size: 18\tflags: 0\n"),
            std::string::npos)
      << debug;
  EXPECT_NE(debug.find("100755 "), std::string::npos);
  const std::string list = in_checkout(c.folder, {"worktree", "list", "--porcelain"});
  EXPECT_NE(list.find("worktree " + c.folder.string() + "\nHEAD " + c.head + "\nbranch refs/heads/wh-test\n"),
            std::string::npos)
      << list;

  // After the branch moves, the refreshed index names the new blobs and
  // the checkout, brought up to date by hand, is clean again.
  const std::string next = c.repo.commit(c.branch, {{"a-b", {"changed", false}}, {"bin/run", {"#!/bin/sh\n", true}}}, "next");
  // The refresh writes the index and leaves the checkout's files alone, which is why they are
  // changed by hand below.
  ASSERT_TRUE(refresh_worktree_index(c.branch));
  const std::string blob = chomp(c.repo.git({"hash-object", "--stdin"}, std::string("changed")));
  EXPECT_NE(in_checkout(c.folder, {"ls-files", "-s"}).find("100644 " + blob + " 0\ta-b\n"), std::string::npos);
  write_plain(c.folder / "a-b", "changed");
  write_plain(c.folder / "bin/run", "#!/bin/sh\n");
  // These paths are not in the new commit, and left in place they would be listed as untracked.
  // The emptied folders may stay, because git does not report empty folders.
  for (const char* gone : {"a/b", "empty", "deep/er/still/file.txt"}) fs::remove(c.folder / gone);
  EXPECT_EQ(in_checkout(c.folder, {"status", "--porcelain"}, kQuietStatus), "");
  EXPECT_EQ(chomp(in_checkout(c.folder, {"rev-parse", "HEAD"})), next);
}

TEST(Worktrees, AnEmptyCommitChecksOutToTheLinkAlone) {
  Checkout c({});
  ASSERT_TRUE(create_worktree(c.branch, c.folder.string(), c.repo.path().string()));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(c.folder)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{".git"});
  // 12 bytes of header and 20 of checksum, with no entries between them.
  EXPECT_EQ(fs::file_size(c.repo.path() / "worktrees/wh-test/index"), 32U);
  EXPECT_EQ(in_checkout(c.folder, {"status", "--porcelain"}, kQuietStatus), "");
}

// Refusals before the lock change nothing and do not wait for a holder;
// the others fail before anything is written into the checkout.
TEST(Worktrees, RefusalsLeaveEverythingAsItWas) {
  Checkout c({{"f", {"1", false}}});
  // Held from outside until release(), so each call up to there has to return without getting the
  // writer lock.
  testing::OutsideFlock holder(c.repo.path() / "writer.lock");
  auto on_main = create_worktree(c.repo.main(), c.folder.string(), c.repo.path().string());
  ASSERT_FALSE(on_main);
  EXPECT_EQ(on_main.error().display(), "unsupported local Git data: checkout requires a managed branch");
  fs::create_directories(c.folder);
  auto exists = create_worktree(c.branch, c.folder.string(), c.repo.path().string());
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().text, "worktree destination already exists");
  // The link leads to a folder that exists, and is refused just like a real folder at the
  // destination.
  fs::create_symlink(c.repo.path(), c.repo.scratch() / "to-repo");
  auto link = create_worktree(c.branch, (c.repo.scratch() / "to-repo").string(), c.repo.path().string());
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().text, "worktree destination already exists");
  // For the main branch a refresh is a success with nothing to do, whereas creating a worktree for
  // it is an error.
  EXPECT_TRUE(refresh_worktree_index(c.repo.main()));
  holder.release();
  EXPECT_TRUE(fs::is_empty(c.folder));
  EXPECT_FALSE(fs::exists(c.repo.path() / "worktrees"));

  // A dangling link passes the look-up and is refused when opened.
  fs::create_symlink(c.repo.scratch() / "nowhere", c.repo.scratch() / "dangling");
  auto dangling = create_worktree(c.branch, (c.repo.scratch() / "dangling").string(), c.repo.path().string());
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().text, "repository path contains a reparse point or non-directory");
  // Opening the destination must not create the link's target either.
  EXPECT_FALSE(fs::exists(c.repo.scratch() / "nowhere"));

  // Opened but without a commit: creating a worktree and refreshing one both refuse it, each with
  // its own text, and the destination folder is not made.
  auto unborn_branch = open_managed_branch(c.repo.main(), "wh-unborn", std::nullopt);
  ASSERT_TRUE(unborn_branch);
  auto unborn = create_worktree(*unborn_branch, (c.repo.scratch() / "u").string(), c.repo.path().string());
  ASSERT_FALSE(unborn);
  EXPECT_EQ(unborn.error().text, "worktree needs an initial commit");
  EXPECT_FALSE(fs::exists(c.repo.scratch() / "u"));
  auto unborn_index = refresh_worktree_index(*unborn_branch);
  ASSERT_FALSE(unborn_index);
  EXPECT_EQ(unborn_index.error().text, "worktree needs a commit");
  // A branch with commits but no worktree has no administrative folder.
  auto missing = refresh_worktree_index(c.branch);
  // This branch has a commit, so the call gets past that check and fails on the file system
  // instead, with a not-found I/O error that callers can tell from a refusal.
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found_io()) << missing.error().display();
}

TEST(Worktrees, AnIndexGitHoldsIsLeftAlone) {
  Checkout c({{"f", {"1", false}}});
  ASSERT_TRUE(create_worktree(c.branch, c.folder.string(), c.repo.path().string()));
  const fs::path admin = c.repo.path() / "worktrees" / "wh-test";
  const std::string before = read_plain(admin / "index");
  // Moves the branch so that the index is out of date; otherwise an unchanged index would not show
  // that the refresh held back.
  c.repo.commit(c.branch, {{"f", {"2", false}}}, "moved");
  // Git takes this same name as its own lock on the index. No claim file accompanies it here, so
  // the refresh reports error 17 and leaves both files as they are until the lock is removed.
  write_plain(admin / "index.lock", "git is writing");
  auto refreshed = refresh_worktree_index(c.branch);
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().display(), "local Git I/O error: lock worktree index: File exists (os error 17)");
  EXPECT_EQ(read_plain(admin / "index"), before);
  EXPECT_EQ(read_plain(admin / "index.lock"), "git is writing");
  fs::remove(admin / "index.lock");
  EXPECT_TRUE(refresh_worktree_index(c.branch));
  EXPECT_NE(read_plain(admin / "index"), before);

  // The lock a killed refresh left carries the store's claim: the next
  // refresh clears it and writes the index.
  const fs::path claim = c.repo.path() / ".brackmoor-claim-index-wh-test";
  write_plain(claim, "DIRC");
  // A hard link makes the lock a second name of the claim file, not a copy with equal bytes. Its
  // four bytes are only the start of an index, so the clean-up has to write a fresh one instead of
  // moving this into place.
  fs::create_hard_link(claim, admin / "index.lock");
  c.repo.commit(c.branch, {{"f", {"3", false}}}, "moved again");
  ASSERT_TRUE(refresh_worktree_index(c.branch));
  EXPECT_FALSE(fs::exists(admin / "index.lock"));
  EXPECT_FALSE(fs::exists(claim));
  // The index holds the new head, the checkout's file is still the first.
  EXPECT_EQ(in_checkout(c.folder, {"status", "--porcelain"}, kQuietStatus), " M f\n");
}

// A packed store is refused before anything is checked out.
TEST(Worktrees, APackedStoreIsRefused) {
  Checkout c({{"f", {"1", false}}});
  // Moves the branch refs from their single files into packed-refs, which is enough for the store
  // to refuse the repository.
  c.repo.git({"pack-refs", "--all"});
  auto made = create_worktree(c.branch, c.folder.string(), c.repo.path().string());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text, "packed refs or pack files are not supported");
  EXPECT_FALSE(fs::exists(c.folder));
}

}  // namespace
}  // namespace brackmoor::local_git
