// The history work against git 2.39 as the judge: what a checkpoint records,
// the log's pages, earlier contents and differences, partial captures and
// the refusals, each read back by git from the store the work wrote.
#include "engine/local_history/history_work.h"

#include "common/async/tests/support/async_test_support.h"
#include "common/os/tests/temp_dir.h"
#include "local-git/store/tests/support/git_oracle.h"
#include "services/lock/app_lock.h"

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace brackmoor::engine::local_history_unit {
namespace {

namespace fs = std::filesystem;
using common::os::testing::TempDir;
using common::os::testing::write_plain;
using local_git::testing::chomp;
using local_git::testing::git_output;
using local_git::testing::run_git;

// Calls the work directly on a scratch project and a store beside it, without the service in
// between, so no test here passes a checkout or a repository lock. The helpers split by
// expectation: ok wants an answer, refusal wants an error text, and git reads the same store
// independently.
class HistoryWorkTest : public common::async::testing::AsyncTest {
 protected:
  // Only the project folder is made; the store folder is left for the work to create.
  HistoryWorkTest() { fs::create_directories(project); }

  // The clock stands still at 0. With epoch 0 the work runs, and with epoch 1 it is refused as
  // locked, which the last test uses.
  std::shared_ptr<services::PrivacyLock> lock_at(std::uint64_t epoch) {
    return std::make_shared<services::PrivacyLock>(scratch / "app-lock.json", [] { return std::int64_t{0}; },
                                                   runtime.blocking_pool(), std::nullopt, epoch);
  }
  Result<bj::object> work(std::string action, std::string_view args = "{}", std::uint64_t epoch = 0) {
    return run_history_work(HistoryWorkRequest{.repository = repo.string(),
                                               .action = std::move(action),
                                               .source = project.string(),
                                               .args = boost::json::parse(args).as_object(),
                                               .checkout = std::nullopt,
                                               .app_lock = lock_at(epoch),
                                               .repository_lock = std::nullopt});
  }
  // A failure is reported and yields an empty object, so a later at() on it throws instead of
  // comparing stale data.
  bj::object ok(std::string action, std::string_view args = "{}") {
    auto answer = work(std::move(action), args);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().display());
    return answer ? *answer : bj::object();
  }
  std::string refusal(std::string action, std::string_view args = "{}") {
    auto answer = work(std::move(action), args);
    EXPECT_FALSE(answer);
    return answer ? "" : answer.error().display();
  }
  void put(const std::string& path, std::string_view bytes) {
    fs::create_directories((project / path).parent_path());
    write_plain(project / path, bytes);
  }
  // Git takes --git-dir only ahead of the subcommand, hence the insert at the front.
  std::string git(std::vector<std::string> args) {
    args.insert(args.begin(), "--git-dir=" + repo.string());
    return git_output(args);
  }
  // An empty text stands for a checkpoint that recorded nothing, since "commit" is null then. A
  // refused checkpoint gives an empty text too, but ok has already failed the test by that point.
  std::string checkpoint_id(std::string_view args = "{}") {
    bj::object answer = ok("checkpoint", args);
    const bj::value* commit = answer.if_contains("commit");
    return commit && commit->is_object() ? std::string(commit->at("id").as_string()) : "";
  }

  // Declared before the two paths because they are built from it, and members are initialized in
  // order of declaration.
  TempDir scratch;
  fs::path project = scratch / "project";
  fs::path repo = scratch / "data" / "local-history" / "key";
};

TEST_F(HistoryWorkTest, ACheckpointIsACommitGitReadsAndChecks) {
  put("README.md", "hello\n");
  put("e", "");
  put("src/a.c", "int main;\n");
  put("run.sh", "#!/bin/sh\n");
  ::chmod((project / "run.sh").c_str(), 0755);

  bj::object first = ok("checkpoint");
  const bj::object& commit = first.at("commit").as_object();
  const std::string id(commit.at("id").as_string());
  EXPECT_EQ(id.size(), 40u);
  EXPECT_TRUE(commit.at("parent").is_null());
  EXPECT_EQ(commit.at("title"), "Project checkpoint");
  EXPECT_EQ(first.at("complete"), true);
  // With no parent to compare with, each of the four captured files counts as changed, the empty
  // one included.
  EXPECT_EQ(first.at("changedFiles"), 4);
  EXPECT_EQ(first.at("notice"), "");
  auto fsck = run_git({"--git-dir=" + repo.string(), "fsck", "--full", "--strict", "--no-dangling"});
  EXPECT_EQ(fsck.exit_code, 0);
  // The output must be empty as well, because fsck can print a warning and still exit with 0.
  EXPECT_EQ(fsck.out + fsck.err, "");
  EXPECT_EQ(chomp(git({"rev-parse", "main"})), id);
  // Git sorts by bytes, so the capital R comes before e. Only run.sh, set to 0755 above, carries
  // the executable mode.
  EXPECT_EQ(git({"ls-tree", "-r", "--format=%(objectmode) %(path)", "main"}),
            "100644 README.md\n100644 e\n100755 run.sh\n100644 src/a.c\n");
  // The file e has no content, so its id must be the one Git gives to an empty blob.
  EXPECT_EQ(chomp(git({"rev-parse", "main:e"})), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
  // One time serves the author, the committer and the JSON answer.
  const std::string stamp = std::to_string(commit.at("timestamp").as_int64());
  EXPECT_EQ(chomp(git({"log", "-1", "--format=%an|%ae|%at|%ct"})),
            "Wrenhollow|local-history@wrenhollow.invalid|" + stamp + "|" + stamp);

  // Capturing the same files again adds no commit, and the answer holds null instead of the head's
  // id.
  bj::object same = ok("checkpoint");
  EXPECT_TRUE(same.at("commit").is_null());
  EXPECT_EQ(same.at("changedFiles"), 0);

  put("README.md", "hello again\n");
  fs::remove(project / "e");
  bj::object second = ok("checkpoint", R"({"message": "m2"})");
  // README.md is modified and e is deleted. The deletion counts because this capture is complete.
  EXPECT_EQ(second.at("changedFiles"), 2);
  EXPECT_EQ(second.at("commit").at("parent"), bj::value(id));
  EXPECT_EQ(git({"diff", "--no-renames", "--name-status", "main~1", "main"}), "M\tREADME.md\nD\te\n");
  EXPECT_EQ(chomp(git({"log", "-1", "--format=%B"})), "m2");
}

TEST_F(HistoryWorkTest, AnUnchangedCaptureIsToldFromTheStoredTreesAlone) {
  put("a.sh", "echo a\n");
  put("d/b.txt", "b\n");
  const std::string first = checkpoint_id();
  EXPECT_NE(refusal("checkpoint", R"({"message": ""})").find("local Git"), std::string::npos)
      << "the message is checked even when nothing changed";
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* status;
  };
  // The cases run in order on one store, each starting from what the one before left. The first
  // changes a mode but no bytes. The last swaps "echo a" for "echo b", 7 bytes each with the line
  // feed, so comparing sizes alone would miss it.
  for (const Case& c : {Case{"the executable flag alone", [&] { ::chmod((project / "a.sh").c_str(), 0755); },
                             "M\ta.sh\n"},
                        Case{"a file added in a folder", [&] { put("d/c.txt", "c\n"); }, "A\td/c.txt\n"},
                        Case{"a file gone", [&] { fs::remove(project / "d" / "b.txt"); }, "D\td/b.txt\n"},
                        Case{"same size, other bytes", [&] { put("a.sh", "echo b\n"); }, "M\ta.sh\n"}}) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_NE(checkpoint_id(), "");
    EXPECT_EQ(git({"diff", "--no-renames", "--name-status", "main~1", "main"}), c.status);
    EXPECT_EQ(checkpoint_id(), "") << "and then nothing more";
  }
  EXPECT_NE(chomp(git({"rev-parse", "main"})), first);
}

