/*
 * Checks the steps before and during a write: opening the target's folder without following links,
 * opening or reading the file already there, and placing a new one through a temporary file.
 * Results often nest an optional in an expected: an error is a refusal, while an empty optional
 * means that nothing exists there yet. Folders and files are compared by device and inode number,
 * which proves that the descriptor belongs to the intended object and not just to the same path.
 */
#include "files/paths/temp_file.h"
#include "files/paths/tests/support/project_dir.h"
#include "files/paths/write_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace brackmoor::files {
namespace {

namespace fs = std::filesystem;
using testing::ProjectDir;

// Written out in full, so a changed message or kind fails the tests.
const FileError kLinkRefusal{"Writing through symlinks is not allowed.", FileErrorKind::LinkRefused};
const FileError kComponentRefusal{"A path component is not a directory.", FileErrorKind::InvalidArgument};
const FileError kNotRegularTarget{"Not a regular file.", FileErrorKind::NotRegularFile};
const FileError kNotWritable{"File is not writable.", FileErrorKind::NotPermitted};
const FileError kHardLinks{
    "File has multiple hard links; replacing it would separate them. The file was not modified.",
    FileErrorKind::ReplacementRefused};

/// The identity `stat` gives for `path`.
FileIdentity stat_identity(const fs::path& path) {
  // lstat does not follow a link at the end of `path`, so a link there would give its own identity
  // and not that of its target.
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

/// The identity of the folder open at `fd`.
FileIdentity folder_identity(const ParentDirectory& dir) {
  auto identity = file_identity(dir->get());
  return identity ? *identity : FileIdentity{};
}

TEST(OpenParentDirectoryTest, WalksRealFoldersOnlyAndNeverFollowsALink) {
  ProjectDir dir;
  dir.file("a/b/file.txt", "x");
  dir.file("plain.txt", "x");
  dir.fifo("pipe");
  dir.link("inside-link", dir.at("a"));
  dir.link("outside-link", dir.outside());
  const fs::path root = dir.project();

  struct Case {
    // The last component is the file's own name and is not opened or required to exist:
    // {"new.txt"} gives the root.
    RelativePath components;
    // Holds three outcomes: a path to compare with, an empty path for "no such folder", or the
    // expected refusal.
    std::expected<fs::path, FileError> folder;  // the folder that must be opened
  };
  // The ".." row is built by hand and skips the parser, so open_parent_directory has to refuse it
  // itself. It answers with the relative path text, not the parser's traversal text.
  const Case cases[] = {
      {{"new.txt"}, root},
      {{"a", "b", "file.txt"}, dir.at("a/b")},
      {{"a", "b", "c", "d.txt"}, fs::path()},  // missing: none
      {{"plain.txt", "x.txt"}, std::unexpected(kComponentRefusal)},
      {{"pipe", "x.txt"}, std::unexpected(kComponentRefusal)},
      {{"inside-link", "b", "file.txt"}, std::unexpected(kLinkRefusal)},
      {{"outside-link", "x.txt"}, std::unexpected(kLinkRefusal)},
      {{"a", "..", "x.txt"}, std::unexpected(FileError{"Use a relative project path.", FileErrorKind::PathRefused})},
  };
  for (const auto& c : cases) {
    auto opened = open_parent_directory(root, c.components, false);
    const std::string shown = join_components(c.components);
    // Must stop the test on a mismatch, because the branches below read the error or the value
    // according to c.folder.
    ASSERT_EQ(opened.has_value(), c.folder.has_value()) << shown;
    if (!c.folder) {
      EXPECT_EQ(opened.error(), c.folder.error()) << shown;
    } else if (c.folder->empty()) {
      EXPECT_FALSE(opened->has_value()) << shown;
    } else {
      ASSERT_TRUE(opened->has_value()) << shown;
      EXPECT_EQ(folder_identity(*opened), stat_identity(*c.folder)) << shown;
    }
  }
  // The lookup of a/b/c/d.txt with creation off must not have made the missing folder.
  EXPECT_FALSE(fs::exists(dir.at("a/b/c")));
}

// The same components are tried with creation off and then on, so the flag is the only difference
// between the two results.
TEST(OpenParentDirectoryTest, CreatesMissingFoldersOnlyWhenAsked) {
  ProjectDir dir;
  const RelativePath components{"new", "deeper", "file.txt"};
  auto missing = open_parent_directory(dir.project(), components, false);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  EXPECT_FALSE(fs::exists(dir.at("new")));

  auto created = open_parent_directory(dir.project(), components, true);
  // The outer value means no refusal, the inner one that a folder is open.
  ASSERT_TRUE(created.has_value() && created->has_value());
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir.at("new/deeper"))));
  EXPECT_EQ(folder_identity(*created), stat_identity(dir.at("new/deeper")));

  // Creating never goes through a link either.
  dir.link("escape", dir.outside());
  // The outside folder is real and reachable through the link, so creating "made" would succeed if
  // the link were followed.
  EXPECT_EQ(open_parent_directory(dir.project(), {"escape", "made", "f.txt"}, true), std::unexpected(kLinkRefusal));
  EXPECT_FALSE(fs::exists(dir.outside() / "made"));
}

