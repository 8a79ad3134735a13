// Objects stored together: none has its name before the batch's commit,
// all of them have it after, and git reads them as its own.
#include "local-git/store/object_batch.h"

#include "local-git/store/loose_object.h"
#include "local-git/store/tests/support/git_oracle.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>

namespace brackmoor::local_git {
namespace {

using common::os::testing::read_plain;
using common::os::testing::write_plain;
using testing::chomp;
using testing::ScratchStore;

// Calls run_git directly because absence is an expected answer: cat-file -e prints nothing and
// tells through its exit code whether the object exists.
bool git_has(const ScratchStore& store, const ObjectId& id) {
  return testing::run_git({"--git-dir=" + store.repo().string(), "cat-file", "-e", object_id_hex(id)}).exit_code == 0;
}

// Tells a kept file from one replaced by identical bytes, which comparing contents could not.
ino_t inode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Follows a batch through adding, committing and being used again. Until commit() the new objects
// exist only as staged files that git cannot find by id.
TEST(ObjectBatch, ObjectsTakeTheirNamesTogetherAtTheCommit) {
  ScratchStore store;
  const std::string known = "stored before the batch\n";
  const ObjectId stored = *parse_object_id(chomp(store.git({"hash-object", "-w", "--stdin"}, known)));
  const ino_t stored_inode = inode_of(store.object_file(object_id_hex(stored)));

  ObjectBatch batch(store.objects());
  std::vector<ObjectId> added;
  for (const std::string& content : {std::string("one\n"), std::string("two\n"), std::string(70'000, 'x')}) {
    auto id = batch.add("blob", content);
    ASSERT_TRUE(id) << id.error().display();
    added.push_back(*id);
  }
  // The same content again is the same object, written once.
  ASSERT_EQ(*batch.add("blob", "two\n"), added[1]);
  // One that is stored already is checked and left as it is.
  ASSERT_EQ(*batch.add("blob", known), stored);
  // The tree refers to the first blob, which has no name yet. add() accepts it, so objects that
  // depend on each other can go into one batch.
  auto tree = batch.add("tree", "100644 one" + std::string(1, '\0') + std::string(added[0].raw()));
  ASSERT_TRUE(tree) << tree.error().display();
  added.push_back(*tree);

  for (const ObjectId& id : added) EXPECT_FALSE(git_has(store, id)) << object_id_hex(id);
  // Four files are expected, for three blobs and the tree; the repeated content and the object
  // that was stored beforehand stage nothing.
  EXPECT_EQ(store.stray_files().size(), added.size()) << "one staged file per new object";

  auto committed = batch.commit();
  ASSERT_TRUE(committed) << committed.error().display();
  for (const ObjectId& id : added) EXPECT_TRUE(git_has(store, id)) << object_id_hex(id);
  EXPECT_EQ(store.git({"cat-file", "-p", object_id_hex(added[2])}), std::string(70'000, 'x'));
  EXPECT_EQ(inode_of(store.object_file(object_id_hex(stored))), stored_inode);
  EXPECT_TRUE(store.stray_files().empty());
  store.git({"fsck", "--full", "--strict"});

  // The batch goes on after its commit; a commit with nothing new is nothing.
  auto later = batch.add("blob", "after the commit\n");
  ASSERT_TRUE(later);
  ASSERT_TRUE(batch.commit());
  EXPECT_TRUE(git_has(store, *later));
  ASSERT_TRUE(batch.commit());
}

// Giving up a batch takes no call: when it goes out of scope its staged files are removed.
TEST(ObjectBatch, ABatchLeftWithoutItsCommitLeavesNothing) {
  ScratchStore store;
  // Declared outside the inner block because it is needed after the batch is destroyed.
  std::optional<ObjectId> id;
  {
    ObjectBatch batch(store.objects());
    id = *batch.add("blob", "never named\n");
    // Shows that a file really was staged; otherwise finding none afterwards would prove nothing.
    ASSERT_FALSE(store.stray_files().empty());
  }
  EXPECT_FALSE(git_has(store, *id));
  EXPECT_TRUE(store.stray_files().empty());
}

// The name is taken between add() and commit(), as another process might do, so the check made
// while adding cannot see it. commit() has to look again: the same object counts as success,
// different bytes as corruption.
TEST(ObjectBatch, ANameTakenBeforeTheCommitIsCheckedAndKept) {
  const std::string wanted = "wanted\n";
  struct Case {
    const char* what;
    bool same_object;  // git stores the very object, else a copy of another object's file
    std::string error;
  };
  const Case cases[] = {
      {"git stored the same object", true, ""},
      {"another object's file under the name", false, "corrupt local Git data: object bytes do not match ID "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchStore store;
    ObjectBatch batch(store.objects());
    auto id = batch.add("blob", wanted);
    ASSERT_TRUE(id);
    const std::filesystem::path target = store.object_file(object_id_hex(*id));
    if (c.same_object) {
      store.git({"hash-object", "-w", "--stdin"}, wanted);
    } else {
      const std::string other = chomp(store.git({"hash-object", "-w", "--stdin"}, "other\n"));
      // This file is a valid stream of another object, so only hashing its contents reveals that
      // it does not belong under the name.
      write_plain(target, read_plain(store.object_file(other)));
    }
    // Taken just before the commit, since in both rows the file must keep its bytes and its inode,
    // whether the commit succeeds or fails.
    const std::string theirs = read_plain(target);
    const ino_t their_inode = inode_of(target);
    auto committed = batch.commit();
    if (c.error.empty()) {
      ASSERT_TRUE(committed) << committed.error().display();
    } else {
      ASSERT_FALSE(committed);
      EXPECT_EQ(committed.error().display().substr(0, c.error.size()), c.error);
    }
    EXPECT_EQ(read_plain(target), theirs);
    EXPECT_EQ(inode_of(target), their_inode);
    // The batch is still alive here, so it is commit() that cleared the staged file, after a
    // failure too, and not the destructor.
    EXPECT_TRUE(store.stray_files().empty());
  }
}

}  // namespace
}  // namespace brackmoor::local_git