TEST_F(HistoryWorkTest, TheLogPagesNewestFirstAndOnlyAnIntegerLimitCounts) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    put("n.txt", std::to_string(i));
    // New ids go in at the front, so ids[0] is the newest and ids[4] the first commit, which is
    // the order of the log.
    ids.insert(ids.begin(), checkpoint_id());
  }
  bj::object page = ok("log", R"({"limit": 2})");
  ASSERT_EQ(page.at("commits").as_array().size(), 2u);
  EXPECT_EQ(page.at("commits").at(0).at("id"), bj::value(ids[0]));
  // The cursor is the last id on the page, and "before" leaves out the commit it names: sending
  // ids[1] back starts the next page at ids[2].
  EXPECT_EQ(page.at("nextBefore"), bj::value(ids[1]));
  bj::object next = ok("log", R"({"limit": 2, "before": ")" + ids[1] + "\"}");
  EXPECT_EQ(next.at("commits").at(0).at("id"), bj::value(ids[2]));
  // Only ids[4] is older than ids[3], so a limit of two gets one entry.
  bj::object last = ok("log", R"({"limit": 2, "before": ")" + ids[3] + "\"}");
  EXPECT_EQ(last.at("commits").as_array().size(), 1u);
  EXPECT_TRUE(last.at("nextBefore").is_null()) << "a short page has nothing beyond it";
  // Nothing is older than the first commit, which gives an empty page and not an error.
  bj::object oldest = ok("log", R"({"before": ")" + ids[4] + "\"}");
  EXPECT_TRUE(oldest.at("commits").as_array().empty());
  EXPECT_TRUE(oldest.at("nextBefore").is_null());

  struct Case {
    const char* args;
    std::size_t listed;
  };
  // A limit of 0 is raised to 1, and 250 is accepted and lists all five. 2.0 and 1e0 are whole in
  // value but parse as doubles, so like a text or a negative number they fall back to the default
  // page, which has room for all five.
  for (const Case& c : {Case{R"({"limit": 0})", 1}, Case{R"({"limit": 3})", 3}, Case{R"({"limit": 250})", 5},
                        Case{R"({"limit": 2.0})", 5}, Case{R"({"limit": 1e0})", 5}, Case{R"({"limit": "2"})", 5},
                        Case{R"({"limit": -1})", 5}}) {
    EXPECT_EQ(ok("log", c.args).at("commits").as_array().size(), c.listed) << c.args;
  }
  EXPECT_EQ(refusal("log", R"({"before": "xyz"})"),
            "invalid local Git input: object ID must be exactly 40 hexadecimal characters");
}

