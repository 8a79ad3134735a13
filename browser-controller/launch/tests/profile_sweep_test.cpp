/*
 * Exercises the sweep that clears profile folders left behind by earlier runs. One helper plants a
 * mix of entries: two real folders with the right prefix that must go, and near misses that must
 * stay. Each test puts that mix, or nothing, behind a root in a certain state and compares the
 * names left afterwards with one of two sets, kept or everything.
 */
#include "browser-controller/launch/profile_sweep.h"

#include "browser-controller/launch/tests/profile_fixture.h"
#include "common/os/tests/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <string>

namespace brackmoor::browser {
namespace {

using common::os::testing::write_plain;

class ProfileSweep : public testing::ProfileFixture {
 protected:
  // Left by a crashed run, with what must stay beside it.
  void plant_leftovers(const fs::path& in) {
    make_folder(in / "brackmoor-browser-old");
    write_plain(in / "brackmoor-browser-old" / "Local State", "{}");
    fs::create_directory(in / "brackmoor-browser-old" / "Default");
    // The link lies inside a folder that is swept, so removing the tree meets it and must leave
    // its target alone.
    fs::create_directory_symlink(outside, in / "brackmoor-browser-old" / "Default" / "link-out");
    write_plain(in / "brackmoor-browser-file", "x");
    fs::create_directory_symlink(outside, in / "brackmoor-browser-link");
    fs::create_symlink(outside / "gone", in / "brackmoor-browser-dangling");
    // The bare prefix with nothing after it still counts as a profile folder and is swept.
    make_folder(in / "brackmoor-browser-");
    // These bytes are not valid UTF-8. Despite the matching prefix the folder stays.
    make_folder(in / "brackmoor-browser-\xff\xfe");
    // One letter short of the prefix; the next one differs only in case. Neither matches.
    make_folder(in / "brackmoor-browse");
    make_folder(in / "Brackmoor-browser-upper");
    make_folder(in / "other");
    write_plain(in / "other" / "file", "x");
  }
  const std::set<std::string> kept = {
      "brackmoor-browser-file",
      "brackmoor-browser-link",
      "brackmoor-browser-dangling",
      "brackmoor-browser-\xff\xfe",
      "brackmoor-browse",
      "Brackmoor-browser-upper",
      "other",
  };
  // The full planted set, for roots that the sweep must not touch: the kept names plus the two it
  // would remove.
  std::set<std::string> everything() const {
    auto all = kept;
    all.insert({"brackmoor-browser-old", "brackmoor-browser-"});
    return all;
  }
};

TEST_F(ProfileSweep, RemovesOnlyRealFoldersOfOurName) {
  make_folder(root);
  plant_leftovers(root);
  sweep_stale_profiles(root);
  EXPECT_EQ(names_in(root), kept);
  EXPECT_EQ(names_in(root / "other"), std::set<std::string>{"file"});
  EXPECT_TRUE(outside_intact());
}

// The sweep does not skip a root with loose permissions. It tightens 0755 to 0700 and removes the
// same entries as from a private root.
TEST_F(ProfileSweep, SweepsARootOfOursThatOthersCouldReachOnceMadePrivate) {
  make_folder(root, 0755);
  plant_leftovers(root);
  sweep_stale_profiles(root);
  EXPECT_EQ(names_in(root), kept);
  EXPECT_EQ(common::os::testing::mode_of(root), 0700u);
}

// The entries behind the link would qualify for removal, so the full set surviving shows that the
// link was not followed.
TEST_F(ProfileSweep, LeavesEverythingWhenTheRootIsALink) {
  fs::create_directory(temp / "elsewhere");
  plant_leftovers(temp / "elsewhere");
  fs::create_directory_symlink(temp / "elsewhere", root);
  sweep_stale_profiles(root);
  EXPECT_EQ(names_in(temp / "elsewhere"), everything());
  EXPECT_TRUE(outside_intact());
}

TEST_F(ProfileSweep, LeavesSomeoneElsesRootAlone) {
  if (!running_as_root()) GTEST_SKIP() << "giving a folder away needs root";
  make_folder(root, 0755);
  plant_leftovers(root);
  // Only the root changes owner; the planted entries keep theirs. The owner of the root alone
  // decides that nothing is swept.
  ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
  sweep_stale_profiles(root);
  EXPECT_EQ(names_in(root), everything());
}

TEST_F(ProfileSweep, MakesNothingWhereNoRootIs) {
  sweep_stale_profiles(root);
  // Checked without following links, so a dangling link would also count as something made.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
  sweep_stale_profiles(temp / "no-data" / "browser-sessions");
  EXPECT_FALSE(fs::exists(temp / "no-data"));
}

}  // namespace
}  // namespace brackmoor::browser
