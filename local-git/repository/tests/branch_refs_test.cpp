// HEAD and branch refs, managed branches, the log and the reads at a
// commit, and git's ref lock taken around every ref update.
#include "local-git/repository/branch_refs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "local-git/repository/history_reads.h"
#include "local-git/repository/history_store.h"
#include "local-git/repository/tests/support/history_fixture.h"
#include "local-git/store/loose_object.h"

namespace brackmoor::local_git {
namespace {

namespace fs = std::filesystem;
using common::os::testing::read_plain;
using common::os::testing::write_plain;
using testing::chomp;
using testing::HistoryRepo;

// Well formed, but no test stores an object under it, so it parses as an id and then fails to be
// read.
const char* const kSomeId = "0123456789abcdef0123456789abcdef01234567";

// Each row gets a fresh repository whose HEAD and main ref are set by hand before the head is
// resolved. The expected text shows which check speaks first when the content breaks more than one
// rule.
TEST(BranchRefs, HeadAndRefContentsAreCheckedInOrder) {
  struct Case {
    const char* what;
    std::optional<std::string> head;  // none: removed
    std::optional<std::string> ref;   // none: absent
    LocalGitError::Kind kind;
    std::string text;  // empty: resolves
  };
  // The same digits as `kSomeId`, which is what the resolved id must print as: upper case is
  // accepted and comes back in lower case.
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF01234567\n";
  // The over-long rows also have wrong content, yet the limit is what gets reported: 129 bytes for
  // HEAD, 65 for the ref. Likewise 40 bytes of 0xff are called not UTF-8 rather than an invalid
  // id. In rows that resolve, `kind` is a filler that is not compared.
  const Case cases[] = {
      {"missing HEAD", std::nullopt, std::nullopt, LocalGitError::Kind::Corrupt, "bare repository has no HEAD"},
      {"HEAD with CR LF", "ref: refs/heads/main\r\n", std::nullopt, LocalGitError::Kind::Unsupported,
       "only symbolic HEAD to refs/heads/main is supported"},
      {"HEAD on another branch", "ref: refs/heads/other\n", std::nullopt, LocalGitError::Kind::Unsupported,
       "only symbolic HEAD to refs/heads/main is supported"},
      {"HEAD too long", std::string(129, 'r'), std::nullopt, LocalGitError::Kind::LimitExceeded,
       "repository file HEAD exceeds the read limit"},
      {"unborn", std::string(kHeadContent), std::nullopt, LocalGitError::Kind::Io, ""},
      {"upper-case id", std::string(kHeadContent), upper, LocalGitError::Kind::Io, ""},
      {"empty ref", std::string(kHeadContent), "", LocalGitError::Kind::Corrupt, "main ref is missing its newline"},
      {"CR before LF", std::string(kHeadContent), std::string(kSomeId) + "\r\n", LocalGitError::Kind::Corrupt,
       "main ref has an invalid object ID"},
      {"not hex", std::string(kHeadContent), std::string(40, 'g') + "\n", LocalGitError::Kind::Corrupt,
       "main ref has an invalid object ID"},
      {"not UTF-8", std::string(kHeadContent), std::string(40, '\xff') + "\n", LocalGitError::Kind::Corrupt,
       "main ref is not UTF-8"},
      {"ref too long", std::string(kHeadContent), std::string(65, 'a'), LocalGitError::Kind::LimitExceeded,
       "repository file main exceeds the read limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HistoryRepo repo;
    if (c.head) write_plain(repo.path() / "HEAD", *c.head);
    else fs::remove(repo.path() / "HEAD");
    if (c.ref) write_plain(repo.path() / "refs/heads/main", *c.ref);
    auto head = resolve_branch_head(repo.main());
    if (c.text.empty()) {
      ASSERT_TRUE(head) << head.error().display();
      // An unborn branch is a success holding no id, which differs from an error; both levels of
      // the result are checked.
      if (c.ref) {
        ASSERT_TRUE(*head);
        EXPECT_EQ(object_id_hex(**head), kSomeId);
      } else {
        EXPECT_FALSE(*head);
      }
      continue;
    }
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().kind, c.kind);
    EXPECT_EQ(head.error().text, c.text);
  }
}

TEST(BranchRefs, OpeningMakesTheLayoutOnceWithPrivateModes) {
  // With a mask of 0 the modes seen below are those the store asks for; a usual mask such as 022
  // could hide a mode that is too wide. The mask belongs to the whole process, so it is put back
  // right after the repository is made.
  const mode_t old_mask = ::umask(0);
  HistoryRepo repo;
  ::umask(old_mask);
  EXPECT_EQ(read_plain(repo.path() / "HEAD"), kHeadContent);
  EXPECT_EQ(read_plain(repo.path() / "config"), kHistoryConfig);
  // The empty name stands for the repository folder itself.
  for (const char* folder : {"", "objects", "refs", "refs/heads"}) {
    EXPECT_EQ(common::os::testing::mode_of(repo.path() / folder), 0700U) << folder;
  }
  EXPECT_EQ(common::os::testing::mode_of(repo.path() / "HEAD"), 0600U);
  EXPECT_EQ(common::os::testing::mode_of(repo.path() / "writer.lock"), 0600U);
  // A HEAD that is there is never looked at by the opening, only by readers.
  write_plain(repo.path() / "HEAD", "ref: refs/heads/other\n");
  // Publishing skips a HEAD that exists, so the foreign one gets as far as the resolving of the
  // branch head, which refuses it. The file must still hold the same bytes afterwards.
  auto again = open_history_store(repo.path().string());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "only symbolic HEAD to refs/heads/main is supported");
  EXPECT_EQ(read_plain(repo.path() / "HEAD"), "ref: refs/heads/other\n");