TEST_F(HistoryWorkTest, ShowGivesTheFileAsGitHasItAndBinaryFilesAsTheirSize) {
  // The two-byte letter shows that the text comes back with the very bytes that git prints.
  put("README.md", "caf\xc3\xa9\n");
  // The length is given because a plain literal would end at the zero byte, leaving one byte where
  // the size check below expects 3.
  put("blob.bin", std::string("a\0b", 3));
  const std::string id = checkpoint_id();
  bj::object shown = ok("show", R"({"commit": ")" + id + R"(", "path": "README.md"})");
  EXPECT_EQ(std::string(shown.at("content").as_string()), git({"show", id + ":README.md"}));
  EXPECT_EQ(shown.at("binary"), false);
  bj::object binary = ok("show", R"({"commit": ")" + id + R"(", "path": "blob.bin"})");
  EXPECT_EQ(binary.at("binary"), true);
  EXPECT_EQ(binary.at("size"), 3);
  EXPECT_TRUE(binary.at("content").is_null());

  struct Case {
    std::string args;
    const char* text;
  };
  // An empty commit counts as missing, while a malformed one reaches the id parser and gets the
  // store's own text. A path that is not a text counts as missing too.
  for (const Case& c : {
           Case{R"({"commit": "xyz", "path": "a"})",
                "invalid local Git input: object ID must be exactly 40 hexadecimal characters"},
           Case{R"({"commit": "", "path": "a"})", "Choose a commit."},
           Case{R"({"path": "a"})", "Choose a commit."},
           Case{R"({"commit": ")" + id + R"(", "path": 7})", "Choose a file."},
           Case{R"({"commit": ")" + id + R"(", "path": "none"})", "File not found in this commit."},
       }) {
    EXPECT_EQ(refusal("show", c.args), c.text) << c.args;
  }
}

