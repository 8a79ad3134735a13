/*
 * Tests opening folders, checking paths and comparing file identities against real files, links
 * and FIFOs in a temporary tree. Results are compared as text, "ok" for success or the sentence of
 * the refusal, so a wrong reason fails a test just as a wrong answer does. The fixture's tests
 * share one starting tree; several open a folder first and then work through its descriptor while
 * names around it are created or moved. The last two tests need no such tree and check how two
 * identities compare.
 */
#include "cloud/local/real_directory.h"

#include "cloud/local/tests/local_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

namespace brackmoor::cloud::local {
namespace {

using namespace testing;

// Leaves a real folder a/b, a file a/file holding "x", and the links a/to-b and to-a that lead to
// real folders. Each test gets a fixture of its own, so renames in one can't reach another.
class RealDirectory : public ::testing::Test {
 protected:
  RealDirectory() {
    make_folder(dir_ / "a" / "b");
    write_plain(dir_ / "a" / "file", "x");
    make_link(dir_ / "a" / "b", dir_ / "a" / "to-b");
    make_link(dir_ / "a", dir_ / "to-a");
  }
  TempDir dir_;
};

// The walk that opens folders and the two that check them by path agree on
// what a chain of real folders is, each refusing with its own sentence.
TEST_F(RealDirectory, OpensAndChecksOnlyChainsOfRealDirectories) {
  // A placeholder, not a real sentence: each of the three functions below turns it into its own
  // refusal. The other outcomes are compared as they stand, so a missing folder must read the same
  // from all three.
  const std::string refused = "refused";
  struct Case {
    fs::path path;
    std::string outcome;
  };
  // Repeated and trailing slashes pass, but "." and ".." are refused even where they lead to a
  // real folder. A link is refused as the last part (a/to-b) and in the middle (to-a/b), and a
  // path that doesn't start at the root is refused too.
  const Case cases[] = {
      {dir_ / "a" / "b", "ok"},
      {dir_.path().native() + "//a///b/", "ok"},
      {"/", "ok"},
      {dir_ / "a" / "to-b", refused},
      {dir_ / "to-a" / "b", refused},
      {dir_ / "a" / "file", refused},
      {dir_ / "a" / ".." / "a", refused},
      {dir_ / "a" / "." / "b", refused},
      {"a/b", refused},
      {"", refused},
      {dir_ / "a" / "missing", kOperationFailed},
  };
  for (const Case& c : cases) {
    auto opened = open_real_directory(c.path);
    EXPECT_EQ(outcome_of(opened), c.outcome == refused ? kIdentityChanged : c.outcome) << c.path;
    // Success alone isn't enough: the descriptor must belong to the very folder found at the path.
    if (opened) {
      EXPECT_EQ(*read_file_identity(opened->get()), identity_at(c.path)) << c.path;
    }
    const auto storage = require_real_directory_chain(c.path);
    EXPECT_EQ(outcome_of(storage), c.outcome == refused ? kStorageFailed : c.outcome) << c.path;
    const auto working = require_real_working_directory_chain(c.path);
    EXPECT_EQ(outcome_of(working), c.outcome == refused ? kWorkingDirectoryLink : c.outcome) << c.path;
  }
  // Besides its sentence, the error must still be recognisable as "not found", also when further
  // parts follow the missing one.
  EXPECT_TRUE(is_not_found(open_real_directory(dir_ / "a" / "missing" / "deeper")));
  EXPECT_TRUE(is_not_found(require_real_directory_chain(dir_ / "a" / "missing")));
}

// A descriptor follows the directory, not its name: after the rename, work through it lands in
// "moved".
TEST_F(RealDirectory, AnOpenedFolderStaysTheOneOpenedWhenItsPathChangesAfterwards) {
  auto opened = open_real_directory(dir_ / "a" / "b");
  ASSERT_TRUE(opened);
  // Has to be read before the rename, since afterwards a/b is a link.
  const FileIdentity before = identity_at(dir_ / "a" / "b");
  fs::rename(dir_ / "a" / "b", dir_ / "moved");
  // The link dangles, as nothing makes "elsewhere"; its absence at the end shows that the new
  // folder wasn't created through the old path.
  make_link(dir_ / "elsewhere", dir_ / "a" / "b");
  EXPECT_EQ(*read_file_identity(opened->get()), before);
  auto inside = open_relative(opened->get(), "new", RelativeOpen::NewDirectory);
  ASSERT_TRUE(inside) << outcome_of(inside);
  EXPECT_TRUE(fs::is_directory(dir_ / "moved" / "new"));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

TEST_F(RealDirectory, OpenRelativeTakesOnePlainNameOnly) {
  auto folder = open_real_directory(dir_ / "a");
  ASSERT_TRUE(folder);
  // Backslash and colon are ordinary characters in POSIX names, so both files must open.
  write_plain(dir_ / "a" / "back\\slash", "1");
  write_plain(dir_ / "a" / "data:stream", "2");
  struct Case {
    std::string name;
    std::string outcome;
  };
  // The explicit length 6 keeps the zero byte in the name; cut at that byte it would read "file",
  // which exists, and would open. The name of 300 letters is over the usual limit of 255 bytes and
  // is refused as a bad name, while "missing" is well formed and fails only because nothing is
  // there.
  const Case cases[] = {
      {"", kIdentityChanged},
      {".", kIdentityChanged},
      {"..", kIdentityChanged},
      {"b/x", kIdentityChanged},
      {"/file", kIdentityChanged},
      {std::string("file\0x", 6), kIdentityChanged},
      {std::string(300, 'n'), kIdentityChanged},
      {"back\\slash", "ok"},
      {"data:stream", "ok"},
      {"missing", kOperationFailed},
  };
  for (const Case& c : cases) {
    auto opened = open_relative(folder->get(), c.name, RelativeOpen::Object);
    EXPECT_EQ(outcome_of(opened), c.outcome) << c.name;
  }
  EXPECT_TRUE(is_not_found(open_relative(folder->get(), "missing", RelativeOpen::ReadFile)));
}

// The same name gives different results by kind of open: "to-b" is refused as a Directory but
// opens as an Object.
TEST_F(RealDirectory, EachKindOfOpenMeetsLinksFifosAndFoldersAsItSays) {
  make_fifo(dir_ / "a" / "fifo");
  make_link(dir_ / "a" / "file", dir_ / "a" / "to-file");
  auto folder = open_real_directory(dir_ / "a");
  ASSERT_TRUE(folder);
  struct Case {
    const char* name;
    RelativeOpen use;
    std::string outcome;
    mode_t type;  // of what was opened
  };
  // Object opens whatever the name holds without following it. ReadFile refuses a link but opens a
  // FIFO, so its success doesn't prove a regular file. NewDirectory refuses a taken name even when
  // a real folder has it.
  const Case cases[] = {
      {"b", RelativeOpen::Directory, "ok", S_IFDIR},
      {"to-b", RelativeOpen::Directory, kIdentityChanged, 0},
      {"file", RelativeOpen::Directory, kIdentityChanged, 0},
      {"to-b", RelativeOpen::Object, "ok", S_IFLNK},
      {"to-file", RelativeOpen::Object, "ok", S_IFLNK},
      {"fifo", RelativeOpen::Object, "ok", S_IFIFO},
      {"b", RelativeOpen::Object, "ok", S_IFDIR},
      {"file", RelativeOpen::ReadFile, "ok", S_IFREG},
      {"to-file", RelativeOpen::ReadFile, kIdentityChanged, 0},
      // No writer: a blocking open would never return.
      {"fifo", RelativeOpen::ReadFile, "ok", S_IFIFO},
      {"b", RelativeOpen::NewDirectory, kIdentityChanged, 0},
      {"to-b", RelativeOpen::NewDirectory, kIdentityChanged, 0},
  };
  for (const Case& c : cases) {
    auto opened = open_relative(folder->get(), c.name, c.use);
    EXPECT_EQ(outcome_of(opened), c.outcome) << c.name;
    if (!opened) continue;
    // Asking the descriptor rather than the path shows whether a link itself was opened: "to-file"
    // as an Object must report S_IFLNK, not the S_IFREG of its target.
    struct stat st {};
    ASSERT_EQ(::fstat(opened->get(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.type) << c.name;
  }
  // None of the opens above may have truncated or changed the file.
  EXPECT_EQ(read_plain(dir_ / "a" / "file"), "x");
}

TEST_F(RealDirectory, ANewFolderIsPrivateWhateverTheUmask) {
  auto folder = open_real_directory(dir_ / "a");
  ASSERT_TRUE(folder);
  // This mask takes the write bit even from the owner: 0700 would come out as 0500, so the
  // expected 0700 can't come from the creation mode alone. The umask belongs to the whole process
  // and is put back before an assertion can leave the test.
  const mode_t previous = ::umask(0277);
  auto made = open_relative(folder->get(), "holding", RelativeOpen::NewDirectory);
  ::umask(previous);
  ASSERT_TRUE(made) << outcome_of(made);
  EXPECT_EQ(mode_of(dir_ / "a" / "holding"), 0700);
  EXPECT_EQ(*read_file_identity(made->get()), identity_at(dir_ / "a" / "holding"));
}

TEST_F(RealDirectory, APathStillNamesItsFolderOnlyWhileItIsTheSameDirectory) {
  const FileIdentity recorded = identity_at(dir_ / "a" / "b");
  EXPECT_EQ(outcome_of(verify_path_identity(dir_ / "a" / "b", recorded)), "ok");

  // Device and file numbers still match here; the creation time alone causes the refusal.
  FileIdentity with_time = recorded;
  with_time.created_ns = 1;
  EXPECT_EQ(outcome_of(verify_path_identity(dir_ / "a" / "b", with_time)), kIdentityChanged);
  // Following the link would reach the recorded folder, yet the link is refused. A missing path
  // also counts as a changed identity here, whereas open_real_directory reports a failed
  // operation.
  EXPECT_EQ(outcome_of(verify_path_identity(dir_ / "a" / "to-b", recorded)), kIdentityChanged);
  EXPECT_EQ(outcome_of(verify_path_identity(dir_ / "a" / "missing", recorded)), kIdentityChanged);

  // The old folder is renamed, not deleted, so its inode number stays in use and the new folder
  // can't be given the same one.
  fs::rename(dir_ / "a" / "b", dir_ / "a" / "old-b");
  make_folder(dir_ / "a" / "b");
  EXPECT_EQ(outcome_of(verify_path_identity(dir_ / "a" / "b", recorded)), kIdentityChanged);
}

TEST(FileIdentityOfDescriptors, TwoOpeningsOfOneFileAgreeAndOtherFilesDiffer) {
  TempDir dir;
  write_plain(dir / "one", "1");
  write_plain(dir / "two", "2");
  // A hard link is a second name for one file, so "same" must agree with "one" although the paths
  // differ.
  fs::create_hard_link(dir / "one", dir / "same");
  const common::os::UniqueFd first(::open((dir / "one").c_str(), O_RDONLY | O_CLOEXEC));
  const common::os::UniqueFd again(::open((dir / "same").c_str(), O_RDONLY | O_CLOEXEC));
  const common::os::UniqueFd other(::open((dir / "two").c_str(), O_RDONLY | O_CLOEXEC));
  auto a = read_file_identity(first.get());
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, identity_at(dir / "one"));
  // An identity read from a descriptor carries no creation time, which same_file_identity needs
  // for a match.
  EXPECT_FALSE(a->created_ns);
  EXPECT_TRUE(same_file_identity(*a, *read_file_identity(again.get())));
  EXPECT_FALSE(same_file_identity(*a, *read_file_identity(other.get())));
  // The identity's file index is the inode number and its volume serial the device number.
  EXPECT_EQ(read_file_key(first.get())->inode, *a->file_index);
  EXPECT_EQ(read_file_key(first.get())->device, *a->volume_serial);
  EXPECT_EQ(outcome_of(read_file_identity(-1)), kOperationFailed);
}

TEST(SameFileIdentity, NeedsBothNumbersOnBothSidesAndNoCreationTime) {
  struct Case {
    FileIdentity stored;
    FileIdentity fresh;
    bool same;
  };
  // Each row gives volume serial, file index and creation time for both sides. A number absent on
  // both sides doesn't count as equal, and neither do equal creation times: 5 against 5 is still a
  // mismatch.
  const Case cases[] = {
      {{1, 2, std::nullopt}, {1, 2, std::nullopt}, true},
      {{1, 2, std::nullopt}, {1, 3, std::nullopt}, false},
      {{1, 2, std::nullopt}, {4, 2, std::nullopt}, false},
      {{1, 2, 5}, {1, 2, 5}, false},
      {{1, 2, 5}, {1, 2, std::nullopt}, false},
      {{1, 2, std::nullopt}, {1, 2, 5}, false},
      {{std::nullopt, 2, std::nullopt}, {std::nullopt, 2, std::nullopt}, false},
      {{1, std::nullopt, std::nullopt}, {1, std::nullopt, std::nullopt}, false},
      {{1, 2, std::nullopt}, {std::nullopt, 2, std::nullopt}, false},
  };
  for (std::size_t at = 0; at < std::size(cases); ++at) {
    EXPECT_EQ(same_file_identity(cases[at].stored, cases[at].fresh), cases[at].same) << "case " << at;
  }
}

}  // namespace
}  // namespace brackmoor::cloud::local