  // A link on the way is refused with its context; nothing is made behind it.
  const fs::path elsewhere = repo.scratch() / "elsewhere";
  fs::create_directory(elsewhere);
  fs::create_directory_symlink(elsewhere, repo.scratch() / "link");
  // The link is a middle part of the path and "repo" doesn't exist behind it. An opening that
  // followed the link would create the folder in `elsewhere`, which the check for emptiness would
  // show.
  auto linked = open_history_store((repo.scratch() / "link" / "repo").string());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().display(),
            "invalid local Git input: repository path contains a reparse point or non-directory");
  EXPECT_TRUE(fs::is_empty(elsewhere));
  write_plain(repo.scratch() / "file", "");
  // Here the system's own error is kept: ENOTDIR stays testable as a number while the text gains
  // the name of the step.
  auto not_folder = open_history_store((repo.scratch() / "file" / "repo").string());
  ASSERT_FALSE(not_folder);
  EXPECT_TRUE(not_folder.error().is_io(ENOTDIR));
  EXPECT_TRUE(not_folder.error().text.starts_with("open history directory: ")) << not_folder.error().text;
}

// Builds a chain of three commits and reads it in pages of two and of three, newest first, then
// tries the limits of the page size and a cursor that is not a commit.
TEST(BranchRefs, LogPagesWalkTheFirstParentChain) {
  HistoryRepo repo;
  auto empty = read_log_page(repo.main(), std::nullopt, 5);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->commits.empty());
  EXPECT_FALSE(empty->more);
  std::vector<std::string> ids;
  // The content changes each round ("0", "1", "2"), because a commit of unchanged files would
  // write nothing and give no new id.
  for (int i = 0; i < 3; ++i) ids.push_back(repo.commit(repo.main(), {{"f", {std::to_string(i), false}}}, "c"));

  auto first = read_log_page(repo.main(), std::nullopt, 2);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->commits.size(), 2U);
  EXPECT_EQ(object_id_hex(first->commits[0].id), ids[2]);
  EXPECT_EQ(object_id_hex(first->commits[1].id), ids[1]);
  // Two of three commits were delivered, so ids[0] is still to come.
  EXPECT_TRUE(first->more);
  ASSERT_TRUE(first->cursor);
  // The cursor names the last commit delivered, not the next one: passing ids[1] back gives a page
  // that starts at its parent, ids[0].
  EXPECT_EQ(object_id_hex(*first->cursor), ids[1]);
  auto second = read_log_page(repo.main(), first->cursor, 2);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->commits.size(), 1U);
  EXPECT_EQ(object_id_hex(second->commits[0].id), ids[0]);
  EXPECT_FALSE(second->more);
  // The end of the chain leaves no cursor, so a caller can't ask for a page beyond it.
  EXPECT_FALSE(second->cursor);
  // The page size equals the length of the chain. A full page alone must not be taken as a sign
  // that more follows.
  auto whole = read_log_page(repo.main(), std::nullopt, 3);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->commits.size(), 3U);
  EXPECT_FALSE(whole->more);

  // The first values outside the range on either side; 1 and 100 below are the last ones inside
  // it.
  for (std::size_t size : {0UL, 101UL}) {
    auto refused = read_log_page(repo.main(), std::nullopt, size);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "local Git limit exceeded: history page size must be 1..=100");
  }
  EXPECT_TRUE(read_log_page(repo.main(), std::nullopt, 1));
  EXPECT_TRUE(read_log_page(repo.main(), std::nullopt, 100));

  // The id of a real, stored object of the wrong type, so the refusal comes from the type and not
  // from a missing object.
  const std::string tree = chomp(repo.git({"rev-parse", ids[0] + "^{tree}"}));
  // The store refuses a cursor that is no commit.
  auto tree_cursor = read_log_page(repo.main(), *parse_object_id(tree), 2);
  ASSERT_FALSE(tree_cursor);
  EXPECT_EQ(tree_cursor.error().text, "ref " + tree + " names a non-commit object");
}

