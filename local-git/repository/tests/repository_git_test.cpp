// The repository beside git 2.39: what the store writes git accepts and
// reads the same way, and what git writes the store reads and builds on.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "local-git/repository/branch_refs.h"
#include "local-git/repository/history_reads.h"
#include "local-git/repository/history_store.h"
#include "local-git/repository/tests/support/history_fixture.h"

namespace brackmoor::local_git {
namespace {

namespace fs = std::filesystem;
using common::os::testing::read_plain;
using common::os::testing::write_plain;
using testing::chomp;
using testing::HistoryRepo;

// Gives `folders` nested folders and a file at the end: 2 gives "f0/f1/bottom". The names repeat
// after "f6", which does no harm as each one lies a level deeper.
std::string deep_path(int folders) {
  std::string path;
  for (int i = 0; i < folders; ++i) path += "f" + std::to_string(i % 7) + "/";
  return path + "bottom";
}

// Thirty draws give fewer files: 7 names at the top or in one of 3 folders make at most 28 paths,
// and a later draw replaces an earlier one. No name equals a folder name, so a path is never both
// file and folder. Contents are 0 to 199 bytes of any value, NUL included.
TreeFiles random_file_set(std::mt19937& engine) {
  const std::vector<std::string> names = {"a", "a.b", "a0", "a-b", "src", "x y", "\xc3\xa9t\xc3\xa9"};
  TreeFiles files;
  for (int i = 0; i < 30; ++i) {
    std::string path = names[engine() % names.size()];
    if (engine() % 2 == 0) path = "d" + std::to_string(engine() % 3) + "/" + path;
    std::string content(engine() % 200, 'x');
    for (char& c : content) c = static_cast<char>(engine() % 256);
    files[path] = TreeFile{content, engine() % 4 == 0};
  }
  return files;
}

// Without quotePath=false git would escape the non-ASCII name, and with rename detection it could
// report one R line where the store reports a delete and an add.
std::string git_name_status(const HistoryRepo& repo, const std::string& older, const std::string& newer) {
  return repo.git({"-c", "core.quotePath=false", "diff", "--no-renames", "--name-status", older, newer});
}

// Writes the store's deltas in the line form of git's --name-status, so that both can be compared
// as text, order included.
std::string store_name_status(const std::vector<PathDelta>& deltas) {
  std::string text;
  for (const PathDelta& delta : deltas) {
    // git counts a changed executable bit as a modification too.
    const char letter = delta.kind == DeltaKind::Added ? 'A' : delta.kind == DeltaKind::Deleted ? 'D' : 'M';
    text += std::string(1, letter) + "\t" + delta.path + "\n";
  }
  return text;
}

// Commits eight file sets on top of each other and compares each result with git's view of it,
// then checks the whole history with log, fsck and count-objects.
TEST(RepositoryBesideGit, CommitsOfChosenAndRandomFileSetsAreWhatGitReads) {
  HistoryRepo repo;
  // A fixed seed gives the same sets in each run, so a failure can be repeated.
  std::mt19937 engine(7);
  // The empty set comes first because a root commit is written even without files. The next set
  // tests tree order: git sorts the folder "a" as "a/", which falls between "a.b" and "a0", while
  // a plain comparison of names would put it first.
  std::vector<TreeFiles> sets = {
      {},
      {{"a.b", {"1", false}}, {"a/x", {"2", false}}, {"a0", {"3", true}}},
      {{"empty", {"", false}}, {"run.sh", {"#!/bin/sh\n", true}}, {deep_path(63), {"deep", false}}},
      {{"a.b", {"1", true}}, {"a/x", {"changed", false}}},
  };
  for (int i = 0; i < 4; ++i) sets.push_back(random_file_set(engine));

  std::vector<std::string> ids;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    SCOPED_TRACE(i);
    std::optional<ObjectId> parent;
    if (!ids.empty()) parent = *parse_object_id(ids.back());
    auto made = create_commit(repo.main(), testing::complete_snapshot(sets[i]),
                              testing::test_commit_info("step " + std::to_string(i) + "\n\nbody", 1'700'000'000 + i));
    ASSERT_TRUE(made) << made.error().display();
    ASSERT_TRUE(made->commit);
    const std::string id = object_id_hex(made->commit->id);
    EXPECT_EQ(chomp(repo.git({"rev-parse", "refs/heads/main"})), id);
    EXPECT_EQ(chomp(repo.git({"cat-file", "-t", id})), "commit");
    EXPECT_EQ(chomp(repo.git({"rev-parse", id + "^{tree}"})), object_id_hex(made->commit->tree));
    // The listing git gives of the commit holds every file with its mode.
    std::string listing;
    // The listing follows the order of the set, which has to be the byte order of full paths, as
    // that is how git lists a tree recursively.
    for (const auto& [path, file] : sets[i]) {
      // Without -w git just computes the id and stores nothing, so this can't supply a blob the
      // store failed to write.
      const std::string blob = chomp(repo.git({"hash-object", "--stdin"}, file.content));
      listing += std::string(file.executable ? "100755" : "100644") + " blob " + blob + "\t" + path + "\n";
    }
    EXPECT_EQ(repo.git({"-c", "core.quotePath=false", "ls-tree", "-r", "--full-tree", id}), listing);
    // The root commit has no older commit to compare with.
    if (!ids.empty()) {
      EXPECT_EQ(git_name_status(repo, ids.back(), id), store_name_status(made->changes));
      auto diffed = diff_commits(repo.main(), parent, made->commit->id);
      ASSERT_TRUE(diffed);
      // The changes reported while committing must equal those found later by reading both commits
      // back.
      EXPECT_EQ(*diffed, made->changes);
    }
    ids.push_back(id);
  }
  std::string expected_log;
  // Counts down because git logs the newest commit first; testing before the decrement lets the
  // unsigned index stop at 0. The root has no parent, so its line has two spaces in a row.
  for (std::size_t i = ids.size(); i-- > 0;) {
    expected_log += ids[i] + " " + (i > 0 ? ids[i - 1] : "") + " " + std::to_string(1'700'000'000 + i) + " step " +
                    std::to_string(i) + "\n";
  }
  EXPECT_EQ(repo.git({"log", "--format=%H %P %at %s", "main"}), expected_log);
  EXPECT_EQ(repo.git({"cat-file", "-p", ids[1]}).substr(0, 5), "tree ");
  // `run` is used since the exit code and both outputs matter: fsck must end with 0 and print
  // nothing at all.
  const auto fsck = repo.run({"fsck", "--full", "--strict", "--no-dangling"});
  EXPECT_EQ(fsck.exit_code, 0) << fsck.err;
  EXPECT_EQ(fsck.out + fsck.err, "");
  const std::string counts = repo.git({"count-objects", "-v"});
  EXPECT_NE(counts.find("in-pack: 0\n"), std::string::npos) << counts;
  // git counts files it doesn't recognise in the object folders as garbage, so a temporary file
  // left by the store would show up here.
  EXPECT_NE(counts.find("garbage: 0\n"), std::string::npos) << counts;
}

// Blob, tree, commit and ref are all made by git; the store then reads them and adds a commit of
// its own.
TEST(RepositoryBesideGit, CommitsGitMadeAreReadAndBuiltUpon) {
  HistoryRepo repo;
  const std::string blob = chomp(repo.git({"hash-object", "-w", "--stdin"}, std::string("from git\n")));
  const std::string tree = chomp(repo.git({"mktree"}, "100644 blob " + blob + "\tnote.txt\n"));
  // Author and committer are the same in name, address and time, because the store refuses commits
  // where they differ.
  const std::vector<std::string> identity = {"GIT_AUTHOR_NAME=Wrenhollow", "GIT_AUTHOR_EMAIL=h@w.invalid",
                                             "GIT_AUTHOR_DATE=1700000000 +0000", "GIT_COMMITTER_NAME=Wrenhollow",
                                             "GIT_COMMITTER_EMAIL=h@w.invalid",
                                             "GIT_COMMITTER_DATE=1700000000 +0000"};
  const std::string commit = chomp(testing::git_output(
      {"--git-dir=" + repo.path().string(), "commit-tree", tree, "-m", "git made this"}, std::nullopt, identity));
  repo.git({"update-ref", "refs/heads/main", commit});

  auto head = read_head_commit(repo.main());
  ASSERT_TRUE(head && *head) << (head ? "" : head.error().display());
  EXPECT_EQ(object_id_hex((*head)->id), commit);
  // git ends a message given with -m with a newline, and the store hands it back unchanged.
  EXPECT_EQ((*head)->message, "git made this\n");
  auto file = read_file_at_commit(repo.main(), (*head)->id, "note.txt");
  ASSERT_TRUE(file && *file);
  EXPECT_EQ((*file)->content, "from git\n");

  // A change on top keeps git's file and has git's commit as parent.
  const std::string next = repo.commit(repo.main(), {{"note.txt", {"from git\n", false}}, {"new", {"n", false}}}, "on top");
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(chomp(repo.git({"rev-parse", next + "^"})), commit);
  // "note.txt" has the same content and mode as in git's commit, so just the new file may appear.
  EXPECT_EQ(git_name_status(repo, commit, next), "A\tnew\n");
}

// Heads that git may make in a checkout but the store does not take: each
// is refused with its text and nothing is written.
TEST(RepositoryBesideGit, AmendedMergedAndSignedHeadsAreRefusedWithoutWriting) {
  struct Case {
    const char* what;
    std::string extra_header;
    std::string committer;
    bool merge;
    std::string text;
  };
  const std::string ident = "Wrenhollow <h@w.invalid> 1700000000 +0000";
  // Each row departs from an acceptable commit in one point. The first differs just in the
  // committer's time, 99 seconds later, which is already enough for a refusal.
  const Case cases[] = {
      {"amended: another committer time", "", "Wrenhollow <h@w.invalid> 1700000099 +0000", false,
       "separate author and committer identities are not supported"},
      {"rebased: another committer", "", "Other <o@w.invalid> 1700000000 +0000", false,
       "separate author and committer identities are not supported"},
      {"merge", "", ident, true, "merge commits are not supported"},
      {"signed", "gpgsig -----BEGIN PGP SIGNATURE-----\n -----END PGP SIGNATURE-----\n", ident, false,
       "unknown commit header is not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HistoryRepo repo;
    const std::string base = repo.commit(repo.main(), {{"f", {"1", false}}}, "base");
    const std::string tree = chomp(repo.git({"rev-parse", base + "^{tree}"}));
    // The commit is put together as raw text so that its headers can be chosen freely; the blank
    // line before "head" separates them from the message.
    std::string payload = "tree " + tree + "\nparent " + base + "\n";
    // Naming the same parent twice is enough for a merge, as the number of parent lines is what
    // counts.
    if (c.merge) payload += "parent " + base + "\n";
    payload += "author " + ident + "\ncommitter " + c.committer + "\n" + c.extra_header + "\nhead\n";
    const std::string head = chomp(repo.git({"hash-object", "-t", "commit", "-w", "--stdin"}, payload));
    repo.git({"update-ref", "refs/heads/main", head});
    // Taken after the unusual head is stored, so any difference later comes from the refused
    // commit. Equal counts mean that not even a blob was written before the refusal.
    const std::string objects_before = repo.git({"count-objects", "-v"});

    auto made = create_commit(repo.main(), testing::complete_snapshot({{"f", {"2", false}}}),
                              testing::test_commit_info("refused"));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind, LocalGitError::Kind::Unsupported);
    EXPECT_EQ(made.error().text, c.text);
    EXPECT_EQ(chomp(repo.git({"rev-parse", "refs/heads/main"})), head);
    EXPECT_EQ(repo.git({"count-objects", "-v"}), objects_before);
  }
}

TEST(RepositoryBesideGit, ConfigIsWrittenOnceAndKeepsGitFromPacking) {
  HistoryRepo repo;
  EXPECT_EQ(read_plain(repo.path() / "config"), std::string(kHistoryConfig));
  // An existing config is never read or changed by a later opening.
  write_plain(repo.path() / "config", "[core]\n\tmine = yes\n");
  // The replaced config lacks the packing settings, yet the opening succeeds and doesn't add them:
  // whoever edits the config takes over that duty.
  ASSERT_TRUE(open_history_store(repo.path().string()));
  EXPECT_EQ(read_plain(repo.path() / "config"), "[core]\n\tmine = yes\n");
}

}  // namespace
}  // namespace brackmoor::local_git
