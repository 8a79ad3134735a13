/*
 * Checks the loose object store against git in both directions: what write_object stores git must
 * read, and what git stores read_object must return. The other tests deal with a name that is
 * already taken, missing objects, refused kinds and file modes. The rule running through them is
 * that a file found under an object's name is verified and kept, not replaced, even when its
 * contents turn out to be wrong.
 */
#include "local-git/store/loose_object.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "local-git/store/relative_files.h"
#include "local-git/store/tests/support/git_oracle.h"

namespace brackmoor::local_git {
namespace {

using common::os::testing::mode_of;
using common::os::testing::read_plain;
using common::os::testing::write_plain;
using testing::chomp;
using testing::ScratchStore;

// The standard fixes the sequence of mt19937, so a seed gives the same bytes on every platform and
// a failure can be repeated. Such bytes hardly compress, which keeps the stored file about as
// large as the payload.
std::string random_bytes_of(std::size_t size, unsigned seed) {
  std::mt19937 engine(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(engine() & 0xFF);
  return bytes;
}

TEST(LooseObject, StoreIdsAndBytesAreWhatGitReads) {
  ScratchStore store;
  struct Case {
    const char* kind;
    std::string payload;
  };
  // The length 10 keeps the bytes after the NUL, which a plain literal would lose. The empty
  // payloads make sure that a file is written even when there is no content.
  const Case cases[] = {
      {"blob", ""},
      {"blob", "hello\n"},
      {"blob", std::string("nul\0inside", 10)},
      {"blob", random_bytes_of(300'000, 7)},
      {"tree", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " of " + std::to_string(c.payload.size()) + " bytes");
    auto id = write_object(store.objects(), c.kind, c.payload);
    ASSERT_TRUE(id) << id.error().display();
    const std::string hex = object_id_hex(*id);
    if (std::string(c.kind) == "blob") {
      EXPECT_EQ(hex, chomp(store.git({"hash-object", "-t", "blob", "--stdin"}, c.payload)));
    }
    EXPECT_EQ(chomp(store.git({"cat-file", "-t", hex})), c.kind);
    EXPECT_EQ(chomp(store.git({"cat-file", "-s", hex})), std::to_string(c.payload.size()));
    // Only blobs are compared this way, since cat-file -p prints a tree as a listing and not as
    // its stored bytes.
    if (std::string(c.kind) == "blob") {
      EXPECT_EQ(store.git({"cat-file", "-p", hex}), c.payload);
    }
    // One zlib stream at level 6.
    const std::string stored = read_plain(store.object_file(hex));
    // Stops the test on a shorter file, as the next two lines index into it.
    ASSERT_GE(stored.size(), 2U);
    // The zlib header 0x78 0x9C stands for a 32 KiB window and the default level. The cast matters
    // because 0x9C is negative where char is signed.
    EXPECT_EQ(static_cast<unsigned char>(stored[0]), 0x78);
    EXPECT_EQ(static_cast<unsigned char>(stored[1]), 0x9C);
    auto back = read_object(store.objects(), *id);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(back->kind, c.kind);
    EXPECT_EQ(back->payload, c.payload);
  }
  // Both empty objects were stored in the loop already. Writing them again has to give the same
  // ids and add no file, so the count below stays at four blobs and one tree.
  EXPECT_EQ(object_id_hex(*write_object(store.objects(), "blob", "")),
            "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
  EXPECT_EQ(object_id_hex(*write_object(store.objects(), "tree", "")),
            "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
  // Only the first nine characters are compared, because the disk usage that follows depends on
  // the file system.
  EXPECT_EQ(chomp(store.git({"count-objects"})).substr(0, 9), "5 objects");
  EXPECT_TRUE(store.stray_files().empty());
  store.git({"fsck", "--full", "--strict", "--no-dangling"});
}

TEST(LooseObject, ObjectsGitWroteAreReadAndNeverRewritten) {
  ScratchStore store;
  const std::string payload = random_bytes_of(5'000, 11);
  const std::string hex = chomp(store.git({"hash-object", "-w", "--stdin"}, payload));
  const ObjectId id = *parse_object_id(hex);
  auto read = read_object(store.objects(), id);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->kind, "blob");
  EXPECT_EQ(read->payload, payload);

  // Recorded before the second write so that any replacement shows: a new file renamed into place
  // would change the inode, and writing into the old one would change its modification time.
  struct stat before {};
  ASSERT_EQ(::stat(store.object_file(hex).c_str(), &before), 0);
  auto again = write_object(store.objects(), "blob", payload);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, id);
  struct stat after {};
  ASSERT_EQ(::stat(store.object_file(hex).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // git leaves its object files read-only while this store uses 0600, so an adjustment of the mode
  // would be visible here.
  EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);

  // git's tree from mktree is read back entry bytes and all.
  const std::string tree_hex = chomp(store.git({"mktree"}, "100644 blob " + hex + "\tfile.txt\n"));
  auto tree = read_object(store.objects(), *parse_object_id(tree_hex));
  ASSERT_TRUE(tree) << tree.error().display();
  EXPECT_EQ(tree->kind, "tree");
  // A tree entry is the mode, a space, the name, a NUL and the raw id. The type and the
  // hexadecimal id in mktree's input are not part of it.
  EXPECT_EQ(tree->payload, "100644 file.txt" + std::string(1, '\0') + std::string(id.raw()));
}

// Puts wrong bytes under the name of an object and then tries to write that object. The write has
// to fail and leave the file as found, so success from write_object means the stored bytes really
// are the object.
TEST(LooseObject, AFileUnderTheNameIsCheckedAndLeftAsItWas) {
  ScratchStore store;
  const std::string other_hex = object_id_hex(*write_object(store.objects(), "blob", "other"));
  const std::string wanted = "wanted";
  // Without -w git only computes the id, so the name stays free for the files planted below.
  const std::string wanted_hex = chomp(store.git({"hash-object", "-t", "blob", "--stdin"}, wanted));
  const std::filesystem::path target = store.object_file(wanted_hex);
  std::filesystem::create_directories(target.parent_path());
  const std::string copy = read_plain(store.object_file(other_hex));
  struct Case {
    const char* what;
    std::string bytes;
    std::string text;
  };
  // The first file is a valid object with the wrong id, so only the hash can expose it. The second
  // loses 3 of the 4 checksum bytes at the end of its stream and fails while inflating.
  const Case cases[] = {
      {"another object's copy", copy, "corrupt local Git data: object bytes do not match ID " + wanted_hex},
      {"a truncated stream", copy.substr(0, copy.size() - 3), "corrupt local Git data: zlib decompression failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_plain(target, c.bytes);
    auto written = write_object(store.objects(), "blob", wanted);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().display().substr(0, c.text.size()), c.text);
    EXPECT_EQ(read_plain(target), c.bytes);
  }
}

// An object can be missing in two ways with two different errors: without the folder "ab" it is an
// I/O error that is_not_found_io() recognises, with the folder there it is an item not found. A
// caller that treats absence as normal has to accept both.
TEST(LooseObject, MissingObjectsAndFanOutFolders) {
  ScratchStore store;
  const ObjectId id = *parse_object_id("ab" + std::string(38, '0'));
  auto no_folder = read_object(store.objects(), id);
  ASSERT_FALSE(no_folder);
  EXPECT_TRUE(no_folder.error().is_not_found_io()) << no_folder.error().display();
  std::filesystem::create_directory(store.repo() / "objects" / "ab");
  auto no_file = read_object(store.objects(), id);
  ASSERT_FALSE(no_file);
  EXPECT_EQ(no_file.error().display(), "local Git item not found: object ab" + std::string(38, '0'));
}

TEST(LooseObject, CallerInputIsRefusedBeforeAnythingIsWritten) {
  ScratchStore store;
  auto kind = write_object(store.objects(), "tag", "x");
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().display(), "invalid local Git input: unsupported Git object type");
  // Kinds are compared by exact case, so "Blob" is refused like any unknown kind.
  EXPECT_EQ(write_object(store.objects(), "Blob", "x").error().kind, LocalGitError::Kind::InvalidInput);
}

TEST(LooseObject, ModesAreExactWhateverTheUmask) {
  // With a mask of 0 nothing is stripped, so a file created too openly would show; with 077 the
  // owner's bits must still come out in full.
  for (mode_t mask : {mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    ScratchStore store;
    // The umask belongs to the whole process. It is put back right after the write and before any
    // ASSERT can leave the test, so a failure here does not affect other tests.
    const mode_t previous = ::umask(mask);
    auto id = write_object(store.objects(), "blob", "mode check " + std::to_string(mask));
    ::umask(previous);
    ASSERT_TRUE(id) << id.error().display();
    const std::string hex = object_id_hex(*id);
    EXPECT_EQ(mode_of(store.object_file(hex)), 0600U);
    EXPECT_EQ(mode_of(store.object_file(hex).parent_path()), 0700U);
  }
}

}  // namespace
}  // namespace brackmoor::local_git