// Covers a root commit without files, reads of single files at a commit, a commit that changes
// nothing, and reads of ids that are no commit.
TEST(BranchRefs, FilesAtACommitAndUnchangedCommits) {
  HistoryRepo repo;
  // The first commit of a branch is written even for an empty set.
  const std::string root = repo.commit(repo.main(), {}, "empty root");
  ASSERT_FALSE(root.empty());
  // The length 3 is given because a string built from the bare literal would end at the NUL and
  // hold just "a". That NUL byte is what separates this file from the text file in the binary
  // checks.
  const std::string id = repo.commit(repo.main(), {{"d/text", {"hello", true}}, {"bin", {std::string("a\0b", 3), false}}}, "two");
  const ObjectId commit = *parse_object_id(id);
  auto text = read_file_at_commit(repo.main(), commit, "d/text");
  ASSERT_TRUE(text && *text);
  EXPECT_EQ((*text)->content, "hello");
  EXPECT_TRUE((*text)->executable);
  EXPECT_FALSE((*text)->binary);
  auto bin = read_file_at_commit(repo.main(), commit, "bin");
  ASSERT_TRUE(bin && *bin);
  EXPECT_TRUE((*bin)->binary);
  // A folder, an unknown name and a path that goes on through a file are all answered with success
  // and no file. Callers can thus tell "not there" from a failed read.
  for (const char* absent : {"d", "missing", "d/text/x"}) {
    auto none = read_file_at_commit(repo.main(), commit, absent);
    ASSERT_TRUE(none) << absent;
    EXPECT_FALSE(*none) << absent;
  }
  // A path that climbs out with ".." is an error, unlike the absent paths above.
  EXPECT_FALSE(read_file_at_commit(repo.main(), commit, "../etc"));

  // The same files again: nothing written, the ref stays.
  auto same = create_commit(repo.main(), testing::complete_snapshot({{"d/text", {"hello", true}}, {"bin", {std::string("a\0b", 3), false}}}),
                            testing::test_commit_info("again"));
  ASSERT_TRUE(same);
  // Success without a commit is how "nothing to do" is reported; callers must check `commit`
  // before they use its id.
  EXPECT_FALSE(same->commit);
  EXPECT_TRUE(same->changes.empty());
  EXPECT_EQ(chomp(repo.git({"rev-parse", "main"})), id);

  const std::string tree = chomp(repo.git({"rev-parse", id + "^{tree}"}));
  auto not_commit = read_commit(repo.main(), *parse_object_id(tree));
  ASSERT_FALSE(not_commit);
  EXPECT_EQ(not_commit.error().display(), "corrupt local Git data: ref " + tree + " names a non-commit object");
  // An id without an object keeps its not-found I/O error, which tells it apart from the
  // corrupt-data error of an object of the wrong type.
  auto missing = read_commit(repo.main(), *parse_object_id(kSomeId));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found_io()) << missing.error().display();
}

