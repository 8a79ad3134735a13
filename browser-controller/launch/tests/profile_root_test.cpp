/*
 * Exercises opening the private folder that holds browser profiles, with and without leave to
 * create it. A successful open yields a descriptor and the path, and the folder ends with mode
 * 0700 whether it was just made or already there. Links, files, FIFOs and folders of another owner
 * in the root's place are refused with one shared error, while a missing folder gives the system's
 * own. The tests plant each situation through the fixture and check that nothing outside the root
 * changed.
 */
#include "browser-controller/launch/profile_root.h"

#include "browser-controller/launch/tests/profile_fixture.h"
#include "common/os/tests/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace brackmoor::browser {
namespace {

using common::os::testing::mode_of;
using common::os::testing::write_plain;

class ProfileRootOpen : public testing::ProfileFixture {};

TEST_F(ProfileRootOpen, MakesTheRootPrivateOneLevelBelowTheDataFolder) {
  // Under this umask a plain mkdir with 0700 would give 0500, so the mode checked below has to be
  // set explicitly.
  const mode_t old_umask = ::umask(0277);
  auto opened = open_private_profile_root(root, true);
  ::umask(old_umask);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->path, root);
  EXPECT_EQ(mode_of(root), 0700u);
  // fstat describes the folder behind the descriptor and lstat the entry at the path, without
  // following a link. Equal inode numbers show that the handle holds the very folder the path
  // names.
  struct stat held {};
  struct stat named {};
  ASSERT_EQ(::fstat(opened->fd.get(), &held), 0);
  ASSERT_EQ(::lstat(root.c_str(), &named), 0);
  EXPECT_EQ(held.st_ino, named.st_ino);
  // Again, over the root that is there now.
  EXPECT_TRUE(open_private_profile_root(root, true));
  // An existing root opens without create too; the flag matters only when the root is missing.
  EXPECT_TRUE(open_private_profile_root(root, false));
}

TEST_F(ProfileRootOpen, NeverMakesTheDataFolderOrAMissingRootWithoutCreate) {
  // Here the parent is missing as well. create covers the last level alone, so both values of the
  // flag fail alike and leave no parent behind.
  const fs::path no_data = temp / "no-data" / "browser-sessions";
  for (bool create : {true, false}) {
    auto opened = open_private_profile_root(no_data, create);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, std::errc::no_such_file_or_directory);
    EXPECT_EQ(opened.error().text(), "No such file or directory (os error 2)");
  }
  EXPECT_FALSE(fs::exists(temp / "no-data"));
  auto opened = open_private_profile_root(root, false);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(root));
}

// Each case is tried with and without create, since a root path that is occupied by the wrong
// thing must be neither used nor replaced.
TEST_F(ProfileRootOpen, RefusesAnythingButARealFolderOfOurs) {
  struct Case {
    std::string name;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"a link to a folder", [&] { fs::create_directory_symlink(outside, root); }},
      {"a dangling link", [&] { fs::create_symlink(outside / "gone", root); }},
      {"a link to a link to a folder",
       [&] {
         fs::create_directory_symlink(outside, temp / "hop");
         fs::create_symlink(temp / "hop", root);
       }},
      {"a file", [&] { write_plain(root, "x"); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(root.c_str(), 0600), 0); }},
  };
  for (const auto& [name, plant] : cases) {
    SCOPED_TRACE(name);
    // Clears what the case before planted. fs::remove removes links themselves, and on a name that
    // is not there it merely returns false, as in the first turn.
    fs::remove(root);
    fs::remove(temp / "hop");
    plant();
    for (bool create : {true, false}) {
      auto opened = open_private_profile_root(root, create);
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().code, std::errc::permission_denied);
      EXPECT_EQ(opened.error().text(), "Browser profile storage must be a real private directory, not a link.");
    }
    EXPECT_TRUE(outside_intact());
    // Making the root through the dangling link would have shown up here.
    EXPECT_FALSE(fs::exists(outside / "gone"));
  }
}

TEST_F(ProfileRootOpen, TightensARootOfOursThatOthersCouldReach) {
  // 0755 and 0777 let others in, and 0500 keeps even the owner from writing. All three must come
  // out as exactly 0700, and without create, because the folder exists.
  for (mode_t mode : {0755, 0777, 0500}) {
    SCOPED_TRACE(mode);
    fs::remove(root);
    make_folder(root, mode);
    auto opened = open_private_profile_root(root, false);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(mode_of(root), 0700u);
  }
}

// The folder is real and already 0700, and root passes the ordinary permission checks, so the
// owner is the one thing left to refuse it for.
TEST_F(ProfileRootOpen, RefusesSomeoneElsesRoot) {
  if (!running_as_root()) GTEST_SKIP() << "giving a folder away needs root";
  make_folder(root, 0700);
  ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
  for (bool create : {true, false}) {
    auto opened = open_private_profile_root(root, create);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), "Browser profile storage must be a real private directory, not a link.");
  }
}

TEST_F(ProfileRootOpen, ReachesTheDataFolderThroughALinkButNotTheRoot) {
  // The data folder may live elsewhere behind a link of the user's own.
  fs::create_directory_symlink(data, temp / "data-link");
  // The link is in the middle of the path, where it is followed; the refusal of links concerns the
  // last component. The mode is then read through the real path, which shows that the root was
  // made inside the real data folder.
  auto opened = open_private_profile_root(temp / "data-link" / "browser-sessions", true);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(mode_of(root), 0700u);
}

}  // namespace
}  // namespace brackmoor::browser