TEST_F(HistoryWorkTest, DiffsAgreeWithGitDiff) {
  // Asked first, while the store still has no commit to compare.
  EXPECT_EQ(refusal("diff"), "No checkpoints yet.");
  put("a.txt", "one\ntwo\nthree\n");
  put("gone.txt", "bye\n");
  put("blob.bin", std::string("\0", 1));
  const std::string first = checkpoint_id();
  put("a.txt", "one\n2\nthree\nfour\n");
  fs::remove(project / "gone.txt");
  put("new.txt", "hi\n");
  put("blob.bin", std::string("\0\1", 2));
  const std::string second = checkpoint_id();

  // No "commit" is given, so the newest checkpoint is the later side; git is therefore asked for
  // first against second.
  bj::object file = ok("diff", R"({"before": ")" + first + R"(", "path": "a.txt"})");
  // In a.txt "two" gives way to "2" and "four" is new, which makes 2 additions and 1 deletion.
  const std::string numstat = git({"diff", "--numstat", first, second, "--", "a.txt"});
  EXPECT_EQ(std::to_string(file.at("additions").as_uint64()) + "\t" +
                std::to_string(file.at("deletions").as_uint64()) + "\ta.txt\n",
            numstat);
  EXPECT_EQ(file.at("binary"), false);
  EXPECT_NE(std::string(file.at("patch").as_string()).find("+four\n"), std::string::npos);

  bj::object binary = ok("diff", R"({"before": ")" + first + R"(", "path": "blob.bin"})");
  // The whole object is compared, so a binary file must come without counts of additions and
  // deletions.
  EXPECT_EQ(binary, boost::json::parse(R"({"binary": true, "patch": "Binary file changed."})"));

  // Here a path that is not a text is ignored, unlike in "show", and the answer lists the changed
  // files instead of one patch.
  bj::object changes = ok("diff", R"({"before": ")" + first + R"(", "path": 5})");
  std::string listed;
  for (const bj::value& change : changes.at("changes").as_array()) {
    // The first letter of the kind in upper case is git's status letter, so "added" becomes A.
    // Names and order are then compared with git's list as one text.
    const std::string kind(change.at("kind").as_string());
    listed += std::string(1, static_cast<char>(std::toupper(kind[0]))) + "\t" +
              std::string(change.at("path").as_string()) + "\n";
  }
  // Rename detection is off so that gone.txt and new.txt stay a deletion and an addition.
  EXPECT_EQ(listed, git({"diff", "--no-renames", "--name-status", first, second}));

  // The first checkpoint has no parent, so without "before" there is nothing on the earlier side
  // and its files are all additions.
  bj::object all_added = ok("diff", R"({"commit": ")" + first + "\"}");
  for (const bj::value& change : all_added.at("changes").as_array()) {
    EXPECT_EQ(change.at("kind"), "added");
    EXPECT_TRUE(change.at("beforeBytes").is_null());
  }
  // The loop above would also pass on an empty list, so the count is checked as well.
  EXPECT_EQ(all_added.at("changes").as_array().size(), 3u);
}

TEST_F(HistoryWorkTest, MessagesUpTo4000BytesAndTheirFallbacks) {
  put("a", "1");
  // One byte above the limit, sent as the first checkpoint of this store, so a missing main shows
  // that the refusal came before any commit.
  EXPECT_EQ(refusal("checkpoint", R"({"message": ")" + std::string(4'001, 'm') + "\"}"),
            "Checkpoint message is too long.");
  EXPECT_FALSE(fs::exists(repo / "refs" / "heads" / "main")) << "nothing written";
  EXPECT_NE(checkpoint_id(R"({"message": ")" + std::string(4'000, 'm') + "\"}"), "");
  // The file changes before each further checkpoint, since an unchanged capture would leave no new
  // commit to read the subject from.
  put("a", "2");
  checkpoint_id(R"({"message": 5})");
  EXPECT_EQ(chomp(git({"log", "-1", "--format=%s"})), "Project checkpoint");
  put("a", "3");
  // A message that is not a text gets the default, but an empty text is taken as given and the
  // store refuses it.
  EXPECT_NE(refusal("checkpoint", R"({"message": ""})").find("local Git"), std::string::npos);
}

TEST_F(HistoryWorkTest, PartialCapturesRecordWhatWasSeenAndKeepWhatWasNot) {
  put("a.txt", "a");
  // A symbolic link is not captured, and its presence alone makes the capture incomplete.
  fs::create_symlink("a.txt", project / "link");
  bj::object first = ok("checkpoint");
  EXPECT_EQ(first.at("complete"), false);
  EXPECT_EQ(first.at("notice"), "Initial partial source capture; only the listed files are recorded.");
  EXPECT_EQ(git({"log", "-1", "--format=%B"}),
            "Project checkpoint\n\nInitial bounded source snapshot. Files not captured are outside this checkpoint; "
            "later partial captures preserve recorded files.\n");

  // A partial capture cannot tell a removed file from one it failed to read, so a.txt must stay in
  // the tree although it is gone from the folder.
  fs::remove(project / "a.txt");
  put("b.txt", "b");
  bj::object later = ok("checkpoint");
  EXPECT_EQ(later.at("notice"), "Partial source capture; unseen files were retained.");
  EXPECT_EQ(git({"ls-tree", "-r", "--name-only", "main"}), "a.txt\nb.txt\n");

  // Without the link the capture is complete, and only now does the absence of a.txt count as a
  // deletion.
  fs::remove(project / "link");
  bj::object whole = ok("checkpoint");
  EXPECT_EQ(whole.at("complete"), true);
  EXPECT_EQ(git({"ls-tree", "-r", "--name-only", "main"}), "b.txt\n");
}

