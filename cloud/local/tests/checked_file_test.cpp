/*
 * Runs the checked opening, confirming and reading of local files against a small real tree in a
 * temporary folder. Each test takes an identity from the tree, changes or misnames something, and
 * compares the outcome text with the refusal it expects. The tests for working copies and working
 * directories apply the same approach to whole paths. In builds with fault injection, further
 * tests hook into the moment between opening a file and reading it, and let the file grow or be
 * swapped there.
 */
#include "cloud/local/checked_file.h"

#include "cloud/local/local_paths.h"
#include "cloud/local/local_steps.h"
#include "cloud/local/tests/local_test_support.h"
#include "common/crypto/crypto.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace brackmoor::cloud::local {
namespace {

using namespace testing;

// 25 MiB. The boundary test writes a file of exactly this size and then adds one byte.
constexpr std::uint64_t kPublishLimit = 26'214'400;
const std::string kEscapes = "Working copy escapes the project folder.";

// The tree has one regular file, "notes.txt", and three ways to go wrong: "to-file" is a link to
// that file, "to-project" is a link to a folder above it, and "fifo" is not a regular file. Tests
// may change the tree freely, as gtest builds a new fixture for each one.
class CheckedFile : public ::testing::Test {
 protected:
  CheckedFile() {
    make_folder(dir_ / "project" / ".brackmoor-cloud" / "link");
    write_plain(file_, "working copy");
    make_link(file_, dir_ / "project" / "to-file");
    make_link(dir_ / "project", dir_ / "to-project");
    make_fifo(dir_ / "project" / "fifo");
  }
  // Grows the file in place, so it remains the same inode; a test that needs another file under
  // the name renames or swaps instead.
  void append(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << bytes;
  }
  // Has to stay above file_, whose initializer uses it; members are initialized in the order of
  // their declaration.
  TempDir dir_;
  const fs::path file_ = dir_ / "project" / ".brackmoor-cloud" / "link" / "notes.txt";
};

TEST_F(CheckedFile, OpensOnlyARegularFileWithTheExpectedIdentity) {
  const FileIdentity identity = identity_at(file_);
  const FileIdentity other = identity_at(dir_ / "project");
  struct Case {
    fs::path path;
    std::optional<FileIdentity> expected;
    std::string outcome;
  };
  // The same object can give two refusals: with no expected identity a wrong kind is reported as
  // such, and with one it counts as a changed identity. A link in a folder above the file is a
  // changed identity in either case.
  const Case cases[] = {
      {file_, std::nullopt, "ok"},
      {file_, identity, "ok"},
      {file_, other, kIdentityChanged},
      {dir_ / "project", std::nullopt, kRegularFileRequired},
      {dir_ / "project", identity, kIdentityChanged},
      {dir_ / "project" / "to-file", std::nullopt, kRegularFileRequired},
      {dir_ / "project" / "to-file", identity, kIdentityChanged},
      {dir_ / "project" / "fifo", std::nullopt, kRegularFileRequired},
      {dir_ / "project" / "fifo", identity, kIdentityChanged},
      {dir_ / "to-project" / ".brackmoor-cloud" / "link" / "notes.txt", std::nullopt, kIdentityChanged},
      {dir_ / "project" / "missing", std::nullopt, kOperationFailed},
      {dir_ / "project" / "missing", identity, kIdentityChanged},
      {dir_ / "project" / "." / ".brackmoor-cloud" / "link" / "notes.txt", std::nullopt, kRegularFileRequired},
      {"/", std::nullopt, kRegularFileRequired},
  };
  for (const Case& c : cases) {
    auto opened = open_regular_file(c.path, c.expected);
    EXPECT_EQ(outcome_of(opened), c.outcome) << c.path;
    if (opened) {
      // Read through the returned descriptor, which shows what was really opened. Both rows that
      // succeed name file_, so one identity serves for them.
      EXPECT_EQ(*read_file_identity(opened->get()), identity) << c.path;
    }
  }
  // The table compares only the outcome text, so this checks separately that a missing file can be
  // recognised as not found.
  EXPECT_TRUE(is_not_found(open_regular_file(dir_ / "project" / "missing", std::nullopt)));
}

TEST_F(CheckedFile, AFileReplacedAfterItsIdentityWasTakenIsRefused) {
  const FileIdentity identity = identity_at(file_);
  EXPECT_EQ(outcome_of(check_local_file_unchanged(file_, identity)), "ok");
  auto opened = open_regular_file(file_, identity);
  ASSERT_TRUE(opened);
  // Renamed, not removed: the old inode stays in use, so the new file cannot be given its number
  // and pass for it. The content is equal on purpose, as only the identity may decide.
  fs::rename(file_, dir_ / "project" / "old");
  write_plain(file_, "working copy");
  EXPECT_EQ(outcome_of(confirm_open_file_identity(opened->get(), file_, identity)), kIdentityChanged);
  // Without an expected identity the open file and the one now at the path must still be the same
  // object.
  EXPECT_EQ(outcome_of(confirm_open_file_identity(opened->get(), file_, std::nullopt)), kIdentityChanged);
  EXPECT_EQ(outcome_of(check_local_file_unchanged(file_, identity)), kIdentityChanged);

  fs::remove(file_);
  // The link leads to the very file that is open, so only the link itself can be the reason for
  // the refusal.
  make_link(dir_ / "project" / "old", file_);
  EXPECT_EQ(outcome_of(confirm_open_file_identity(opened->get(), file_, identity)), kIdentityChanged);
}

TEST_F(CheckedFile, ReadsUpToTheLimitAndNotAByteMore) {
  write_plain(dir_ / "project" / "empty", "");
  // An empty file is a successful read of no bytes, not a failure.
  EXPECT_EQ(*read_verified_file(dir_ / "project" / "empty", 10, std::nullopt), "");

  const std::string exact(kPublishLimit, 'e');
  write_plain(file_, exact);
  auto read = read_verified_file(file_, kPublishLimit, identity_at(file_));
  ASSERT_TRUE(read) << outcome_of(read);
  EXPECT_EQ(*read, exact);
  append(file_, "!");
  // The identity is taken again after the append, which leaves the 26,214,401st byte as the reason
  // for the refusal.
  EXPECT_EQ(outcome_of(read_verified_file(file_, kPublishLimit, identity_at(file_))), kRegularFileRequired);
  EXPECT_EQ(outcome_of(read_verified_file(file_, 0, std::nullopt)), kRegularFileRequired);
}

TEST_F(CheckedFile, ReadsOnlyTheExpectedFileThroughRealFolders) {
  const FileIdentity identity = identity_at(file_);
  // The content is 12 bytes, so the limit of 100 plays no part in the refusals below.
  EXPECT_EQ(*read_verified_file(file_, 100, identity), "working copy");
  EXPECT_EQ(outcome_of(read_verified_file(file_, 100, identity_at(dir_ / "project"))), kIdentityChanged);
  EXPECT_EQ(outcome_of(read_verified_file(dir_ / "project" / "to-file", 100, std::nullopt)), kRegularFileRequired);
  EXPECT_EQ(outcome_of(read_verified_file(dir_ / "project" / "fifo", 100, std::nullopt)), kRegularFileRequired);
  EXPECT_EQ(outcome_of(
                read_verified_file(dir_ / "to-project" / ".brackmoor-cloud" / "link" / "notes.txt", 100, std::nullopt)),
            kIdentityChanged);
}

TEST_F(CheckedFile, AWorkingCopyMustLieInsideItsProject) {
  const fs::path project = *canonical_folder(dir_ / "project");
  const FileIdentity identity = identity_at(file_);
  write_plain(dir_ / "outside", "x");
  EXPECT_EQ(outcome_of(check_working_copy_location(file_, project, identity)), "ok");
  // Any folder above the file may serve as the project, not just the one directly holding the link
  // folder.
  EXPECT_EQ(outcome_of(check_working_copy_location(file_, project / ".brackmoor-cloud", identity)), "ok");
  EXPECT_EQ(outcome_of(check_working_copy_location(dir_ / "outside", project, std::nullopt)), kEscapes);
  EXPECT_EQ(outcome_of(check_working_copy_location(file_, project / "other", identity)), kEscapes);
  // The project is given as a link here, and the file's path does not lie below that name,
  // although both lead to the same folder.
  EXPECT_EQ(outcome_of(check_working_copy_location(file_, dir_ / "to-project", identity)), kEscapes);
  // The reverse case: through the link the file does lie in the project, so the answer is a
  // changed identity and not an escape.
  EXPECT_EQ(outcome_of(check_working_copy_location(dir_ / "to-project" / ".brackmoor-cloud" / "link" / "notes.txt",
                                                   project, identity)),
            kIdentityChanged);
}

TEST_F(CheckedFile, AWorkingDirectoryIsAChainOfRealFolders) {
  auto identity = working_directory_identity(dir_ / "project" / ".brackmoor-cloud");
  ASSERT_TRUE(identity);
  EXPECT_EQ(*identity, identity_at(dir_ / "project" / ".brackmoor-cloud"));
  // A link, a folder reached through a link, a missing folder and a regular file all get the same
  // refusal.
  for (const fs::path& refused :
       {dir_ / "to-project", dir_ / "to-project" / ".brackmoor-cloud", dir_ / "project" / "missing", file_}) {
    EXPECT_EQ(outcome_of(working_directory_identity(refused)), kWorkingDirectoryLink) << refused;
  }
}

#ifdef BRACKMOOR_FAULT_INJECTION

// Every buffer a refused read zeroed, summed up.
std::size_t checked_zeroed_bytes = 0;
// Counts a buffer only if each byte is already zero, so a wipe reported too early adds nothing.
// The total is a global because the observer is a plain function and cannot capture.
void checked_record_wipe(std::span<const std::uint8_t> zeroed) noexcept {
  if (std::all_of(zeroed.begin(), zeroed.end(), [](std::uint8_t b) { return b == 0; })) {
    checked_zeroed_bytes += zeroed.size();
  }
}

TEST_F(CheckedFile, AFileThatGrowsPastTheLimitWhileItIsReadIsRefusedAndItsBytesZeroed) {
  // The file starts below the limit of 100,500 and the hook brings it to 101,000, so a check of
  // the size at opening alone would let it through.
  const std::string start(100'000, 's');
  write_plain(file_, start);
  ScopedLocalStepHook hook(
      change_at(LocalStep::BeforeContentRead, [&](const std::string&) { append(file_, std::string(1000, 'g')); }));
  checked_zeroed_bytes = 0;
  const auto previous = common::crypto::set_wipe_observer(&checked_record_wipe);
  auto read = read_verified_file(file_, 100'500, identity_at(file_));
  // Put back before the checks, so that no later wipe is counted or reaches this observer.
  common::crypto::set_wipe_observer(previous);
  EXPECT_EQ(outcome_of(read), kRegularFileRequired);
  // The content held so far and the read area.
  EXPECT_GE(checked_zeroed_bytes, 100'000u);
}

TEST_F(CheckedFile, AFileThatGrowsWithinTheLimitIsReadToItsEnd) {
  ScopedLocalStepHook hook(
      change_at(LocalStep::BeforeContentRead, [&](const std::string&) { append(file_, " and more"); }));
  // 12 bytes at opening and 21 at the end: the size seen first must not cut the read short.
  EXPECT_EQ(*read_verified_file(file_, 100, identity_at(file_)), "working copy and more");
}

TEST_F(CheckedFile, AFileSwappedWhileItIsReadIsRefusedAtTheEnd) {
  ScopedLocalStepHook hook(change_at(
      LocalStep::BeforeContentRead,
      [&](const std::string&) { swap_in_file(file_, dir_ / "project" / "old", "swapped in"); }, "notes.txt"));
  // The open descriptor still reads the original file without an error; the refusal comes from
  // comparing the path with it after the read.
  EXPECT_EQ(outcome_of(read_verified_file(file_, 100, identity_at(file_))), kIdentityChanged);
  EXPECT_EQ(read_plain(file_), "swapped in");
}

#endif

}  // namespace
}  // namespace brackmoor::cloud::local
