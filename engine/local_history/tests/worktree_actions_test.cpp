// The managed worktree actions over a real core, with git working in a
// checkout beside the engine: commits git makes are built upon, an amended
// one stops the next checkpoint, and refusals leave everything as it was.
#include "engine/local_history/worktree_actions.h"
#include "engine/local_history/local_history_unit.h"

#include "app-core/core/tests/support/core_test.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/json/json.h"
#include "common/os/tests/temp_dir.h"
#include "engine/local_history/tests/support/history_service_fixture.h"
#include "engine/local_history/worktree_records.h"
#include "local-git/repository/tests/support/history_fixture.h"
#include "local-git/store/tests/support/git_oracle.h"

#include <boost/json/parse.hpp>

#include <filesystem>
#include <string>

namespace brackmoor::engine::local_history_unit {
namespace {

namespace fs = std::filesystem;
using common::async::testing::finish;
using common::async::testing::is_ready;
using common::async::testing::start_here;
using local_git::testing::chomp;
using local_git::testing::OutsideFlock;
using local_git::testing::run_git;
using testing::error_of;

// Git needs an author and a committer to commit. Passing them in the environment keeps the tests
// independent of the machine's git configuration.
const std::vector<std::string> kGitIdentity = {"GIT_AUTHOR_NAME=Dev", "GIT_AUTHOR_EMAIL=dev@example.invalid",
                                               "GIT_COMMITTER_NAME=Dev", "GIT_COMMITTER_EMAIL=dev@example.invalid"};

class WorktreeActionsTest : public testing::HistoryServiceTest {
 protected:
  // The created worktree's record.
  Task<bj::object> create(std::string_view args = R"({"action": "worktree-create", "name": "Try"})") {
    // A failed creation is reported here and yields an empty object, so a test that goes on to
    // read "path" from it stops at that lookup.
    auto made = co_await act(1, args);
    EXPECT_TRUE(made) << error_of(made);
    co_return made ? made->at("worktree").as_object() : bj::object();
  }
  std::string git_in(const std::string& checkout, std::vector<std::string> args,
                     const std::vector<std::string>& env = kGitIdentity) {
    // Runs git from within the checkout, as a developer would, while git() addresses the project's
    // store directly. Commits made through one are visible through the other.
    args.insert(args.begin(), {"-C", checkout});
    auto run = run_git(args, std::nullopt, env);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return run.out;
  }
  std::size_t records() {
    const fs::path folder = data / "local-history" / kWorktreeRecordsFolder;
    // Iterating a missing folder would throw, and before the first worktree there may be none.
    // Every entry counts, whether or not it is a valid record.
    if (!fs::exists(folder)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }
};

std::string text(const bj::value& value) { return std::string(value.as_string()); }

TEST_F(WorktreeActionsTest, GitCommitsInTheCheckoutAreBuiltUponAndAnAmendedOneStopsTheNextCheckpoint) {
  run([this]() -> Task<void> {
    bj::object record = co_await create();
    const std::string checkout = text(record.at("path"));
    const std::string branch = text(record.at("branch"));
    EXPECT_EQ(git(1, {"log", "--format=%s", branch}), "Worktree baseline: Try\n");
    // The project keeps its id but has the checkout as its root, which is how a chat inside the
    // worktree presents itself.
    const core::ProjectRef inside{.id = "p1", .name = "One", .root = checkout};

    common::os::testing::write_plain(fs::path(checkout) / "a.txt", "by git\n");
    // `-a` takes in changes to tracked files. b.txt does not exist yet, so this commit holds a.txt
    // and the engine's checkpoint holds b.txt.
    git_in(checkout, {"commit", "-q", "-am", "x"});
    common::os::testing::write_plain(fs::path(checkout) / "b.txt", "by the engine\n");
    auto taken = co_await act(inside, R"({"action": "checkpoint", "message": "engine"})");
    CO_ASSERT_TRUE(taken);
    EXPECT_EQ(git(1, {"log", "--format=%s", branch}), "engine\nx\nWorktree baseline: Try\n");
    // Were the index left at git's commit, b.txt would show up here although the branch already
    // contains it.
    EXPECT_EQ(git_in(checkout, {"status", "--porcelain"}), "") << "the index follows the branch";
    // The review is asked for from the original project by worktree id. It lists git's change and
    // the engine's together, so it compares against the baseline and not the last commit.
    auto review = co_await act(
        1, R"({"action": "worktree-review", "worktreeId": ")" + text(record.at("id")) + "\"}");
    CO_ASSERT_TRUE(review);
    EXPECT_EQ(common::json::to_string(review->at("review").at("changes")),
              R"([{"path":"a.txt","kind":"modified","binary":false},)"
              R"({"path":"b.txt","kind":"added","binary":false}])");

    std::vector<std::string> later = kGitIdentity;
    later.push_back("GIT_COMMITTER_DATE=@4000000000 +0000");
    // Amending puts a new commit in place of "engine", on top of "x". The engine's last checkpoint
    // is then no longer in the branch's history, unlike before, when git had merely added to it.
    git_in(checkout, {"commit", "-q", "--amend", "-m", "amended"}, later);
    const std::string amended = chomp(git(1, {"rev-parse", branch}));
    common::os::testing::write_plain(fs::path(checkout) / "c.txt", "more\n");
    auto refused = co_await act(inside, R"({"action": "checkpoint"})");
    EXPECT_NE(error_of(refused).find("local Git"), std::string::npos) << error_of(refused);
    EXPECT_EQ(chomp(git(1, {"rev-parse", branch})), amended) << "the branch stays where git left it";
    // The replaced commit may be left without a reference, which is no damage. The flag keeps such
    // objects out of the output, so empty text means an intact store.
    EXPECT_EQ(git(1, {"fsck", "--no-dangling"}), "");
  }());
}

TEST_F(WorktreeActionsTest, ArchivingWhileAChatRunsAndLockingDuringCreationChangeNothing) {
  run([this]() -> Task<void> {
    bj::object record = co_await create();
    const std::string id = text(record.at("id"));
    const std::string chat_id = text(record.at("chatId"));
    const std::string branch = text(record.at("branch"));
    const std::string head = chomp(git(1, {"rev-parse", branch}));
    // An unsaved change makes the later check meaningful: a checkpoint taken before the refusal
    // would have had something to record and would have moved the branch.
    common::os::testing::write_plain(fs::path(text(record.at("path"))) / "a.txt", "changed\n");
    {
      core::CancelHandle turn = add_running_turn(*core, chat_id);
      auto refused = co_await act(1, R"({"action": "worktree-archive", "worktreeId": ")" + id + "\"}");
      EXPECT_EQ(error_of(refused), "Stop this worktree\u2019s chats and native sessions before archiving it.");
      // The running turn is removed so that the rest of the test works without it.
      with_run_state(*core, [](core::RunState& run) { run.running.clear(); });
    }
    EXPECT_EQ(chomp(git(1, {"rev-parse", branch})), head) << "no checkpoint";
    // The refusal must leave both places that mark an archived worktree untouched, the record on
    // disk and the chat.
    EXPECT_FALSE(load_worktree_record(service->root, id)->at("archived").as_bool());
    EXPECT_FALSE(chat_of(*core, chat_id).extra.contains("worktreeArchived"));

    // The app locks while the copy waits for the store: the copy ends, but
    // no record (and so no listed worktree) follows it.
    auto outside = std::make_unique<OutsideFlock>(repository(1) / "writer.lock");
    CO_ASSERT_TRUE(outside->held());
    auto creating = co_await start_here(act(1, R"({"action": "worktree-create", "name": "Late"})"));
    // Counted while the creation is still waiting. A record written too early would be in this
    // number already, which is why the listing at the end must also show one worktree.
    const std::size_t before = records();
    // Lock first, release second. The other way round the creation could finish before the app
    // locks, and the case would not be tested.
    set_locked(true);
    outside->release();
    auto locked = co_await finish(creating);
    CO_ASSERT_TRUE(!locked);
    EXPECT_EQ(locked.error().kind(), common::CoreErrorKind::Locked);
    EXPECT_EQ(records(), before);
    // The listing is refused while the app is locked, so it has to be unlocked again first.
    set_locked(false);
    auto listed = co_await act(1, R"({"action": "worktrees"})");
    CO_ASSERT_TRUE(listed);
    EXPECT_EQ(listed->at("worktrees").as_array().size(), 1u);
  }());
}

TEST_F(WorktreeActionsTest, ATurnInAWorktreeChatCheckpointsItsBranchEvenWithLocalHistoryOff) {
  run([this]() -> Task<void> {
    bj::object record = co_await create();
    const std::string checkout = text(record.at("path"));
    const std::string branch = text(record.at("branch"));
    // Switched off after the worktree exists. For the project's own folder this setting makes the
    // role do nothing; for a managed checkout the checkpoint is still taken.
    settings(R"({"localHistory": {"enabled": false}})");
    LocalHistoryRole role(service);
    common::os::testing::write_plain(fs::path(checkout) / "a.txt", "in the worktree\n");
    const core::ProjectRef inside{.id = "p1", .name = "One", .root = checkout};
    EXPECT_TRUE(co_await role.checkpoint_local_history(inside, "c9", "Finished"));
    EXPECT_EQ(git(1, {"log", "-1", "--format=%s", branch}), "Finished chat c9\n");
    // Neither creating the worktree nor the turn's checkpoint wrote to main, so the commit went to
    // the worktree's branch alone.
    EXPECT_FALSE(fs::exists(repository(1) / "refs" / "heads" / "main")) << "main has no checkpoint of its own";
    // A folder inside the checkout is no checkout of its own.
    const core::ProjectRef below{.id = "p1", .name = "One", .root = checkout + "/sub"};
    // The setting is still off, yet the answer is an error and not a quiet success: a path below a
    // checkout is refused, not treated as an ordinary project folder.
    auto deeper = co_await role.checkpoint_local_history(below, "c9", "Before");
    EXPECT_EQ(deeper ? "" : deeper.error().display(), "Invalid managed checkout path.");
  }());
}

TEST_F(WorktreeActionsTest, TheListingNamesAndRefusals) {
  run([this]() -> Task<void> {
    bj::object listed_empty = (co_await act(1, R"({"action": "worktrees"})")).value().as_object();
    EXPECT_EQ(common::json::to_string(listed_empty), R"({"worktrees":[],"source":"native","isolated":true})");
    // Two spaces and 100 letters become exactly 80 letters, so the name is trimmed before it is
    // cut; cutting first would leave 78. The argument text is a temporary that lasts until the
    // co_await ends, which matters because create takes a view.
    bj::object made = co_await create(R"({"action": "worktree-create", "name": "  )" + std::string(100, 'n') + "\"}");
    EXPECT_EQ(text(made.at("name")), std::string(80, 'n'));
    EXPECT_EQ(git(1, {"log", "-1", "--format=%s", text(made.at("branch"))}),
              "Worktree baseline: " + std::string(80, 'n') + "\n");
    // A missing name is accepted, while a name of spaces is refused below.
    co_await create(R"({"action": "worktree-create"})");
    common::os::testing::write_plain(data / "local-history" / kWorktreeRecordsFolder / "stray.json", "{}");
    // This record goes into the same folder as project 1's, so the listing has to filter by
    // project. Its id also serves the ownership case below.
    auto other = co_await act(2, R"({"action": "worktree-create", "name": "Other"})");
    CO_ASSERT_TRUE(other);
    auto listed = co_await act(1, R"({"action": "worktrees"})");
    EXPECT_EQ(listed->at("worktrees").as_array().size(), 2u) << "the stray file and the other project's are skipped";

    const std::string id = text(made.at("id"));
    struct Case {
      // An owned string, since some cases insert ids that are known only at run time.
      std::string args;
      const char* text;
    };
    // A missing id and one that is a number get the same answer, while "nope" is text but not a
    // valid id. The unknown action carries a real id, so the action alone is at fault.
    for (const Case& c : {
             Case{R"({"action": "worktree-create", "name": "   "})", "Give this worktree a name."},
             Case{R"({"action": "worktree-open"})", "Choose a managed worktree."},
             Case{R"({"action": "worktree-open", "worktreeId": 5})", "Choose a managed worktree."},
             Case{R"({"action": "worktree-open", "worktreeId": "nope"})", "Invalid managed worktree ID."},
             Case{R"({"action": "worktree-frob", "worktreeId": ")" + id + "\"}", "Unknown managed worktree action."},
             Case{R"({"action": "worktree-open", "worktreeId": ")" +
                      text(other->at("worktree").at("id")) + "\"}",
                  "This worktree belongs to another project."},
         }) {
      EXPECT_EQ(error_of(co_await act(1, c.args)), c.text) << c.args;
    }
    // An empty error text means success: a worktree can be created from within another one.
    const core::ProjectRef inside{.id = "p1", .name = "One", .root = text(made.at("path"))};
    EXPECT_EQ(error_of(co_await act(inside, R"({"action": "worktree-create"})")), "")
        << "from a worktree chat the original project's folder is copied";
  }());
}

}  // namespace
}  // namespace brackmoor::engine::local_history_unit