// A partial capture whose every file the head holds as it is records
// nothing, told from the stored trees and the captured files alone (a blob
// gone from the store is not read); any change it saw is a commit, and what
// it did not see stays.
TEST_F(HistoryWorkTest, APartialCaptureThatChangesNothingIsToldFromTheStoredTreesAlone) {
  put("a.txt", "a\n");
  put("d/b.txt", "b\n");
  put("kept.txt", "kept\n");
  fs::create_symlink("a.txt", project / "link");
  ASSERT_NE(checkpoint_id(), "");
  // Removed while the link keeps the captures partial, so it must stay recorded through every
  // checkpoint below.
  fs::remove(project / "kept.txt");
  // Turns the id into the path of a loose object: the first 2 digits name the folder and the other
  // 38 the file.
  const fs::path blob = repo / "objects" / chomp(git({"rev-parse", "main:a.txt"})).insert(2, "/");
  fs::remove(blob);
  bj::object same = ok("checkpoint");
  EXPECT_TRUE(same.at("commit").is_null());
  EXPECT_EQ(same.at("changedFiles"), 0);
  EXPECT_EQ(same.at("complete"), false);
  EXPECT_EQ(same.at("notice"), "Partial source capture; unseen files were retained.");
  EXPECT_NE(refusal("checkpoint", R"({"message": ""})").find("local Git"), std::string::npos)
      << "the message is checked even when nothing changed";
  put("a.txt", "a\n");
  // Writes the removed blob back for the cases below; the same bytes give the same id, so the
  // head's tree is whole again.
  git({"hash-object", "-w", (project / "a.txt").string()});
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* status;
  };
  for (const Case& c :
       {Case{"a seen file changed", [&] { put("d/b.txt", "b2\n"); }, "M\td/b.txt\n"},
        Case{"a file the head lacks", [&] { put("d/c.txt", "c\n"); }, "A\td/c.txt\n"},
        Case{"the executable flag alone", [&] { ::chmod((project / "a.txt").c_str(), 0755); }, "M\ta.txt\n"}}) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_NE(checkpoint_id(), "");
    EXPECT_EQ(git({"diff", "--no-renames", "--name-status", "main~1", "main"}), c.status);
    EXPECT_EQ(checkpoint_id(), "") << "and then nothing more";
  }
  // The link was there for every checkpoint in this test, so kept.txt was never taken as deleted.
  EXPECT_EQ(git({"ls-tree", "-r", "--name-only", "main"}), "a.txt\nd/b.txt\nd/c.txt\nkept.txt\n");
}

