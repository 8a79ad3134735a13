/*
 * Exercises SHA-256 text checks, whole-file hashing and a file copy that reports the size and
 * digest of what it wrote. Text hashing is pinned to fixed digests, and the file tests then use
 * sha256_hex as the reference for larger content. Tests that need files build them in their own
 * TempDir. Two tests also read /proc/self/status, so they need a Linux proc file system.
 */
#include "updates/digests.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace brackmoor::updates {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;
using testing::write_file;

// Written out as literals so that sha256_hex is compared with values it did not compute itself.
constexpr std::string_view kEmptyDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kAbcDigest =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Gives an empty string for a missing file as well as for an empty one, so callers compare with
// non-empty content.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Bytes that differ across every 32 KiB piece, so a lost or repeated piece shows.
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  // i * 7 alone repeats every 256 bytes and would make all 32 KiB pieces equal; i / 251 shifts
  // them apart. Byte 0 is 0, while byte 32768 is 0 + 130.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

TEST(Sha256Text, CheckTable) {
  const std::string good(64, 'f');
  const std::vector<std::pair<std::string, bool>> cases = {
      {good, true},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
      {"A" + good.substr(1), false},
      {good.substr(1), false},
      {good + "0", false},
      {std::string(63, 'a') + "g", false},
      {"", false},
  };
  for (const auto& [text, ok] : cases) {
    EXPECT_EQ(is_sha256_hex(text), ok) << text;
    const auto checked = check_sha256_hex(text);
    EXPECT_EQ(checked.has_value(), ok);
    if (!ok) {
      EXPECT_EQ(checked.error(), UpdateError::invalid_metadata("invalid SHA-256 value"));
    }
  }
  EXPECT_EQ(sha256_hex(""), kEmptyDigest);
  EXPECT_EQ(sha256_hex("abc"), kAbcDigest);
}

TEST(HashRegularFile, HashesWholeContentInPieces) {
  TempDir dir;
  write_file(dir / "empty", "");
  EXPECT_EQ(hash_regular_file(dir / "empty").value(), kEmptyDigest);
  // 100000 bytes make three pieces of 32768 and a last one of 1696, so full and short pieces are
  // both covered.
  const std::string big = patterned(100'000);
  write_file(dir / "big", big);
  EXPECT_EQ(hash_regular_file(dir / "big").value(), sha256_hex(big));
}

TEST(HashRegularFile, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  write_file(dir / "target", "abc");
  fs::create_directory(dir / "folder");
  // The target could be hashed, so refusing the link shows that the link itself is judged, not
  // what it points to.
  fs::create_symlink(dir / "target", dir / "link");
  fs::create_directory_symlink(dir / "folder", dir / "folder-link");
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here: a hash
  // that opened it that way would hang.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const UpdateError refused =
      UpdateError::invalid_metadata("cannot hash a non-regular file or reparse point");
  for (const char* name : {"folder", "link", "folder-link", "fifo"}) {
    const auto result = hash_regular_file(dir / name);
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_EQ(result.error(), refused) << name;
  }
  EXPECT_EQ(hash_regular_file(dir / "missing").error(), UpdateError::io_errno(ENOENT));
}

TEST(HashRegularFile, SizeDifferentFromContentIsAChange) {
  // Kernel files report size 0 yet produce bytes: the reader sees the file
  // grow past the size it had when opened.
  const auto result = hash_regular_file("/proc/self/status");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), UpdateError::invalid_metadata("file changed while hashing"));
}

TEST(CopyAppOwnedFile, CopiesIntoNewFoldersAndReportsSizeAndDigest) {
  TempDir dir;
  const std::string content = patterned(70'000);
  write_file(dir / "source", content);
  // Neither "backup" nor "nested" exists yet; the copy has to create both.
  const fs::path target = dir / "backup" / "nested" / "copy";
  const auto copied = copy_app_owned_file(dir / "source", target);
  ASSERT_TRUE(copied.has_value()) << update_error_message(copied.error());
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(*copied, (CopiedFile{content.size(), sha256_hex(content)}));
  EXPECT_EQ(read_all(target), content);
}

TEST(CopyAppOwnedFile, NeverReplacesAnExistingTarget) {
  TempDir dir;
  write_file(dir / "source", "new");
  write_file(dir / "target", "old");
  const auto copied = copy_app_owned_file(dir / "source", dir / "target");
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error(), UpdateError::io_errno(EEXIST));
  // The error alone would not show that the old content survived.
  EXPECT_EQ(read_all(dir / "target"), "old");
}

TEST(CopyAppOwnedFile, RefusesFoldersLinksAndChangingSources) {
  TempDir dir;
  write_file(dir / "real", "abc");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "real", dir / "link");
  for (const char* name : {"folder", "link"}) {
    const auto copied = copy_app_owned_file(dir / name, dir / (std::string(name) + ".copy"));
    ASSERT_FALSE(copied.has_value()) << name;
    EXPECT_EQ(copied.error(), UpdateError::invalid_metadata("unsafe or oversized app-owned file"));
    EXPECT_FALSE(fs::exists(dir / (std::string(name) + ".copy")));
  }
  const auto changing = copy_app_owned_file("/proc/self/status", dir / "status.copy");
  ASSERT_FALSE(changing.has_value());
  EXPECT_EQ(changing.error(),
            UpdateError::invalid_metadata("app-owned file changed during backup"));
}

}  // namespace
}  // namespace brackmoor::updates
