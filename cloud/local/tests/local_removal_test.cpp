/*
 * Exercises the removal of temporary cloud files on real folders: the walk that clears the whole
 * temporary folder, the move and delete steps it shares with single removals, and the removal of
 * one file whose identity is known beforehand. An entry is first moved into a holding folder under
 * the name "item" and deleted there only if it is still the expected object. The fault-injection
 * tests use a step hook to change the tree from another thread between those steps, then check
 * that foreign objects survive. A walk reports success when it leaves a replaced object behind,
 * while a single removal reports a changed identity.
 */
#include "cloud/local/local_removal.h"

#include "cloud/local/cloud_folder.h"
#include "cloud/local/holding_folder.h"
#include "cloud/local/local_steps.h"
#include "cloud/local/real_directory.h"
#include "cloud/local/tests/local_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace brackmoor::cloud::local {
namespace {

using namespace testing;

using Names = std::vector<std::string>;

// Gives each test an empty temporary folder and, beside it, an "outside" folder whose file "kept"
// shows whether a removal ever followed a link out.
class RemovalWalk : public ::testing::Test {
 protected:
  RemovalWalk() {
    make_folder(temporary_);
    make_folder(dir_ / "outside");
    write_plain(dir_ / "outside" / "kept", "outside");
  }
  std::expected<void, CloudError> clear() { return clear_cloud_temporary_dir(paths_); }
  /// Every regular file below `folder` whose name is `name`, with its content.
  std::vector<std::string> contents_named(const fs::path& folder, const std::string& name) {
    std::vector<std::string> found;
    // The iterator does not descend into linked folders, so what it finds lies in the tree itself.
    // The search is recursive because a walk may have moved a file into a holding folder whose
    // name the test does not know.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file() && entry.path().filename() == name) found.push_back(read_plain(entry.path()));
    }
    return found;
  }
  TempDir dir_;
  // Members are initialised in declaration order, so dir_ must stay above paths_, and paths_ above
  // temporary_.
  const CloudFolderPaths paths_ = CloudFolderPaths::from_data_folder(dir_.path());
  const fs::path temporary_ = paths_.temporary;
};

TEST_F(RemovalWalk, RemovesFilesAndNestedFoldersButLeavesHoldingFolders) {
  write_plain(temporary_ / "3f2a", "reference");
  write_plain(temporary_ / ".hidden", "x");
  make_folder(temporary_ / "nested" / "a" / "b");
  write_plain(temporary_ / "nested" / "a" / "b" / "deep", "x");
  write_plain(temporary_ / "nested" / "top", "x");
  make_folder(temporary_ / ".cloud-cleanup-old");
  write_plain(temporary_ / ".cloud-cleanup-old" / "item", "left by an earlier walk");
  make_folder(temporary_ / ".cloud-recovery-old");
  write_plain(temporary_ / ".cloud-recovery-old" / "item", "left by a refused removal");

  EXPECT_EQ(outcome_of(clear()), "ok");
  EXPECT_EQ(names_in(temporary_), (Names{".cloud-cleanup-old", ".cloud-recovery-old"}));
  EXPECT_EQ(read_plain(temporary_ / ".cloud-cleanup-old" / "item"), "left by an earlier walk");
  EXPECT_EQ(read_plain(temporary_ / ".cloud-recovery-old" / "item"), "left by a refused removal");
  // Holding folders left in place are no error, however often the walk is repeated.
  EXPECT_EQ(outcome_of(clear()), "ok");
}

TEST_F(RemovalWalk, RemovesFifosSocketsAndLinksWithoutOpeningOrFollowingThem) {
  // Opening a FIFO for reading normally blocks until a writer appears, so a walk that opened
  // entries that way would hang here.
  make_fifo(temporary_ / "fifo");
  make_socket_file(temporary_ / "socket");
  make_link(dir_ / "outside" / "kept", temporary_ / "to-file");
  make_link(dir_ / "outside", temporary_ / "to-folder");
  make_link(dir_ / "gone", temporary_ / "dangling");
  make_folder(temporary_ / "folder");
  make_link(dir_ / "outside", temporary_ / "folder" / "inner-link");

  EXPECT_EQ(outcome_of(clear()), "ok");
  EXPECT_TRUE(names_in(temporary_).empty());
  // What the links named is untouched.
  EXPECT_EQ(names_in(dir_ / "outside"), (Names{"kept"}));
  EXPECT_EQ(read_plain(dir_ / "outside" / "kept"), "outside");
}