// Names the file system holds but a Git tree refuses are left out of the
// capture like an unreadable file: the checkpoint records the rest, is
// partial, and git finds the tree sound. Names the rule allows are taken.
TEST_F(HistoryWorkTest, NamesATreeRefusesAreLeftOutAndMakeTheCapturePartial) {
  // Nested folders whose whole path passes 4,096 bytes, made one name at a
  // time since such a path is longer than the system takes at once.
  const std::string long_folder(250, 'l');
  std::string long_path;
  // Builds 17 folders of 250 letters, each with a slash: 17 times 251 is 4,267 bytes, and deep.txt
  // brings the path to 4,275. It appends to long_path, so it suits one call only, and just one
  // case has an empty path.
  auto put_deep = [&] {
    int fd = ::open(project.c_str(), O_RDONLY | O_DIRECTORY);
    for (int depth = 0; depth < 17; ++depth) {
      ::mkdirat(fd, long_folder.c_str(), 0700);
      const int child = ::openat(fd, long_folder.c_str(), O_RDONLY | O_DIRECTORY);
      ::close(fd);
      fd = child;
      long_path += long_folder + "/";
    }
    const int file = ::openat(fd, "deep.txt", O_CREAT | O_WRONLY, 0600);
    // One check covers the whole chain, because a folder that failed to open makes this open fail
    // too. The assertion leaves only the lambda, not the test.
    ASSERT_GE(file, 0);
    ::close(file);
    ::close(fd);
    long_path += "deep.txt";
  };
  struct Case {
    const char* what;
    std::string path;  // below the project folder; empty: the deep path
    bool taken;
  };
  // The two names with a colon mark the edge of the rule: "c:drive" is refused, but "sub/c:fine"
  // is taken, so the prefix matters only at the start of the whole path. The folder with a tab
  // shows that each part of a path is judged, not just the file name.
  const Case cases[] = {
      {"a tab", "a\tb", false},
      {"a line feed", "a\nb", false},
      {"a carriage return", "cr\r", false},
      {"DEL", "del\x7f", false},
      {"a C1 control", "next\xc2\x85line", false},
      {"a backslash", "back\\slash", false},
      {"a drive prefix", "c:drive", false},
      {"a folder named with a tab", "d\tir/inner.txt", false},
      {"a path above 4,096 bytes", "", false},
      {"a colon further on", "sub/c:fine", true},
      {"spaces and letters beyond ASCII", "sp ace \xc3\xbc.txt", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case begins without files or a store, so its first checkpoint is an initial one with
    // the initial notice.
    fs::remove_all(project);
    fs::remove_all(repo);
    fs::create_directories(project);
    put("README.md", "hello\n");
    std::string path = c.path;
    if (path.empty()) {
      put_deep();
      path = long_path;
    } else {
      put(path, "odd\n");
    }
    const SourceCapture capture = capture_history_source(project.string());
    EXPECT_EQ(capture.complete, c.taken);
    // README.md is in every capture; the odd file makes it two when its name is taken.
    EXPECT_EQ(capture.files.size(), c.taken ? 2U : 1U);
    EXPECT_EQ(capture.files.contains(path), c.taken);
    // The worktree capture has other limits but must judge the names alike.
    EXPECT_EQ(capture_worktree_source(project.string()).complete, c.taken);

    bj::object first = ok("checkpoint");
    EXPECT_EQ(first.at("complete"), c.taken);
    EXPECT_EQ(first.at("notice"), c.taken ? "" : "Initial partial source capture; only the listed files are recorded.");
    // With -z git ends each name with a zero byte and does not quote it, so letters beyond ASCII
    // compare as raw bytes.
    EXPECT_EQ(git({"ls-tree", "-r", "-z", "--name-only", "main"}),
              c.taken ? std::string("README.md") + '\0' + path + '\0' : std::string("README.md") + '\0');
    put("README.md", "hello again\n");
    bj::object later = ok("checkpoint");
    EXPECT_EQ(later.at("complete"), c.taken);
    // Only README.md counts. A name that was left out is neither a change nor a deletion, however
    // often it is met.
    EXPECT_EQ(later.at("changedFiles"), 1);
    EXPECT_EQ(later.at("notice"), c.taken ? "" : "Partial source capture; unseen files were retained.");
    auto fsck = run_git({"--git-dir=" + repo.string(), "fsck", "--full", "--strict", "--no-dangling"});
    EXPECT_EQ(fsck.exit_code, 0) << fsck.out << fsck.err;
  }
}

TEST_F(HistoryWorkTest, AFirstCaptureThatReadNothingAndTheLockAndUnknownActions) {
  // A dangling link is all the folder holds, so nothing can be captured and the first checkpoint
  // is refused instead of recording an empty tree.
  fs::create_symlink("nowhere", project / "link");
  EXPECT_EQ(refusal("checkpoint"),
            "No source files could be read for the initial checkpoint. Check the project folder and history capture "
            "exclusions.");
  auto locked = work("log", "{}", 1);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().display(), "Wrenhollow is locked.");
  // Clears away what the earlier calls made, so that the check below can show that a locked call
  // creates no folder.
  fs::remove_all(repo);
  EXPECT_FALSE(work("log", "{}", 1));
  EXPECT_FALSE(fs::exists(repo)) << "a locked app opens nothing";
  // Action names are matched exactly, so a capital letter makes this one unknown.
  EXPECT_EQ(refusal("Checkpoint"), "Unknown local history action.");
  EXPECT_TRUE(fs::exists(repo / "HEAD")) << "the store is made before the action is known";
}

}  // namespace
}  // namespace brackmoor::engine::local_history_unit