// Checks which names are accepted, then follows one branch without a base and one with a base
// through opening, committing and opening again.
TEST(BranchRefs, ManagedBranchesStartAtTheirBaseOrUnborn) {
  HistoryRepo repo;
  const std::string base = repo.commit(repo.main(), {{"f", {"1", false}}}, "base");
  struct NameCase {
    std::string name;
    bool valid;
  };
  // The prefix "wh-" is enough by itself. The two long names mark the limit: 3 + 97 = 100
  // characters pass and 3 + 98 = 101 are refused. "main" is refused too, so the history branch
  // can't be opened as a managed one.
  const NameCase names[] = {{"wh-", true},  {"wh-0a1B-x", true},           {"WH-x", false},
                            {"wh_x", false}, {"wh- x", false},             {"main", false},
                            {"wh-" + std::string(97, 'a'), true},          {"wh-" + std::string(98, 'a'), false}};
  for (const NameCase& c : names) {
    SCOPED_TRACE(c.name);
    auto opened = open_managed_branch(repo.main(), c.name, std::nullopt);
    if (c.valid) {
      EXPECT_TRUE(opened) << opened.error().display();
      continue;
    }
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().display(), "unsupported local Git data: invalid managed branch name");
  }
  auto unborn = open_managed_branch(repo.main(), "wh-unborn", std::nullopt);
  ASSERT_TRUE(unborn);
  // Opening without a base leaves no trace on disk; the ref file is absent until something is
  // committed on the branch.
  EXPECT_FALSE(fs::exists(repo.path() / "refs/heads/wh-unborn"));
  auto log = read_log_page(*unborn, std::nullopt, 10);
  ASSERT_TRUE(log);
  EXPECT_TRUE(log->commits.empty());

  auto based = open_managed_branch(repo.main(), "wh-based", parse_object_id(base).value());
  ASSERT_TRUE(based);
  // With a base the ref is written by the opening itself, before any commit on the branch.
  EXPECT_EQ(read_plain(repo.path() / "refs/heads/wh-based"), base + "\n");
  // The new commit must have the base as its parent and must leave main where it was, although
  // both branches share the same handles.
  const std::string moved = repo.commit(*based, {{"f", {"2", false}}}, "on branch");
  EXPECT_EQ(chomp(repo.git({"rev-parse", "wh-based^"})), base);
  EXPECT_EQ(chomp(repo.git({"rev-parse", "main"})), base);
  // An existing branch keeps its head whatever base is given.
  auto again = open_managed_branch(repo.main(), "wh-based", parse_object_id(base).value());
  ASSERT_TRUE(again);
  // The base given is now one commit behind. Writing it again would drop the commit made on the
  // branch.
  EXPECT_EQ(read_plain(repo.path() / "refs/heads/wh-based"), moved + "\n");
  // A base that is no readable commit leaves the branch unborn.
  auto bad_base = open_managed_branch(repo.main(), "wh-bad", parse_object_id(kSomeId).value());
  ASSERT_FALSE(bad_base);
  EXPECT_FALSE(fs::exists(repo.path() / "refs/heads/wh-bad"));
}

