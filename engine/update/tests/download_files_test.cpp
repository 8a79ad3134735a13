// The files of a download: a partial file that disappears unless published,
// publication that never replaces a file and only into the folder the file
// was created in, and an archive that disappears with its artifact.
#include "engine/update/download_files.h"

#include "engine/update/tests/support/update_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace brackmoor::engine::update_unit {
namespace {

namespace fs = std::filesystem;

// Sorted because directory_iterator gives entries in no fixed order, and the tests compare whole
// lists. Names that start with a dot are listed too, so partial files show up. A missing folder
// throws, so a test that may have lost its folder looks for it first.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A file that cannot be opened reads as an empty string, so an empty result does not tell a
// missing file from an empty one.
std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates what is there, and the stream's destructor closes the file before this returns. The
// file is made without the download functions, so no partial download or artifact holds it; the
// sweep test relies on that.
void put(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// The archive record is not matched against the bytes a test writes: texts as short as "ours" are
// published under this plan and are expected to succeed.
DownloadPlan full_plan() {
  DownloadPlan plan;
  plan.manifest.payload.version = "1.2.0";
  plan.archive = {"full.zip", std::string(64, 'a'), 22};
  return plan;
}

// scratch must stay declared before downloads, because members are initialised in declaration
// order and downloads takes its path from scratch. GoogleTest builds a new fixture for each test,
// so each one starts with an empty downloads folder.
class DownloadFilesTest : public ::testing::Test {
 protected:
  DownloadFilesTest() { fs::create_directories(downloads); }
  testing::ScratchFolder scratch;
  const fs::path downloads = scratch.path() / "downloads";
};

TEST_F(DownloadFilesTest, NamesFollowTheStemOfTheAttempt) {
  DownloadPlan plan = full_plan();
  const std::string full = download_stem(plan);
  ASSERT_TRUE(full.starts_with("1.2.0-full-"));
  // 36 is the length of a UUID in text: 32 hex digits and 4 hyphens.
  EXPECT_EQ(full.size(), std::string("1.2.0-full-").size() + 36);
  plan.delta = true;
  const std::string delta = download_stem(plan);
  EXPECT_TRUE(delta.starts_with("1.2.0-delta-"));
  // The two prefixes are 11 and 12 characters long, so this compares just the tails. They differ
  // because each call makes a new identifier, which keeps two attempts at one version from sharing
  // a file name.
  EXPECT_NE(delta.substr(12), full.substr(11));
  EXPECT_EQ(partial_download_name("s"), ".s.part");
  EXPECT_EQ(published_download_name("s"), "s.zip");
}

TEST_F(DownloadFilesTest, APartialDownloadLetGoBeforePublicationLeavesNoFile) {
  {
    // The inner block ends the life of the partial download, and that alone has to remove the
    // file: nothing here calls a remove function.
    auto partial = open_partial_download(downloads / ".a.part");
    ASSERT_TRUE(partial);
    ASSERT_TRUE(write_partial_download(*partial, "some bytes"));
    EXPECT_EQ(partial->size(), 10u);
    EXPECT_EQ(names_in(downloads), (std::vector<std::string>{".a.part"}));
    // The mode must be exactly owner read and write (0600), with nothing for group or others.
    EXPECT_EQ(fs::status(downloads / ".a.part").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_TRUE(names_in(downloads).empty());
}

TEST_F(DownloadFilesTest, CreationRefusesAnExistingNameAndAnUnsafeFolder) {
  put(downloads / ".taken.part", "theirs");
  auto taken = open_partial_download(downloads / ".taken.part");
  ASSERT_FALSE(taken);
  // Creation is exclusive: a name already taken gives EEXIST and the file there is neither opened
  // for writing nor cut to nothing.
  EXPECT_EQ(taken.error(), updates::UpdateError::io_errno(EEXIST));
  EXPECT_EQ(contents(downloads / ".taken.part"), "theirs");

  fs::create_directory_symlink(downloads, scratch.path() / "link");
  fs::create_directories(scratch.path() / "real" / "sub");
  fs::create_directory_symlink(scratch.path() / "real", scratch.path() / "link-above");
  // Four folders are refused: one that is itself a link, a real one reached through a link higher
  // up, a missing one, and one spelled with "..". The last names the downloads folder itself, so
  // it is the spelling that is refused and not the place.
  for (const fs::path& path : {scratch.path() / "link" / ".a.part", scratch.path() / "link-above" / "sub" / ".a.part",
                               scratch.path() / "missing" / ".a.part", downloads / ".." / "downloads" / ".a.part"}) {
    SCOPED_TRACE(path.string());
    auto partial = open_partial_download(path);
    ASSERT_FALSE(partial);
    EXPECT_EQ(partial.error(), updates::UpdateError::invalid_metadata("unsafe download directory"));
  }
  auto bare = open_partial_download(".a.part");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), updates::UpdateError::invalid_metadata("download path has no parent"));
  // Appending an empty path adds a trailing separator, so the path has a parent, the downloads
  // folder, but an empty file name.
  auto folder_only = open_partial_download(downloads / "");
  ASSERT_FALSE(folder_only);
  EXPECT_EQ(folder_only.error(), updates::UpdateError::invalid_metadata("download path has no file name"));
  // No refused call left a file behind, not even those whose path led back to this folder through
  // a link or "..".
  EXPECT_EQ(names_in(downloads), (std::vector<std::string>{".taken.part"}));
}

TEST_F(DownloadFilesTest, PublicationRenamesTheCompleteFileAndTheArtifactRemovesIt) {
  auto partial = open_partial_download(downloads / ".s.part");
  ASSERT_TRUE(partial);
  ASSERT_TRUE(write_partial_download(*partial, "archive "));
  // Writes append: the two pieces must come out as the 13 bytes "archive bytes" after publication.
  ASSERT_TRUE(write_partial_download(*partial, "bytes"));
  {
    auto artifact = finish_partial_download(std::move(*partial), downloads / "s.zip", full_plan());
    ASSERT_TRUE(artifact) << updates::update_error_message(artifact.error());
    EXPECT_EQ(artifact->path(), downloads / "s.zip");
    EXPECT_EQ(artifact->plan().archive, full_plan().archive);
    // The partial name is gone as soon as the published one exists, so one download never shows as
    // two files.
    EXPECT_EQ(names_in(downloads), (std::vector<std::string>{"s.zip"}));
    EXPECT_EQ(contents(downloads / "s.zip"), "archive bytes");
    // Moving hands over the duty to remove the file. The source then has no path, so its own
    // destruction removes nothing; the file stays until moved is destroyed at the end of the
    // block.
    DownloadedArtifact moved = std::move(*artifact);
    EXPECT_FALSE(artifact->path());
    EXPECT_EQ(names_in(downloads), (std::vector<std::string>{"s.zip"}));
  }
  EXPECT_TRUE(names_in(downloads).empty());
}

TEST_F(DownloadFilesTest, AnArtifactLeavesAFileThatTookTheNameSinceAlone) {
  auto partial = open_partial_download(downloads / ".s.part");
  ASSERT_TRUE(partial);
  ASSERT_TRUE(write_partial_download(*partial, "ours"));
  auto artifact = finish_partial_download(std::move(*partial), downloads / "s.zip", full_plan());
  ASSERT_TRUE(artifact);
  // The artifact's file is swapped for another under the same name, so a removal that went by name
  // alone would delete the wrong one.
  fs::remove(downloads / "s.zip");
  put(downloads / "s.zip", "someone else's");
  artifact->remove();
  // The artifact lets go of its path even when it deletes nothing, so a later destruction will not
  // try again.
  EXPECT_FALSE(artifact->path());
  EXPECT_EQ(contents(downloads / "s.zip"), "someone else's");
}

TEST_F(DownloadFilesTest, PublishingToATakenNameFailsAndLeavesThatFileAlone) {
  put(downloads / "s.zip", "existing");
  {
    auto partial = open_partial_download(downloads / ".s.part");
    ASSERT_TRUE(partial);
    ASSERT_TRUE(write_partial_download(*partial, "new"));
    auto artifact = finish_partial_download(std::move(*partial), downloads / "s.zip", full_plan());
    ASSERT_FALSE(artifact);
    // A plain POSIX rename would silently replace the existing file, so publication has to use a
    // step that fails with EEXIST when the name is taken.
    EXPECT_EQ(artifact.error(), updates::UpdateError::io_errno(EEXIST));
  }
  // Checked after the block, when the failed download has been let go: its partial file must be
  // gone while the older archive remains.
  EXPECT_EQ(names_in(downloads), (std::vector<std::string>{"s.zip"}));
  EXPECT_EQ(contents(downloads / "s.zip"), "existing");
}

TEST_F(DownloadFilesTest, PublicationRefusesAFolderThatIsNoLongerTheOneOfCreation) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string error;
  };
  const fs::path aside = scratch.path() / "aside";
  // In the first case the path again leads to a real directory, so only a comparison with the
  // folder used at creation can tell the difference, hence its own error text. In the other two
  // the path is missing or a link, and the check of the folder itself refuses it. The link case
  // counts as unsafe even though it leads to the very folder of creation.
  const std::vector<Case> cases = {
      {"replaced by another directory",
       [&] {
         fs::rename(downloads, aside);
         fs::create_directory(downloads);
       },
       "download directory changed before publication"},
      {"removed", [&] { fs::rename(downloads, aside); }, "unsafe download directory"},
      {"replaced by a link to it",
       [&] {
         fs::rename(downloads, aside);
         fs::create_directory_symlink(aside, downloads);
       },
       "unsafe download directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without aside and with an empty downloads folder. remove_all accepts a path
    // that does not exist, which happens for aside on the first pass and for downloads after the
    // "removed" case.
    fs::remove_all(aside);
    fs::remove_all(downloads);
    fs::create_directories(downloads);
    {
      auto partial = open_partial_download(downloads / ".s.part");
      ASSERT_TRUE(partial);
      ASSERT_TRUE(write_partial_download(*partial, "bytes"));
      c.change();
      // Called directly, with the partial download not moved away, so the partial object lives on
      // until the end of this block.
      auto published = publish_download(*partial, downloads / "s.zip");
      ASSERT_FALSE(published);
      EXPECT_EQ(published.error(), updates::UpdateError::invalid_metadata(c.error));
      // Nothing was written into the path's new folder, and the partial
      // file went with the failure.
      if (fs::is_directory(downloads)) {
        // is_directory follows links, so in the link case this looks into aside. In the removed
        // case there is no folder to list and the look is skipped.
        EXPECT_TRUE(names_in(downloads).empty());
      }
    }
    // The partial file moved to aside along with its folder. Finding aside empty shows that its
    // removal does not depend on the old path, which no longer leads there in the first two cases.
    EXPECT_TRUE(names_in(aside).empty());
  }
}

TEST_F(DownloadFilesTest, APublicationPathWithoutParentOrNameFailsFirst) {
  auto partial = open_partial_download(downloads / ".s.part");
  ASSERT_TRUE(partial);
  // Both path checks come before the partial file is touched, so a caller that gave a bad path may
  // call again with a good one, as the end of this test does.
  auto no_parent = publish_download(*partial, "s.zip");
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error(), updates::UpdateError::invalid_metadata("publication path has no parent"));
  auto no_name = publish_download(*partial, downloads / "");
  ASSERT_FALSE(no_name);
  EXPECT_EQ(no_name.error(), updates::UpdateError::invalid_metadata("publication path has no file name"));
  // The partial file is still held, and publishes afterwards.
  EXPECT_EQ(names_in(downloads), (std::vector<std::string>{".s.part"}));
  EXPECT_TRUE(publish_download(*partial, downloads / "s.zip"));
  EXPECT_EQ(names_in(downloads), (std::vector<std::string>{"s.zip"}));
}