TEST_F(RemovalWalk, ATreeAsDeepAsTheLimitIsRemovedAndADeeperOneFailsTheWalk) {
  fs::path deepest = temporary_ / "limit";
  // The top folder counts as the first level, so the loop adds one "d" fewer than the limit. A
  // limit of 3 would give "limit/d/d", three folders deep.
  for (std::size_t level = 1; level < kRemovalDepthLimit; ++level) deepest /= "d";
  make_folder(deepest);
  write_plain(deepest / "marker", "64");
  EXPECT_EQ(outcome_of(clear()), "ok");
  EXPECT_TRUE(names_in(temporary_).empty());

  fs::path deeper = temporary_ / "over";
  // With <= the loop adds one more level than above, which puts this tree just one folder past the
  // limit.
  for (std::size_t level = 1; level <= kRemovalDepthLimit; ++level) deeper /= "d";
  make_folder(deeper);
  write_plain(deeper / "marker", "65");
  EXPECT_EQ(outcome_of(clear()), kOperationFailed);
  // The marker must survive the failed walk, but its place is not fixed, since folders above it
  // may already have been moved.
  EXPECT_EQ(contents_named(temporary_, "marker"), (Names{"65"}));
}

TEST_F(RemovalWalk, ANestedHoldingFolderLeftBehindDoesNotStopTheWalk) {
  // "sub" cannot be deleted while the recovery folder stays inside it, so the walk has to leave it
  // in a cleanup folder and still go on to the other entries.
  make_folder(temporary_ / "sub" / ".cloud-recovery-x");
  write_plain(temporary_ / "sub" / ".cloud-recovery-x" / "item", "recover me");
  write_plain(temporary_ / "sub" / "plain", "x");
  write_plain(temporary_ / "after", "x");
  EXPECT_EQ(outcome_of(clear()), "ok");
  EXPECT_EQ(contents_named(temporary_, "item"), (Names{"recover me"}));
  EXPECT_TRUE(contents_named(temporary_, "plain").empty());
  EXPECT_FALSE(fs::exists(temporary_ / "after"));
  EXPECT_EQ(names_starting(temporary_, kCleanupFolderPrefix).size(), 1u);
}

TEST_F(RemovalWalk, ATemporaryFolderThatIsNoRealFolderIsRefused) {
  EXPECT_EQ(outcome_of(clear()), "ok");
  fs::remove(temporary_);
  // A missing folder is told apart from a wrong one: this error answers is_not_found, while a link
  // or a plain file in its place gives the storage sentence.
  EXPECT_TRUE(is_not_found(clear()));
  make_link(dir_ / "outside", temporary_);
  EXPECT_EQ(outcome_of(clear()), kStorageFailed);
  // The link led to a real folder with content; that the content is still there shows the walk did
  // not go through it.
  EXPECT_EQ(names_in(dir_ / "outside"), (Names{"kept"}));
  fs::remove(temporary_);
  write_plain(temporary_, "file");
  EXPECT_EQ(outcome_of(clear()), kStorageFailed);
}

#ifdef BRACKMOOR_FAULT_INJECTION

TEST_F(RemovalWalk, AnEntryReplacedByALinkAfterTheListingIsLeftAloneWithItsTarget) {
  make_folder(temporary_ / "victim");
  write_plain(temporary_ / "victim" / "inside", "x");
  write_plain(temporary_ / "other", "x");
  bool swapped = false;
  ScopedLocalStepHook hook(change_at(LocalStep::AfterListing, [&](const std::string&) {
    // The exchange returns the old value, so the swap runs once however often a listing is
    // reached. A second rename would try to put the link over the folder "victim-moved" and throw,
    // and an exception leaving the other thread ends the process.
    if (std::exchange(swapped, true)) return;
    fs::rename(temporary_ / "victim", dir_ / "victim-moved");
    make_link(dir_ / "outside", temporary_ / "victim");
  }));
  EXPECT_EQ(outcome_of(clear()), "ok");
  // "other" is gone and the walk succeeded, so the replaced entry was passed over without stopping
  // the rest.
  EXPECT_EQ(names_in(temporary_), (Names{"victim"}));
  EXPECT_TRUE(fs::is_symlink(temporary_ / "victim"));
  EXPECT_EQ(names_in(dir_ / "outside"), (Names{"kept"}));
  EXPECT_EQ(names_in(dir_ / "victim-moved"), (Names{"inside"}));
}

TEST_F(RemovalWalk, AnEntryGoneBetweenTheListingAndItsOpeningStopsTheWalk) {
  write_plain(temporary_ / "gone", "x");
  // No run-once guard is needed here, because fs::remove on a missing name returns false and does
  // not throw.
  ScopedLocalStepHook hook(
      change_at(LocalStep::AfterListing, [&](const std::string&) { fs::remove(temporary_ / "gone"); }));
  auto cleared = clear();
  EXPECT_EQ(outcome_of(cleared), kOperationFailed);
  // The sentence is the general one, but the error still carries the cause. An entry that vanished
  // ends the walk, whereas one that was replaced is passed over.
  EXPECT_TRUE(is_not_found(cleared));
}

