/*
 * Runs the directory checks and removals of real_directory.h against small trees of folders, files
 * and symbolic links built in a TempDir. Most tests compare the complete UpdateError, so both the
 * message text and the path named in it are part of what is pinned. After many of the calls the
 * disk is looked at again, to show that a refused path was not created, followed or removed. The
 * functions treat a missing path differently: some create it, some report ENOENT and some count it
 * as success.
 */
#include "updates/real_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "common/os/files.h"
#include "test_support.h"

namespace brackmoor::updates {
namespace {

using testing::TempDir;
using testing::with_current_folder;
using testing::write_file;

// The result is compared as an absolute path under the temporary folder, so returning the relative
// text unchanged would fail even though it names the same directory.
TEST(RealDirectoryRoot, RelativePathIsJoinedToTheCurrentFolder) {
  TempDir dir;
  fs::create_directories(dir / "data" / "inner");
  with_current_folder(dir.path(), [&] {
    const auto root = ensure_real_directory_root("data/inner", false);
    ASSERT_TRUE(root.has_value()) << update_error_message(root.error());
    EXPECT_EQ(*root, dir / "data" / "inner");
  });
}

// Creation is allowed here, so only the check for '..' can stop the call. Both an absolute and a
// relative path are tried, because the relative one must be examined before or after joining with
// the same outcome.
TEST(RealDirectoryRoot, DotDotIsRefusedBeforeTheDiskIsTouched) {
  TempDir dir;
  for (const fs::path& path : {dir / "a" / ".." / "b", fs::path("x/../y")}) {
    const auto root = ensure_real_directory_root(path, true);
    ASSERT_FALSE(root.has_value());
    EXPECT_EQ(root.error(), UpdateError::invalid_metadata("runtime root contains '..'"));
  }
  // Walking level by level with creation allowed would have made "a" before reaching the '..', so
  // its absence shows that the whole path is examined first.
  EXPECT_FALSE(fs::exists(dir / "a"));
}

// The same two missing levels are asked for twice. The refusal must leave nothing behind, or the
// second call would not be creating both levels.
TEST(RealDirectoryRoot, CreatesMissingLevelsOnlyWhenAllowed) {
  TempDir dir;
  const fs::path target = dir / "one" / "two";
  const auto refused = ensure_real_directory_root(target, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), UpdateError::io_errno(ENOENT));
  EXPECT_FALSE(fs::exists(dir / "one"));