TEST(DownloadFileName, IsThePartialOrPublishedNameOfAStem) {
  const std::string uuid = "0b1e6f2a-8d3c-4e1f-9a7b-5c6d7e8f9a0b";
  struct Case {
    std::string name;
    bool ours;
  };
  // The leading dot goes only with ".part" and its absence only with ".zip"; a mix of the two is
  // refused. The version needs three numbers, the middle word must be full or delta, and the
  // identifier must be complete: uuid.substr(1) leaves 35 characters and fails.
  const Case cases[] = {
      {".1.2.0-full-" + uuid + ".part", true},
      {".1.2.0-delta-" + uuid + ".part", true},
      {"1.2.0-full-" + uuid + ".zip", true},
      {"1.2.0-delta-" + uuid + ".zip", true},
      {"1.2.0-full-" + uuid + ".part", false},
      {".1.2.0-full-" + uuid + ".zip", false},
      {".1.2-full-" + uuid + ".part", false},
      {"1.2.0-other-" + uuid + ".zip", false},
      {"1.2.0-full-" + uuid.substr(1) + ".zip", false},
      {"1.2.0-full.zip", false},
      {".part", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_download_file_name(c.name), c.ours) << c.name;
}

// What a killed download left (its partial file, or its archive while it
// was being staged) is taken; a live download's partial file and a live
// artifact's archive are held and stay, and names of other shapes stay.
TEST_F(DownloadFilesTest, TheSweepTakesOnlyWhatNoLiveDownloadHolds) {
  const DownloadPlan plan = full_plan();
  // Every call of download_stem gives a new stem, so the four downloads here have separate names
  // although they share one plan.
  const std::string dead_partial = partial_download_name(download_stem(plan));
  const std::string dead_archive = published_download_name(download_stem(plan));
  put(downloads / dead_partial, "cut short");
  put(downloads / dead_archive, "was being staged");
  put(downloads / "notes.zip", "not a download's");
  const std::string live_stem = download_stem(plan);
  auto live = open_partial_download(downloads / partial_download_name(live_stem));
  ASSERT_TRUE(live);
  ASSERT_TRUE(write_partial_download(*live, "arriving"));
  const std::string staged_stem = download_stem(plan);
  auto staging = open_partial_download(downloads / partial_download_name(staged_stem));
  ASSERT_TRUE(staging);
  ASSERT_TRUE(write_partial_download(*staging, "whole"));
  // Once published, the archive is held by the artifact instead of the partial download, so
  // artifact must stay alive across the sweep.
  auto artifact = finish_partial_download(std::move(*staging), downloads / published_download_name(staged_stem), plan);
  ASSERT_TRUE(artifact);

  // The 2 are dead_partial and dead_archive. notes.zip is held by nobody either, but its name is
  // not of a download's shape.
  EXPECT_EQ(remove_unheld_downloads(downloads), 2U);
  std::vector<std::string> expected{partial_download_name(live_stem), published_download_name(staged_stem),
                                    "notes.zip"};
  // The stems end in random identifiers, so the order of the expected names is not known
  // beforehand and has to be sorted like names_in does.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(downloads), expected);
  // Being listed is not enough: the live download must still accept bytes and publish after the
  // sweep has passed over it.
  ASSERT_TRUE(write_partial_download(*live, ", complete"));
  auto finished = finish_partial_download(std::move(*live), downloads / published_download_name(live_stem), plan);
  ASSERT_TRUE(finished);
  EXPECT_EQ(contents(downloads / published_download_name(live_stem)), "arriving, complete");
  EXPECT_EQ(contents(downloads / published_download_name(staged_stem)), "whole");
}

}  // namespace
}  // namespace brackmoor::engine::update_unit
