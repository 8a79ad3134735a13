// Index bytes: header, entries with their padding, flags and modes, and
// the checksum, read back by git.
#include "local-git/worktrees/worktree_index.h"

#include <gtest/gtest.h>

#include "common/crypto/crypto.h"
#include "local-git/store/tests/support/git_oracle.h"

namespace brackmoor::local_git {
namespace {

using testing::ScratchStore;

// Returns the 20 raw digest bytes, not hex, because that is how the index stores its checksum and
// the results are compared byte for byte.
std::string sha1_of(std::string_view bytes) {
  common::crypto::Sha1 hasher;
  hasher.update(bytes);
  const auto digest = hasher.finish();
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// Reads big-endian, the byte order of the index: 00 00 00 02 gives 2. The caller must make sure
// that four bytes are left at `at`.
std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// A path of `bytes` bytes made of 200-byte components.
std::string long_path(std::size_t bytes) {
  // The strict comparison leaves 1 to 201 bytes for the last component, so the path never ends in
  // "/" and no component passes 255 bytes. For 4,094 the loop stops at 4,020 and 74 bytes of "q"
  // follow.
  std::string path;
  while (path.size() + 201 < bytes) path += std::string(200, 'p') + "/";
  return path + std::string(bytes - path.size(), 'q');
}

TEST(WorktreeIndex, AnEmptySetIsTheHeaderAndItsChecksum) {
  ScratchStore store;
  auto index = build_worktree_index(store.objects(), {});
  ASSERT_TRUE(index);
  // Signature, version 2 and entry count 0. The length is given because the literal contains NULs.
  const std::string header("DIRC\0\0\0\2\0\0\0\0", 12);
  EXPECT_EQ(*index, header + sha1_of(header));
}

TEST(WorktreeIndex, EntriesCarryTheirFlagsModesSizesAndPadding) {
  struct Case {
    const char* what;
    std::string path;
    std::string content;
    bool executable;
    std::uint16_t flags;
    std::size_t nuls;
  };
  // The flags hold the path length in 12 bits, capped at 0x0FFF, so 4,095 and 4,096 bytes look the
  // same. The fixed part is 62 bytes and NULs fill the entry to a multiple of 8, with at least
  // one: 62 + 1 needs one, 62 + 2 is already 64 and takes eight more.
  const Case cases[] = {
      {"1-byte path: one NUL", "a", "x", false, 1, 1},
      {"2-byte path: eight NULs", "ab", "xy", false, 2, 8},
      {"executable", "run.sh", "#!/bin/sh\n", true, 6, 4},
      {"empty file", "d/empty", "", false, 7, 3},
      {"4,094 bytes", long_path(4094), "l", false, 0x0FFE, 8 - (62 + 4094) % 8},
      {"4,095 bytes", long_path(4095), "l", false, 0x0FFF, 8 - (62 + 4095) % 8},
      {"4,096 bytes", long_path(4096), "l", false, 0x0FFF, 8 - (62 + 4096) % 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchStore store;
    auto index = build_worktree_index(store.objects(), {{c.path, {c.content, c.executable}}});
    ASSERT_TRUE(index);
    const std::string& bytes = *index;
    // Fatal on a mismatch, since the offsets below are read without bounds checks.
    ASSERT_EQ(bytes.size(), 12 + 62 + c.path.size() + c.nuls + 20);
    EXPECT_EQ(u32_at(bytes, 8), 1U);
    // Both timestamps, device and inode are zero; user and group follow the mode and are zero too.
    for (std::size_t field = 0; field < 6; ++field) EXPECT_EQ(u32_at(bytes, 12 + 4 * field), 0U);
    EXPECT_EQ(u32_at(bytes, 12 + 24), c.executable ? 0x81EDU : 0x81A4U);
    EXPECT_EQ(u32_at(bytes, 12 + 28), 0U);
    EXPECT_EQ(u32_at(bytes, 12 + 32), 0U);
    EXPECT_EQ(u32_at(bytes, 12 + 36), c.content.size());
    // Without -w, hash-object only computes the id, so the blob found by cat-file below was not
    // put there by this call.
    const std::string blob = testing::chomp(store.git({"hash-object", "--stdin"}, c.content));
    EXPECT_EQ(object_id_hex(object_id_from_raw(bytes.substr(12 + 40, 20))), blob);
    EXPECT_EQ((static_cast<unsigned char>(bytes[12 + 60]) << 8) | static_cast<unsigned char>(bytes[12 + 61]), c.flags);
    EXPECT_EQ(bytes.substr(12 + 62, c.path.size()), c.path);
    EXPECT_EQ(bytes.substr(12 + 62 + c.path.size(), c.nuls), std::string(c.nuls, '\0'));
    EXPECT_EQ(bytes.substr(bytes.size() - 20), sha1_of(bytes.substr(0, bytes.size() - 20)));
    // The blob is stored, and git reads the index as its own.
    EXPECT_EQ(store.git({"cat-file", "-t", blob}), "blob\n");
    const auto index_file = store.scratch() / "index";
    common::os::testing::write_plain(index_file, bytes);
    EXPECT_EQ(store.git({"ls-files", "-s"}, std::nullopt, {"GIT_INDEX_FILE=" + index_file.string()}),
              std::string(c.executable ? "100755 " : "100644 ") + blob + " 0\t" + c.path + "\n");
  }
}

TEST(WorktreeIndex, EntriesFollowThePathsByteOrder) {
  ScratchStore store;
  // The whole path is compared as plain bytes: "-" is 0x2D, "/" is 0x2F and "0" is 0x30.
  auto index = build_worktree_index(store.objects(), {{"a/b", {"1", false}}, {"a-b", {"2", false}}, {"a0", {"3", false}}});
  ASSERT_TRUE(index);
  const auto index_file = store.scratch() / "index";
  common::os::testing::write_plain(index_file, *index);
  EXPECT_EQ(store.git({"ls-files"}, std::nullopt, {"GIT_INDEX_FILE=" + index_file.string()}), "a-b\na/b\na0\n");
}

}  // namespace
}  // namespace brackmoor::local_git