  const auto created = ensure_real_directory_root(target, true);
  ASSERT_TRUE(created.has_value()) << update_error_message(created.error());
  EXPECT_EQ(*created, target);
  EXPECT_TRUE(fs::is_directory(target));
  // The mask drops the set-id and sticky bits and leaves the nine permission bits, which must be
  // exactly 0700: the owner has full access, group and others none.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_all);
}

// The error names the first component that is not a real directory, not the full path asked for.
// For link/inside that is link, although inside exists behind it. Creation is allowed, which must
// not lead to a folder being made through the link or in place of the file.
TEST(RealDirectoryRoot, ALinkOrFileOnThePathIsNamedUpToItself) {
  TempDir dir;
  fs::create_directories(dir / "real" / "inside");
  fs::create_directory_symlink(dir / "real", dir / "link");
  write_file(dir / "file", "x");
  struct Case {
    fs::path path;
    fs::path named;
  };
  for (const Case& c : {Case{dir / "link" / "inside", dir / "link"},
                        Case{dir / "link", dir / "link"}, Case{dir / "file" / "x", dir / "file"}}) {
    const auto root = ensure_real_directory_root(c.path, true);
    ASSERT_FALSE(root.has_value()) << c.path;
    EXPECT_EQ(root.error(),
              UpdateError::invalid_metadata(
                  "runtime root contains a non-directory or reparse point: " + c.named.string()));
  }
}

// Only the last level may be created, and a second call on the existing folder succeeds. A file or
// a link in that place is refused, even a link to a valid store, and a missing parent gives ENOENT
// instead of being created.
TEST(UpdateStorageDir, CreatesOneFolderAndRefusesAnythingElse) {
  TempDir dir;
  EXPECT_TRUE(check_update_storage_dir(dir / "store").has_value());
  EXPECT_TRUE(fs::is_directory(dir / "store"));
  EXPECT_TRUE(check_update_storage_dir(dir / "store").has_value());

  write_file(dir / "file", "keep");
  EXPECT_EQ(check_update_storage_dir(dir / "file").error(),
            UpdateError::invalid_metadata("update storage path is not a real directory: " +
                                          (dir / "file").string()));
  EXPECT_TRUE(fs::is_regular_file(dir / "file"));
  fs::create_directory_symlink(dir / "store", dir / "link");
  EXPECT_EQ(check_update_storage_dir(dir / "link").error(),
            UpdateError::invalid_metadata("update storage path is not a real directory: " +
                                          (dir / "link").string()));
  EXPECT_EQ(check_update_storage_dir(dir / "missing" / "store").error(),
            UpdateError::io_errno(ENOENT));
}

// This check only looks: a missing last folder is ENOENT and is still missing afterwards. A link
// in the middle is reported by its own path, not by that of the folder below it.
TEST(RealDirectoryChain, EveryFolderMustExistAndBeReal) {
  TempDir dir;
  fs::create_directories(dir / "real" / "inside");
  fs::create_directory_symlink(dir / "real", dir / "link");
  EXPECT_TRUE(check_real_directory_chain(dir / "real" / "inside").has_value());
  EXPECT_EQ(check_real_directory_chain(dir / "link" / "inside").error(),
            UpdateError::invalid_metadata("metadata ancestor is not a real directory: " +
                                          (dir / "link").string()));
  EXPECT_EQ(check_real_directory_chain(dir / "real" / "missing").error(),
            UpdateError::io_errno(ENOENT));
  EXPECT_FALSE(fs::exists(dir / "real" / "missing"));
}

// A missing file counts as already removed, but a missing parent folder is an error. A folder or a
// link in the file's place is refused and left there.
TEST(RemoveMetadataFile, Cases) {
  TempDir dir;
  write_file(dir / "meta" / "active.json", "{}");
  fs::create_directory(dir / "meta" / "folder.json");
  fs::create_symlink(dir / "meta" / "active.json", dir / "meta" / "link.json");

  EXPECT_TRUE(remove_metadata_file(dir / "meta" / "missing.json").has_value());
  EXPECT_EQ(remove_metadata_file(dir / "gone" / "x.json").error(), UpdateError::io_errno(ENOENT));
  const UpdateError unsafe = UpdateError::invalid_metadata("refusing unsafe metadata removal");
  EXPECT_EQ(remove_metadata_file(dir / "meta" / "folder.json").error(), unsafe);
  EXPECT_EQ(remove_metadata_file(dir / "meta" / "link.json").error(), unsafe);
  EXPECT_TRUE(fs::is_symlink(dir / "meta" / "link.json"));
  // The refused link pointed at this file, so removing it successfully here also shows that the
  // earlier refusal did not reach through the link.
  EXPECT_TRUE(remove_metadata_file(dir / "meta" / "active.json").has_value());
  EXPECT_FALSE(fs::exists(dir / "meta" / "active.json"));
  // In std::filesystem the parent_path of "/" is "/" itself and not empty, so this case needs more
  // than a test for an empty parent.
  EXPECT_EQ(remove_metadata_file("/").error(),
            UpdateError::invalid_metadata("metadata has no parent"));
}

// Unlike the metadata removal, this one takes whole trees and accepts a missing parent as nothing
// to do. A link is refused when it is the entry itself or one of its ancestors, while a link
// deeper inside a removed tree is deleted as a link.
TEST(RemoveProfileEntry, Cases) {
  TempDir dir;
  fs::create_directories(dir / "profile" / "tree" / "sub");
  write_file(dir / "profile" / "tree" / "sub" / "file", "x");
  write_file(dir / "outside" / "keep", "keep");
  fs::create_directory_symlink(dir / "outside", dir / "profile" / "tree" / "link-out");
  fs::create_directory_symlink(dir / "outside", dir / "profile" / "link");
  write_file(dir / "profile" / "plain", "x");

  EXPECT_TRUE(remove_profile_entry(dir / "profile" / "missing-parent" / "x").has_value());
  EXPECT_EQ(remove_profile_entry(dir / "profile" / "link").error(),
            UpdateError::invalid_metadata("refusing profile reparse point"));
  EXPECT_TRUE(fs::is_symlink(dir / "profile" / "link"));
  EXPECT_EQ(remove_profile_entry(dir / "profile" / "link" / "keep").error(),
            UpdateError::invalid_metadata("profile ancestor is not a real directory: " +
                                          (dir / "profile" / "link").string()));

  EXPECT_TRUE(remove_profile_entry(dir / "profile" / "tree").has_value());
  EXPECT_FALSE(fs::exists(dir / "profile" / "tree"));
  EXPECT_TRUE(fs::exists(dir / "outside" / "keep"));  // the link below was not followed
  EXPECT_TRUE(remove_profile_entry(dir / "profile" / "plain").has_value());
  EXPECT_FALSE(fs::exists(dir / "profile" / "plain"));
  EXPECT_EQ(remove_profile_entry("/").error(),
            UpdateError::invalid_metadata("profile path has no parent"));
}

// The limit is 2 MiB, 2 * 1024 * 1024 = 2,097,152 bytes. A file of exactly that size is returned
// whole; one byte more is an error and not a shortened result.
TEST(ReadBounded, LimitIsInclusive) {
  TempDir dir;
  constexpr std::uint64_t kLimit = 2'097'152;
  write_file(dir / "exact", std::string(kLimit, 'x'));
  write_file(dir / "over", std::string(kLimit + 1, 'x'));
  const common::os::UniqueFd exact(::open((dir / "exact").c_str(), O_RDONLY | O_CLOEXEC));
  const auto whole = read_bounded(exact.get(), kLimit);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->size(), kLimit);
  const common::os::UniqueFd over(::open((dir / "over").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(read_bounded(over.get(), kLimit).error(),
            UpdateError::invalid_metadata("input exceeds bound"));
  // A descriptor of -1 makes the system's read fail with EBADF, which must come back as an I/O
  // error and not as empty input.
  EXPECT_EQ(read_bounded(-1, kLimit).error(), UpdateError::io_errno(EBADF));
}

}  // namespace
}  // namespace brackmoor::updates