// Gives each test a fresh project and opens targets relative to a descriptor of its top folder, as
// the functions under test expect.
class ExistingTargetTest : public ::testing::Test {
 protected:
  ParentDirectory root_dir() const {
    // The single component "x" is the file name, which the walk leaves alone, so the folder opened
    // is the project itself.
    auto opened = open_parent_directory(dir.project(), {"x"}, false);
    return opened ? std::move(*opened) : ParentDirectory{};
  }

  std::expected<std::optional<ExistingTarget>, FileError> read(std::string_view name) const {
    // The temporary folder descriptor lives until the call returns. The text is what an oversized
    // file must be refused with.
    return read_existing_target(root_dir(), name, "Too big for this test.", {});
  }

  ProjectDir dir;
};

// Opening for writing is stricter than opening for checking: a read-only file and a file with two
// names are refused for the first and accepted for the second. Links, folders and FIFOs are
// refused for both.
TEST_F(ExistingTargetTest, RefusesEverythingButOneSingleLinkedWritableRegularFile) {
  dir.file("plain.txt", "plain");
  dir.folder("folder");
  dir.fifo("pipe");
  dir.link("inside-link", "plain.txt");
  // Nothing exists at this link's target, yet the answer must be the link refusal and not
  // "absent", or a caller could go on to create a file there.
  dir.link("outside-link", dir.outside() / "x");
  dir.file("read-only.txt", "ro");
  fs::permissions(dir.at("read-only.txt"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  dir.file("linked.txt", "two names");
  // Both names now share one inode with a link count of 2. Replacing one name by a new file would
  // leave the other on the old content.
  fs::create_hard_link(dir.at("linked.txt"), dir.at("second-name.txt"));

  struct Case {
    std::string name;
    std::optional<FileError> for_writing;  // none: opens
    std::optional<FileError> for_checking;
  };
  const Case cases[] = {
      {"plain.txt", std::nullopt, std::nullopt},
      {"folder", kNotRegularTarget, kNotRegularTarget},
      {"pipe", kNotRegularTarget, kNotRegularTarget},
      {"inside-link", kLinkRefusal, kLinkRefusal},
      {"outside-link", kLinkRefusal, kLinkRefusal},
      {"read-only.txt", kNotWritable, std::nullopt},
      {"linked.txt", kHardLinks, std::nullopt},
  };
  auto folder = root_dir();
  for (const auto& c : cases) {
    for (bool for_writing : {true, false}) {
      auto opened = open_existing_target(folder->get(), c.name, for_writing);
      const auto& expected = for_writing ? c.for_writing : c.for_checking;
      if (expected) {
        EXPECT_EQ(opened, std::unexpected(*expected)) << c.name << " " << for_writing;
      } else {
        ASSERT_TRUE(opened.has_value() && opened->has_value()) << c.name << " " << for_writing;
        // The descriptor must belong to the very file that the name shows in the folder.
        EXPECT_EQ((*opened)->identity, stat_identity(dir.at(c.name))) << c.name;
      }
    }
  }

  // A missing file is no error, even for writing: the empty optional tells the caller that the
  // name is free.
  auto absent = open_existing_target(folder->get(), "missing.txt", true);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());

  auto linked = open_existing_target(folder->get(), "linked.txt", false);
  ASSERT_TRUE(linked.has_value() && linked->has_value());
  EXPECT_EQ((*linked)->link_count, 2u);
  EXPECT_EQ(check_single_link((*linked)->fd.get()), std::unexpected(kHardLinks));
  fs::remove(dir.at("second-name.txt"));
  // The same descriptor passes once the second name is gone, so the check has to ask the system
  // again. The link_count stored at opening would still say 2.
  EXPECT_TRUE(check_single_link((*linked)->fd.get()).has_value());
}

// Root passes ordinary permission checks, so a trial of access alone would call such a file
// writable. The mode bits have to be looked at as well.
TEST_F(ExistingTargetTest, AFileWithoutWriteBitsIsReadOnlyEvenForRoot) {
  // With write bits for its owner only, the answer depends on who asks.
  dir.file("owner-only.txt", "x");
  fs::permissions(dir.at("owner-only.txt"), fs::perms::owner_read | fs::perms::owner_write);
  auto folder = root_dir();
  EXPECT_TRUE(open_existing_target(folder->get(), "owner-only.txt", true).has_value());

  dir.file("no-write-bits.txt", "x");
  // Only the owner's read bit is left, so no one has a write bit and the file counts as read-only
  // for every user.
  fs::permissions(dir.at("no-write-bits.txt"), fs::perms::owner_read);
  EXPECT_EQ(open_existing_target(folder->get(), "no-write-bits.txt", true), std::unexpected(kNotWritable));
}

// The limit is inclusive: 1,000,000 bytes are read in full and 1,000,001 are refused, with the
// caller's text.
TEST_F(ExistingTargetTest, ReadsUpToOneMegabyteWithTheIdentityItReadFrom) {
  const std::string exact(1'000'000, 'e');
  dir.file("exact.txt", exact);
  dir.file("over.txt", std::string(1'000'001, 'o'));

  auto read_exact = read("exact.txt");
  ASSERT_TRUE(read_exact.has_value() && read_exact->has_value());
  EXPECT_EQ((*read_exact)->bytes, exact);
  EXPECT_EQ((*read_exact)->identity, stat_identity(dir.at("exact.txt")));

  EXPECT_EQ(read("over.txt"), std::unexpected(FileError{"Too big for this test.", FileErrorKind::SizeLimit}));
  auto absent = read("missing.txt");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
  // An empty ParentDirectory stands for a missing folder. A file in it is reported as absent, not
  // as an error, so callers need no separate case.
  auto in_missing_folder = read_existing_target(ParentDirectory{}, "x.txt", "unused", {});
  ASSERT_TRUE(in_missing_folder.has_value());
  EXPECT_FALSE(in_missing_folder->has_value());
}

TEST(TempFileTest, NamesAreHiddenBesideTheTargetCutAtACharacterAndNeverRepeat) {
  const std::string first = temp_file_name("notes.md");
  const std::string second = temp_file_name("notes.md");
  // The names differ even if both calls read the same clock value, because the counter moves on
  // with each call.
  EXPECT_NE(first, second);
  const std::string prefix = ".notes.md." + std::to_string(::getpid()) + "-";
  EXPECT_TRUE(first.starts_with(prefix)) << first;
  EXPECT_TRUE(first.ends_with(".qm-tmp")) << first;

  // 95 ASCII bytes and a two-byte character: the character does not fit in 96.
  const std::string long_name = std::string(95, 'n') + "\xc3\xa9" + "tail";
  const std::string cut = temp_file_name(long_name);
  EXPECT_TRUE(cut.starts_with("." + std::string(95, 'n') + ".")) << cut;
  EXPECT_LE(cut.size(), 255u);
}

TEST(TempFileTest, TemporaryFilesAreNewAndALinkNeverReplacesATakenName) {
  ProjectDir dir;
  auto folder = open_parent_directory(dir.project(), {"x"}, false);
  ASSERT_TRUE(folder.has_value() && folder->has_value());
  // Borrowed from `folder`, which has to stay alive for as long as dir_fd is used.
  const int dir_fd = (*folder)->get();

  auto temp = create_temp_file(dir_fd, "new.txt");
  ASSERT_TRUE(temp.has_value());
  ASSERT_EQ(::write(temp->fd.get(), "fresh", 5), 5);
  EXPECT_TRUE(fs::is_regular_file(dir.at(temp->name)));

  // The hard link gives the same inode a second name, so the bytes already written show up under
  // "new.txt" although the descriptor is still open.
  const LinkOutcome linked = link_new_file(dir_fd, temp->name, "new.txt");
  EXPECT_EQ(linked.kind, LinkOutcome::Kind::Linked);
  EXPECT_EQ(dir.read("new.txt"), "fresh");
  EXPECT_FALSE(fs::exists(dir.at(temp->name)));

  dir.file("taken.txt", "keep me");
  auto other = create_temp_file(dir_fd, "taken.txt");
  ASSERT_TRUE(other.has_value());
  const LinkOutcome refused = link_new_file(dir_fd, other->name, "taken.txt");
  EXPECT_EQ(refused.kind, LinkOutcome::Kind::AlreadyExists);
  EXPECT_EQ(refused.error.value(), EEXIST);
  EXPECT_EQ(dir.read("taken.txt"), "keep me");
  // After a refusal the temporary file is still there with its content, and removing it or using
  // it otherwise is left to the caller.
  EXPECT_TRUE(fs::exists(dir.at(other->name)));
}

}  // namespace
}  // namespace brackmoor::files
