/*
 * Exercises the life of a browser's profile folder on a real file system: made under an opened
 * root, filled, handed on by moves, and removed by call or by drop. The tests open the root first,
 * since folders are made and removed relative to that handle. A folder outside the root, reached
 * through planted links, serves as the witness that removal never follows a link. Failure cases
 * cover a tree without write permission and a root path swapped after the root was opened.
 */
#include "browser-controller/launch/profile_folder.h"

#include "browser-controller/launch/profile_root.h"
#include "browser-controller/launch/tests/profile_fixture.h"
#include "common/os/tests/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace brackmoor::browser {
namespace {

namespace fs = std::filesystem;

using common::os::testing::mode_of;
using common::os::testing::write_plain;

class ProfileFolderTest : public testing::ProfileFixture {
 protected:
  // Makes the root if it is missing. EXPECT is used because ASSERT needs a function that returns
  // void.
  ProfileRoot open_root() {
    auto opened = open_private_profile_root(root, true);
    EXPECT_TRUE(opened) << opened.error().text();
    return std::move(*opened);
  }
  // What a browser leaves in its profile, with a link out of it.
  static void fill_like_a_browser(const fs::path& folder, const fs::path& outside) {
    fs::create_directories(folder / "Default" / "Cache" / "Cache_Data");
    write_plain(folder / "Local State", "{}");
    write_plain(folder / "Default" / "Cache" / "Cache_Data" / "index", "x");
    fs::create_directory_symlink(outside, folder / "Default" / "link-out");
    fs::create_symlink(outside / "keep.txt", folder / "SingletonLock");
    // Opening a FIFO for reading blocks until a writer comes, so a removal that opened every entry
    // would hang here.
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
  }
};

TEST_F(ProfileFolderTest, MakesAFreshPrivateFolderNamedByAUuid) {
  auto root_handle = open_root();
  // This umask takes the owner's write bit and everything from group and others: a plain mkdir
  // with 0700 would end up as 0500. Finding 0700 below shows that the mode does not depend on the
  // umask. The umask belongs to the whole process, so it is put back before an ASSERT can leave
  // the test.
  const mode_t old_umask = ::umask(0277);
  auto first = make_profile_folder(root_handle);
  auto second = make_profile_folder(root_handle);
  ::umask(old_umask);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(second) << second.error().text();
  // The fixed 4 is the UUID version and [89ab] its variant, so a name made of arbitrary hex digits
  // does not pass.
  const std::regex name("brackmoor-browser-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto* folder : {&*first, &*second}) {
    EXPECT_EQ(folder->path().parent_path(), root);
    EXPECT_TRUE(std::regex_match(folder->path().filename().string(), name)) << folder->path();
    // symlink_status looks at the entry itself; a link to a folder would fail here.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder->path())));
    EXPECT_EQ(mode_of(folder->path()), 0700u);
  }
  EXPECT_NE(first->path(), second->path());
}

TEST_F(ProfileFolderTest, RemovalTakesTheTreeButNeverWhatALinkPointsAt) {
  auto root_handle = open_root();
  auto folder = make_profile_folder(root_handle);
  ASSERT_TRUE(folder) << folder.error().text();
  fill_like_a_browser(folder->path(), outside);
  const fs::path path = folder->path();
  auto removed = folder->remove();
  ASSERT_TRUE(removed) << removed.error().text();
  // Without following links, so even a dangling link left at this path would count as a failure.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_TRUE(outside_intact());
  // Done once: again, and the drop, have nothing left to do.
  EXPECT_TRUE(folder->remove());
  EXPECT_TRUE(names_in(root).empty());
}

TEST_F(ProfileFolderTest, TheDropRemovesTheFolderAndAMoveHandsItOn) {
  auto root_handle = open_root();
  fs::path path;
  {
    // Declared outside the inner block so that it outlives the folder it is moved from.
    std::optional<ProfileFolder> kept;
    {
      auto folder = make_profile_folder(root_handle);
      ASSERT_TRUE(folder) << folder.error().text();
      path = folder->path();
      fill_like_a_browser(path, outside);
      kept.emplace(std::move(*folder));
    }
    EXPECT_TRUE(fs::is_directory(path));  // the moved-from folder removed nothing
    auto other = make_profile_folder(root_handle);
    ASSERT_TRUE(other);
    // A copy taken before the assignment, after which other stands for the first folder.
    const fs::path other_path = other->path();
    *other = std::move(*kept);  // the folder assigned over is removed
    EXPECT_FALSE(fs::exists(other_path));
    EXPECT_TRUE(fs::is_directory(path));
  }
  // At the end of the block other owned the filled tree and its drop removed it, while kept had
  // been moved from and had nothing to remove.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_TRUE(names_in(root).empty());
  EXPECT_TRUE(outside_intact());
}

// With its slash each level adds 11 bytes, so 500 levels come to 5,500, past Linux's PATH_MAX of
// 4,096. A removal that built full path names would fail on the way down.
TEST_F(ProfileFolderTest, RemovesATreeDeeperThanAPathCanName) {
  auto root_handle = open_root();
  auto folder = make_profile_folder(root_handle);
  ASSERT_TRUE(folder);
  // 500 levels of ten bytes: further down than PATH_MAX reaches, made and
  // removed through descriptors alone.
  {
    auto level = common::os::open_directory(folder->path());
    ASSERT_TRUE(level);
    common::os::UniqueFd current = std::move(*level);
    for (int depth = 0; depth < 500; ++depth) {
      // Each turn makes and opens one child relative to current and then lets the child take its
      // place, so the kernel is handed a ten-byte name, never the growing path.
      ASSERT_EQ(::mkdirat(current.get(), "level-0000", 0700), 0);
      common::os::UniqueFd next(::openat(current.get(), "level-0000", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(next);
      current = std::move(next);
    }
    // The link sits at the very bottom, so the removal meets it only after the whole descent.
    ASSERT_EQ(::symlinkat(outside.c_str(), current.get(), "link-out"), 0);
  }
  auto removed = folder->remove();
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_TRUE(names_in(root).empty());
  EXPECT_TRUE(outside_intact());
}

TEST_F(ProfileFolderTest, RemovalOfAFolderAlreadyGoneSucceeds) {
  auto root_handle = open_root();
  auto folder = make_profile_folder(root_handle);
  ASSERT_TRUE(folder);
  // fs::remove takes a folder only when it is empty, as a fresh one is here. The ProfileFolder
  // object does not learn of it and still tries its own removal.
  fs::remove(folder->path());
  EXPECT_TRUE(folder->remove());
  // The same holds for a name that never existed, asked for directly through the root's
  // descriptor.
  EXPECT_TRUE(remove_profile_dir(root_handle.fd.get(), "brackmoor-browser-never-made"));
}

// The name has the prefix of a profile folder but is a link to a folder. The link itself must go,
// with its target left as it was.
TEST_F(ProfileFolderTest, RemovesALinkInTheFoldersPlaceAsAnEntry) {
  auto root_handle = open_root();
  fs::create_directory_symlink(outside, root / "brackmoor-browser-link");
  auto removed = remove_profile_dir(root_handle.fd.get(), "brackmoor-browser-link");
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_TRUE(names_in(root).empty());
  EXPECT_TRUE(outside_intact());
}

TEST_F(ProfileFolderTest, ReportsAFolderItCannotRemove) {
  if (running_as_root()) GTEST_SKIP() << "root removes from folders without write permission";
  auto root_handle = open_root();
  auto folder = make_profile_folder(root_handle);
  ASSERT_TRUE(folder);
  fs::create_directory(folder->path() / "locked");
  write_plain(folder->path() / "locked" / "file", "x");
  // Deleting an entry needs write permission on the folder that holds it, so 0500 on "locked"
  // protects the file inside and the removal ends with EACCES, error 13.
  ASSERT_EQ(::chmod((folder->path() / "locked").c_str(), 0500), 0);
  auto removed = folder->remove();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text(), "Permission denied (os error 13)");
  // Gives the permission back so that later cleanup can remove the tree.
  ASSERT_EQ(::chmod((folder->path() / "locked").c_str(), 0700), 0);
}

// An open descriptor stays with its folder through a rename, while the path may come to name
// something else. Making a profile folder has to notice that the two have parted, even when the
// newcomer is a real folder.
TEST_F(ProfileFolderTest, RefusesARootSwappedSinceItWasOpened) {
  struct Case {
    std::string name;
    std::function<void()> swap;
  };
  const std::vector<Case> cases = {
      {"for a link", [&] { fs::create_directory_symlink(outside, root); }},
      {"for another folder", [&] { fs::create_directory(root); }},
  };
  for (const auto& [name, swap] : cases) {
    SCOPED_TRACE(name);
    auto root_handle = open_root();
    // From here root_handle refers to "moved", and swap puts something else at the old path.
    fs::rename(root, data / "moved");
    swap();
    auto folder = make_profile_folder(root_handle);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().code, std::errc::permission_denied);
    EXPECT_EQ(folder.error().text(), "Browser profile storage must be a real private directory, not a link.");
    // The folder made under the opened root is removed again; nothing
    // appeared where the path leads now.
    EXPECT_TRUE(names_in(data / "moved").empty());
    EXPECT_TRUE(outside_intact());
    // fs::remove deletes a link and not its target, and a folder only when empty. Clearing both
    // names lets the next case open a new root and rename it again.
    fs::remove(root);
    fs::remove(data / "moved");
  }
}

}  // namespace
}  // namespace brackmoor::browser
