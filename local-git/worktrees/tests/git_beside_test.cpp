// git committing in a checkout while the store commits on the same branch:
// neither side loses a commit it reported, and readers never fail.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "local-git/repository/tests/support/history_fixture.h"
#include "local-git/worktrees/worktrees.h"

namespace brackmoor::local_git {
namespace {

namespace fs = std::filesystem;
using common::os::testing::write_plain;
using testing::chomp;

// One identity and one time for author and committer: a plain git commit
// the store can build upon.
const std::vector<std::string> kGitIdentity = {
    "GIT_AUTHOR_NAME=Someone",  "GIT_AUTHOR_EMAIL=someone@example.invalid",    "GIT_AUTHOR_DATE=1700000000 +0000",
    "GIT_COMMITTER_NAME=Someone", "GIT_COMMITTER_EMAIL=someone@example.invalid", "GIT_COMMITTER_DATE=1700000000 +0000"};

TEST(GitBesideTheStore, CommitsFromBothSidesAllEndOnTheBranch) {
  testing::HistoryRepo repo;
  ASSERT_TRUE(open_managed_branch(repo.main(), "wh-shared", std::nullopt));
  const LocalRepository branch = repo.main().on_branch("wh-shared");
  repo.commit(branch, {{"start", {"0", false}}}, "start");
  const fs::path checkout = repo.scratch() / "checkout";
  ASSERT_TRUE(create_worktree(branch, checkout.string(), repo.path().string()));

  constexpr int kRounds = 12;
  std::mutex reported_mutex;
  std::set<std::string> reported;
  std::vector<std::string> unexpected_refusals;
  std::atomic<bool> git_done{false};
  std::atomic<bool> writers_done{false};
  std::atomic<int> reader_failures{0};

  // The store commits for as long as git does, so that the two overlap.
  std::thread engine([&] {
    for (int i = 0; i < kRounds || !git_done; ++i) {
      ChangeSetEntry entry{ChangeSetEntry::Upsert{"engine-" + std::to_string(i), "e", false}};
      SnapshotInput changes{SnapshotInput::ChangeSet{{entry}}};
      auto made = create_commit(branch, changes, testing::test_commit_info("engine " + std::to_string(i)));
      std::lock_guard guard(reported_mutex);
      if (made && made->commit) {
        reported.insert(object_id_hex(made->commit->id));
      } else if (!made) {
        const std::string& text = made.error().text;
        if (!text.starts_with("lock branch ref: ") && text != "branch wh-shared was changed by another writer") {
          unexpected_refusals.push_back(made.error().display());
        }
      }
    }
  });
  std::thread git([&] {
    for (int i = 0; i < kRounds; ++i) {
      write_plain(checkout / ("git-" + std::to_string(i)), "g");
      testing::run_git({"-C", checkout.string(), "add", "."});
      const auto run = testing::run_git({"-C", checkout.string(), "commit", "-q", "-m", "git " + std::to_string(i)},
                                        std::nullopt, kGitIdentity);
      if (run.exit_code != 0) continue;  // git lost the ref race and said so
      // HEAD may already have moved on by an engine commit; the log finds ours.
      const auto own = testing::run_git({"-C", checkout.string(), "log", "--format=%H", "--author=Someone",
                                         "--grep=^git " + std::to_string(i) + "$", "HEAD"});
      std::lock_guard guard(reported_mutex);
      if (!own.out.empty()) reported.insert(chomp(own.out.substr(0, 41)));
    }
  });
  std::thread reader([&] {
    while (!writers_done) {
      const auto read = testing::run_git({"--git-dir=" + repo.path().string(), "cat-file", "--batch"},
                                         std::string("refs/heads/wh-shared\n"));
      if (read.exit_code != 0 || read.out.find(" commit ") == std::string::npos) ++reader_failures;
    }
  });
  git.join();
  git_done = true;
  engine.join();
  writers_done = true;
  reader.join();

  EXPECT_TRUE(unexpected_refusals.empty()) << unexpected_refusals.front();
  EXPECT_EQ(reader_failures.load(), 0);
  const std::string chain = repo.git({"rev-list", "--first-parent", "wh-shared"});
  for (const std::string& id : reported) EXPECT_NE(chain.find(id), std::string::npos) << id << " was lost";
  EXPECT_FALSE(reported.empty());
  const auto fsck = repo.run({"fsck", "--full", "--strict", "--no-dangling"});
  EXPECT_EQ(fsck.exit_code, 0) << fsck.out << fsck.err;
}

}  // namespace
}  // namespace brackmoor::local_git
