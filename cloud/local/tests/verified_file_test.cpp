/*
 * Runs create_verified_file in a temporary folder and checks the answer, the bytes and the
 * folder's listing, so that a leftover temporary file shows up as an extra name. The tests under
 * BRACKMOOR_FAULT_INJECTION change the disk from a hook in the middle of a creation, just before
 * or just after the file gets its name. They show which file survives when someone else's file or
 * folder takes the place.
 */
#include "cloud/local/verified_file.h"

#include "cloud/local/local_steps.h"
#include "cloud/local/tests/local_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackmoor::cloud::local {
namespace {

using namespace testing;

using Names = std::vector<std::string>;
const std::string kNameExists = "A file with that name already exists.";

// The paths are built from the members above them, so dir_, folder_ and file_ must stay declared
// in this order.
class VerifiedFile : public ::testing::Test {
 protected:
  VerifiedFile() { make_folder(folder_); }
  TempDir dir_;
  const fs::path folder_ = dir_ / "link-id";
  const fs::path file_ = folder_ / "notes.txt";
};

TEST_F(VerifiedFile, CreatesAPrivateFileWithTheBytesAndAnswersItsIdentity) {
  // With a umask of 0 nothing is masked away, so 0600 must be what the code itself asks for; a
  // file asked for with 0666 would show as 0666.
  const mode_t previous = ::umask(0);
  auto made = create_verified_file(file_, "downloaded", identity_at(folder_));
  ::umask(previous);
  ASSERT_TRUE(made) << outcome_of(made);
  EXPECT_EQ(*made, identity_at(file_));
  EXPECT_EQ(read_plain(file_), "downloaded");
  EXPECT_EQ(mode_of(file_), 0600);
  EXPECT_EQ(names_in(folder_), (Names{"notes.txt"}));

  // No bytes and no expected folder are both valid input.
  auto empty = create_verified_file(folder_ / "empty", "", std::nullopt);
  ASSERT_TRUE(empty) << outcome_of(empty);
  EXPECT_EQ(read_plain(folder_ / "empty"), "");
}

TEST_F(VerifiedFile, ATakenNameIsLeftAsItIs) {
  write_plain(file_, "theirs");
  // The link's target doesn't exist, so a check that followed links would find the name free. It
  // has to count as taken, and the target must not appear.
  make_link(dir_ / "target", folder_ / "link");
  make_folder(folder_ / "sub");
  for (const char* name : {"notes.txt", "link", "sub"}) {
    EXPECT_EQ(outcome_of(create_verified_file(folder_ / name, "ours", std::nullopt)), kNameExists) << name;
  }
  EXPECT_EQ(read_plain(file_), "theirs");
  EXPECT_FALSE(fs::exists(dir_ / "target"));
  EXPECT_EQ(names_in(folder_), (Names{"link", "notes.txt", "sub"}));
}

TEST_F(VerifiedFile, NothingIsCreatedOutsideTheExpectedRealFolder) {
  make_folder(dir_ / "other");
  make_link(folder_, dir_ / "to-folder");
  FileIdentity with_time = identity_at(folder_);
  with_time.created_ns = 1;
  struct Case {
    fs::path path;
    std::optional<FileIdentity> expected_folder;
    std::string outcome;
  };
  // The second row has the right device and file numbers and is refused for its creation time
  // alone. The last four paths are refused for their form; the one with a missing folder is well
  // formed and fails on opening.
  const Case cases[] = {
      {file_, identity_at(dir_ / "other"), kIdentityChanged},
      {file_, with_time, kIdentityChanged},
      {dir_ / "to-folder" / "notes.txt", std::nullopt, kIdentityChanged},
      {folder_ / "missing" / "notes.txt", std::nullopt, kOperationFailed},
      {"/", std::nullopt, kRegularFileRequired},
      {folder_.native() + "/", std::nullopt, kRegularFileRequired},
      {"notes.txt", std::nullopt, kRegularFileRequired},
      {folder_ / ".." / "notes.txt", std::nullopt, kRegularFileRequired},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome_of(create_verified_file(c.path, "ours", c.expected_folder)), c.outcome) << c.path;
  }
  EXPECT_TRUE(names_in(folder_).empty());
  EXPECT_TRUE(names_in(dir_ / "other").empty());
  EXPECT_EQ(names_in(dir_.path()), (Names{"link-id", "other", "to-folder"}));
}

#ifdef BRACKMOOR_FAULT_INJECTION

TEST_F(VerifiedFile, ANameTakenWhileTheFileIsWrittenIsLeftAndNoPartialFileStays) {
  // The hook runs after the early check found the name free, so only the rename that doesn't
  // replace can notice the other file.
  ScopedLocalStepHook hook(change_at(
      LocalStep::BeforePublish, [&](const std::string&) { write_plain(file_, "theirs"); }, "notes.txt"));
  EXPECT_EQ(outcome_of(create_verified_file(file_, "ours", std::nullopt)), kNameExists);
  EXPECT_EQ(read_plain(file_), "theirs");
  EXPECT_EQ(names_in(folder_), (Names{"notes.txt"}));
}

// The clean-up compares the file's key first, and so leaves the swapped file under that name
// alone.
TEST_F(VerifiedFile, AFileSwappedAfterItGotItsNameFailsTheConfirmationAndTheSwappedFileStays) {
  ScopedLocalStepHook hook(change_at(LocalStep::AfterPublish,
                                     [&](const std::string&) { swap_in_file(file_, dir_ / "ours-moved", "theirs"); }));
  EXPECT_EQ(outcome_of(create_verified_file(file_, "ours", std::nullopt)), kIdentityChanged);
  EXPECT_EQ(read_plain(file_), "theirs");
  EXPECT_EQ(names_in(folder_), (Names{"notes.txt"}));
  // Ours was whole when it was taken away.
  EXPECT_EQ(read_plain(dir_ / "ours-moved"), "ours");
}

// The path now leads to a new, empty folder and the confirmation fails, while the open descriptor
// still refers to the moved one, where the file is removed.
TEST_F(VerifiedFile, AFolderSwappedAfterThePublishRemovesTheNewFileFromWhereItWent) {
  ScopedLocalStepHook hook(change_at(LocalStep::AfterPublish, [&](const std::string&) {
    fs::rename(folder_, dir_ / "moved-folder");
    make_folder(folder_);
  }));
  EXPECT_EQ(outcome_of(create_verified_file(file_, "ours", std::nullopt)), kIdentityChanged);
  EXPECT_TRUE(names_in(folder_).empty());
  EXPECT_TRUE(names_in(dir_ / "moved-folder").empty());
}

#endif

}  // namespace
}  // namespace brackmoor::cloud::local