TEST_F(RemovalWalk, AnObjectSwappedInBeforeTheMoveIsPutBackAndTheWalkGoesOn) {
  write_plain(temporary_ / "a-victim", "ours");
  write_plain(temporary_ / "b-other", "x");
  // The hook is limited to "a-victim", so "b-other" is moved undisturbed and its removal shows
  // that the walk went on.
  ScopedLocalStepHook hook(change_at(
      LocalStep::BeforeMove,
      [&](const std::string& name) {
        swap_in_file(temporary_ / name, dir_ / "outside" / "moved-away", "someone else's");
      },
      "a-victim"));
  EXPECT_EQ(outcome_of(clear()), "ok");
  // One name left also means that no holding folder remains once the foreign file has been put
  // back.
  EXPECT_EQ(names_in(temporary_), (Names{"a-victim"}));
  EXPECT_EQ(read_plain(temporary_ / "a-victim"), "someone else's");
  EXPECT_EQ(read_plain(dir_ / "outside" / "moved-away"), "ours");
}

TEST_F(RemovalWalk, AnItemReplacedInItsHoldingFolderIsLeftThere) {
  write_plain(temporary_ / "victim", "ours");
  // At this step the hook is given the holding folder's name, not the entry's, and the entry
  // already sits in it as "item".
  ScopedLocalStepHook hook(change_at(LocalStep::BeforeDelete, [&](const std::string& holding) {
    swap_in_file(temporary_ / holding / "item", temporary_ / holding / "renamed", "someone else's");
  }));
  EXPECT_EQ(outcome_of(clear()), "ok");
  const auto holding = names_starting(temporary_, kCleanupFolderPrefix);
  ASSERT_EQ(holding.size(), 1u);
  EXPECT_EQ(read_plain(temporary_ / holding[0] / "item"), "someone else's");
  // Even the original file stays once it has been renamed: the delete goes by the name "item" and
  // does not search for the object.
  EXPECT_EQ(read_plain(temporary_ / holding[0] / "renamed"), "ours");
}

#endif

TEST(HoldingFolder, AMoveNeverReplacesAndADeleteTakesOnlyTheProvenObject) {
  TempDir dir;
  make_folder(dir / "held");
  write_plain(dir / "held" / "item", "already held");
  write_plain(dir / "entry", "entry");
  make_folder(dir / "held" / "full");
  write_plain(dir / "held" / "full" / "x", "x");
  auto folder = open_real_directory(dir.path());
  auto held = open_real_directory(dir / "held");
  auto entry = open_relative(folder->get(), "entry", RelativeOpen::Object);
  ASSERT_TRUE(folder && held && entry);
  // The key is read through the open descriptor before the move. A rename keeps the inode, so the
  // same key still identifies the file once it is called "free".
  const FileKey key = *read_file_key(entry->get());

  // The target name is taken, so the move must fail and leave the source where it was; the next
  // move, to a free name, depends on that.
  EXPECT_EQ(outcome_of(move_into_directory(entry->get(), folder->get(), "entry", held->get(), "item")),
            kIdentityChanged);
  EXPECT_EQ(read_plain(dir / "held" / "item"), "already held");
  EXPECT_EQ(outcome_of(move_into_directory(entry->get(), folder->get(), "entry", held->get(), "free")), "ok");
  EXPECT_FALSE(fs::exists(dir / "entry"));

  // The key of a real but different object, so the refusal comes from the comparison and not from
  // a malformed key.
  const FileKey other = *read_file_key(held->get());
  EXPECT_EQ(outcome_of(delete_on_close(held->get(), "free", other)), kIdentityChanged);
  EXPECT_EQ(read_plain(dir / "held" / "free"), "entry");
  EXPECT_EQ(outcome_of(delete_on_close(held->get(), "free", key)), "ok");
  // The key is right but the name is gone, and this too counts as a changed identity.
  // remove_verified_file differs: it answers "ok" for a missing file.
  EXPECT_EQ(outcome_of(delete_on_close(held->get(), "free", key)), kIdentityChanged);
  const FileKey full{identity_at(dir / "held" / "full").volume_serial.value(),
                     identity_at(dir / "held" / "full").file_index.value()};
  // The key is correct here, but the folder still holds "x", so it cannot be removed and stays.
  EXPECT_EQ(outcome_of(delete_on_close(held->get(), "full", full)), kIdentityChanged);
  EXPECT_EQ(names_in(dir / "held"), (Names{"full", "item"}));

  // The whole prefix with its final hyphen must stand at the start of the name. Nothing needs to
  // follow it, so ".cloud-recovery-" alone counts.
  for (const auto& [name, holding] : std::vector<std::pair<std::string, bool>>{{".cloud-cleanup-1", true},
                                                                               {".cloud-recovery-", true},
                                                                               {".cloud-cleanup", false},
                                                                               {"cloud-cleanup-1", false},
                                                                               {"x.cloud-recovery-1", false}}) {
    EXPECT_EQ(is_holding_folder_name(name), holding) << name;
  }
}