// git's own ref lock: held by git, the engine leaves everything as it is;
// a ref that moved since the commit began is not overwritten.
TEST(BranchRefs, RefUpdatesHonourGitsLockAndRefuseAMovedBranch) {
  // Goes through a lock held by someone else, a ref that moved, a ref that appeared, and finally
  // an update that succeeds.
  HistoryRepo repo;
  const std::string first = repo.commit(repo.main(), {{"f", {"1", false}}}, "first");
  const fs::path ref = repo.path() / "refs/heads/main";
  // git claims a ref by creating this file next to it, so an empty one is enough to look like git
  // at work.
  write_plain(repo.path() / "refs/heads/main.lock", "");
  auto locked = create_commit(repo.main(), testing::complete_snapshot({{"f", {"2", false}}}), testing::test_commit_info("x"));
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().is_already_exists_io());
  EXPECT_EQ(locked.error().display(), "local Git I/O error: lock branch ref: File exists (os error 17)");
  EXPECT_EQ(read_plain(ref), first + "\n");
  // A failed update may remove just a lock it made itself. Deleting this one would let two writers
  // change the ref at once.
  EXPECT_EQ(read_plain(repo.path() / "refs/heads/main.lock"), "");
  fs::remove(repo.path() / "refs/heads/main.lock");

  // The ref moved (another writer) between the start and the update.
  const std::string other = repo.commit(repo.main(), {{"f", {"3", false}}}, "other");
  // The second argument is the new content, the third the content the caller last saw. That is
  // `first`, while the ref already holds `other`, so the write must be refused.
  auto moved = write_branch_ref(repo.main(), object_id_line(*parse_object_id(kSomeId)), first + "\n");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().display(), "unsupported local Git data: branch main was changed by another writer");
  EXPECT_EQ(read_plain(ref), other + "\n");
  // The refusal happens with the lock taken, and the lock must be given back on that way out too;
  // a leftover would block each later update.
  EXPECT_FALSE(fs::exists(repo.path() / "refs/heads/main.lock"));
  // A ref that appeared where none was expected is a change too.
  auto appeared = write_branch_ref(repo.main(), object_id_line(*parse_object_id(kSomeId)), std::nullopt);
  ASSERT_FALSE(appeared);
  EXPECT_EQ(appeared.error().text, "branch main was changed by another writer");
  // The previous content is compared as an id: the case of its digits does not matter.
  std::string upper = other;
  // The cast to unsigned char is needed because `toupper` is undefined for negative values, which
  // a plain char may have.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  write_plain(ref, upper + "\n");
  // The file holds the id in upper case and the caller passes it in lower case. A comparison of
  // bytes would call this a change by another writer.
  ASSERT_TRUE(write_branch_ref(repo.main(), first + "\n", other + "\n"));
  EXPECT_EQ(read_plain(ref), first + "\n");
  EXPECT_EQ(common::os::testing::mode_of(ref), 0600U);
}

// Undoing is a compare and swap: the ref goes back to its earlier content just when it still holds
// what this writer put there. The ids name no stored objects, so the outcome here rests on the
// ref's content alone.
TEST(BranchRefs, RestoringAfterAFailedFlushOnlyUndoesOurOwnWrite) {
  HistoryRepo repo;
  const fs::path ref = repo.path() / "refs/heads/main";
  const std::string ours = std::string(kSomeId) + "\n";
  const std::string previous = std::string(40, 'b') + "\n";
  write_plain(ref, ours);
  ASSERT_TRUE(restore_branch_ref(repo.main(), ours, previous));
  EXPECT_EQ(read_plain(ref), previous);
  // Someone else wrote meanwhile: their ref stays.
  write_plain(ref, std::string(40, 'c') + "\n");
  // The ref holds neither `ours` nor `previous`. The call reports failure and leaves it, since
  // putting `previous` back would lose the other writer's update.
  EXPECT_FALSE(restore_branch_ref(repo.main(), ours, previous));
  EXPECT_EQ(read_plain(ref), std::string(40, 'c') + "\n");
  // No ref before: ours is removed, under the lock.
  write_plain(ref, ours);
  // An absent previous value means the branch was unborn, so the undo has to delete the file
  // rather than write an empty one.
  ASSERT_TRUE(restore_branch_ref(repo.main(), ours, std::nullopt));
  EXPECT_FALSE(fs::exists(ref));
  EXPECT_FALSE(fs::exists(repo.path() / "refs/heads/main.lock"));
}