// Keeps the file to remove in a folder of its own, so that a leftover recovery folder shows up in
// names_in(folder_).
class VerifiedRemoval : public ::testing::Test {
 protected:
  VerifiedRemoval() {
    make_folder(folder_);
    write_plain(file_, "copy");
    write_plain(dir_ / "target", "target");
  }
  TempDir dir_;
  const fs::path folder_ = dir_ / "temporary";
  const fs::path file_ = folder_ / "3f2a";
};

TEST_F(VerifiedRemoval, RemovesTheExpectedFileAndLeavesNoHoldingFolder) {
  write_plain(folder_ / "neighbour", "x");
  EXPECT_EQ(outcome_of(remove_verified_file(file_, identity_at(file_))), "ok");
  EXPECT_EQ(names_in(folder_), (Names{"neighbour"}));
  // The file is already gone, so the call succeeds even though the identity passed belongs to the
  // neighbour.
  EXPECT_EQ(outcome_of(remove_verified_file(file_, identity_at(folder_ / "neighbour"))), "ok");
}

TEST_F(VerifiedRemoval, RefusesEverythingButTheExpectedRegularFile) {
  const FileIdentity identity = identity_at(file_);
  make_link(dir_ / "target", folder_ / "link");
  make_fifo(folder_ / "fifo");
  make_folder(folder_ / "folder");
  make_link(folder_, dir_ / "to-folder");
  FileIdentity with_time = identity;
  // Device and inode still match the file; the creation time alone must be enough for a refusal.
  with_time.created_ns = 1;
  struct Case {
    fs::path path;
    FileIdentity expected;
  };
  // The link, FIFO and folder are each given their own true identity, so only their type can be
  // the reason. The last four rows name the right identity but a path that runs through a link,
  // has no final name, is relative or contains a dot component.
  const Case cases[] = {
      {file_, identity_at(dir_ / "target")},
      {file_, with_time},
      {folder_ / "link", identity_at(folder_ / "link")},
      {folder_ / "fifo", identity_at(folder_ / "fifo")},
      {folder_ / "folder", identity_at(folder_ / "folder")},
      {dir_ / "to-folder" / "3f2a", identity},
      {"/", identity},
      {"temporary/3f2a", identity},
      {folder_ / "." / "3f2a", identity},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome_of(remove_verified_file(c.path, c.expected)), kIdentityChanged) << c.path;
  // The refusals leave no recovery folder behind, and the list shows that nothing was moved or
  // removed.
  EXPECT_EQ(names_in(folder_), (Names{"3f2a", "fifo", "folder", "link"}));
  EXPECT_EQ(read_plain(file_), "copy");
  EXPECT_EQ(read_plain(dir_ / "target"), "target");
}

#ifdef BRACKMOOR_FAULT_INJECTION

TEST_F(VerifiedRemoval, AFileSwappedInBeforeTheMoveIsPutBackAndNothingIsRemoved) {
  ScopedLocalStepHook hook(change_at(
      LocalStep::BeforeMove, [&](const std::string&) { swap_in_file(file_, dir_ / "moved-away", "someone else's"); }));
  // The identity is an argument, so it is taken before the call begins and the hook can run; it
  // describes the original file, not the one swapped in.
  EXPECT_EQ(outcome_of(remove_verified_file(file_, identity_at(file_))), kIdentityChanged);
  EXPECT_EQ(names_in(folder_), (Names{"3f2a"}));
  EXPECT_EQ(read_plain(file_), "someone else's");
  EXPECT_EQ(read_plain(dir_ / "moved-away"), "copy");
}

TEST_F(VerifiedRemoval, AFileReplacedInTheRecoveryFolderStaysThere) {
  ScopedLocalStepHook hook(change_at(LocalStep::BeforeDelete, [&](const std::string& holding) {
    swap_in_file(folder_ / holding / "item", folder_ / holding / "renamed", "someone else's");
  }));
  // The same swap during a walk gives "ok"; a caller that asked for one particular file is told
  // that it was not removed.
  EXPECT_EQ(outcome_of(remove_verified_file(file_, identity_at(file_))), kIdentityChanged);
  const auto recovery = names_starting(folder_, kRecoveryFolderPrefix);
  // Stops the test before recovery[0] is used on an empty list.
  ASSERT_EQ(recovery.size(), 1u);
  EXPECT_EQ(names_in(folder_ / recovery[0]), (Names{"item", "renamed"}));
  EXPECT_EQ(read_plain(folder_ / recovery[0] / "item"), "someone else's");
  EXPECT_EQ(read_plain(folder_ / recovery[0] / "renamed"), "copy");
}

#endif

}  // namespace
}  // namespace brackmoor::cloud::local