// git's gc packs refs and objects; the store then refuses rather than
// reading an absent ref as an unborn branch and writing a new root.
TEST(BranchRefs, PackedStateIsRefusedAndGitDoesNotPackOnItsOwn) {
  // The first part lets git's automatic upkeep run on a store with many loose objects; the second
  // packs on purpose and checks that commits and openings are refused.
  HistoryRepo repo;
  repo.commit(repo.main(), {{"f", {"1", false}}}, "first");
  // git judges the number of loose objects by the fan-out folder 17 alone:
  // 40 objects there look like 10,240 to it, well above its threshold of 6,700.
  int in_folder_17 = 0;
  // Ends on hits, not on rounds: one id in 256 begins with a given byte, so about 40 × 256 =
  // 10,240 candidates are hashed on average, and just the 40 hits are written.
  for (int i = 0; in_folder_17 < 40; ++i) {
    const std::string data = "loose object " + std::to_string(i) + "\n";
    // An object id is the hash of a header and the data, the header being type, size and a NUL
    // byte: for i = 0 the data has 15 bytes and the header is "blob 15" plus the NUL. The NUL is
    // added as a string of length 1, since a "\0" literal would add nothing. The first byte of the
    // id names the fan-out folder.
    if (compute_object_id("blob " + std::to_string(data.size()) + std::string(1, '\0') + data).bytes[0] != 0x17) {
      continue;
    }
    ASSERT_TRUE(write_object(repo.main().objects_fd(), "blob", data));
    ++in_folder_17;
  }
  // Not detached, so that anything it would do is done when it returns.
  repo.git({"-c", "gc.autoDetach=false", "gc", "--auto"});
  repo.git({"-c", "gc.autoDetach=false", "maintenance", "run", "--auto"});
  // The "auto = 0" in the repository's config turns the automatic packing off, however many loose
  // objects there are.
  EXPECT_NE(repo.git({"count-objects", "-v"}).find("packs: 0\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(repo.path() / "packed-refs"));
  ASSERT_TRUE(resolve_branch_head(repo.main()));
  // The same upkeep with git's default threshold would have packed them.
  repo.git({"-c", "gc.auto=6700", "-c", "gc.autoDetach=false", "gc", "--auto", "--quiet"});
  // Options given with -c outrank the repository's config, so this run packs. It proves that the
  // quiet result above came from the config and not from too few objects.
  EXPECT_EQ(repo.git({"count-objects", "-v"}).find("packs: 0\n"), std::string::npos);
  auto after_upkeep = resolve_branch_head(repo.main());
  // The same call succeeded before the packing; the refusal comes from the packed state alone.
  ASSERT_FALSE(after_upkeep);
  EXPECT_EQ(after_upkeep.error().text, "packed refs or pack files are not supported");

  struct Case {
    const char* what;
    std::vector<std::string> packing;
  };
  // pack-refs moves just the refs and leaves the objects loose, while gc packs both. Either one
  // must be enough for a refusal.
  const Case cases[] = {{"pack-refs alone", {"pack-refs", "--all"}}, {"gc", {"gc", "-q"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HistoryRepo packed;
    const std::string id = packed.commit(packed.main(), {{"f", {"1", false}}}, "first");
    packed.git(c.packing);
    // Confirms the dangerous state: the loose ref is gone, so a store that looked no further would
    // take main for unborn.
    ASSERT_FALSE(fs::exists(packed.path() / "refs/heads/main"));
    auto made = create_commit(packed.main(), testing::complete_snapshot({{"g", {"2", false}}}), testing::test_commit_info("x"));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().display(), "unsupported local Git data: packed refs or pack files are not supported");
    EXPECT_FALSE(fs::exists(packed.path() / "refs/heads/main"));
    // git still finds the branch through its packed refs, at the commit made before the packing.
    EXPECT_EQ(chomp(packed.git({"rev-parse", "main"})), id);
    EXPECT_FALSE(open_history_store(packed.path().string()));
  }
}

}  // namespace
}  // namespace brackmoor::local_git

namespace brackmoor::local_git {
namespace {

// What stands in place of a stored file or folder is refused, never
// followed or waited on: a link (also a dangling one), a FIFO, a folder
// where a file belongs and a file where a folder belongs.
TEST(RepositoryFiles, NothingButRealFilesAndFoldersIsUsed) {
  // Each row moves one stored item aside, puts something of another type under its name, and
  // expects the exact refusal.
  enum class Swap { Link, DanglingLink, Fifo, Folder, File };
  struct Case {
    const char* name;
    Swap swap;
    std::string text;  // empty: an Io error with `errno_value`
    int errno_value;
  };
  const std::string not_file = "repository object/ref path is not a regular file";
  const std::string not_folder = "repository path contains a reparse point or non-directory";
  // Links and FIFOs are refused by the store's own check, with its text. A folder in place of a
  // file, or a file in place of a folder, fails with the system's EISDIR or ENOTDIR, and those
  // rows leave the text empty.
  const Case cases[] = {
      {"HEAD", Swap::Link, not_file, 0},          {"HEAD", Swap::Fifo, not_file, 0},
      {"HEAD", Swap::Folder, "", EISDIR},         {"refs/heads/main", Swap::DanglingLink, not_file, 0},
      {"refs/heads/main", Swap::Fifo, not_file, 0}, {"refs/heads/main", Swap::Folder, "", EISDIR},
      {"writer.lock", Swap::Link, not_file, 0},   {"writer.lock", Swap::Fifo, not_file, 0},
      {"writer.lock", Swap::Folder, "", EISDIR},  {"refs/heads", Swap::Link, not_folder, 0},
      {"refs/heads", Swap::File, "", ENOTDIR},    {"objects", Swap::DanglingLink, not_folder, 0},
      {"objects", Swap::File, "", ENOTDIR},       {"refs", Swap::Link, not_folder, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " swap " + std::to_string(static_cast<int>(c.swap)));
    HistoryRepo repo;
    // The commit makes sure that "refs/heads/main" exists and can be moved aside.
    const std::string first = repo.commit(repo.main(), {{"f", {"1", false}}}, "first");
    const fs::path target = repo.path() / c.name;
    const fs::path aside = repo.scratch() / "aside";
    // Renaming keeps the real item, so a link can point at valid content. Content that would pass
    // if read shows that the link itself is what gets refused.
    fs::rename(target, aside);
    switch (c.swap) {
      case Swap::Link: fs::create_symlink(aside, target); break;
      case Swap::DanglingLink: fs::create_symlink(repo.scratch() / "nowhere", target); break;
      // Opening a FIFO that has no writer normally blocks a reader, so a store that waited on it
      // would hang this test instead of failing it.
      case Swap::Fifo: ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0); break;
      case Swap::Folder: fs::create_directory(target); break;
      case Swap::File: write_plain(target, ""); break;
    }
    // A fresh opening for folders; a commit on the opened value for files.
    const bool folder = fs::is_directory(aside) && !fs::is_symlink(aside);
    std::optional<LocalGitError> error;
    // The value opened earlier holds handles to the original folders, which stay valid after a
    // rename. A swapped folder can thus be noticed just by opening the path anew.
    if (folder) {
      auto opened = open_history_store(repo.path().string());
      if (!opened) error = opened.error();
    } else {
      auto made = create_commit(repo.main(), testing::complete_snapshot({{"f", {"2", false}}}), testing::test_commit_info("x"));
      if (!made) error = made.error();
    }
    ASSERT_TRUE(error);
    if (c.text.empty()) {
      EXPECT_TRUE(error->is_io(c.errno_value)) << error->display();
    } else {
      EXPECT_EQ(error->text, c.text);
    }
    // Creating a file through a dangling link would make its target appear here.
    EXPECT_FALSE(fs::exists(repo.scratch() / "nowhere"));
    // Just a link to a file has content behind it that a write could have changed; the other swaps
    // are done at this point.
    if (c.swap != Swap::Link || folder) continue;
    // Nothing was written through the link.
    EXPECT_EQ(read_plain(aside), std::string(c.name) == "HEAD" ? std::string(kHeadContent)
                                 : std::string(c.name) == "writer.lock" ? "" : first + "\n");
  }
}

}  // namespace
}  // namespace brackmoor::local_git
