/*
 * Checks private file reads and writes against real entries in a temporary folder: files, links,
 * folders, a pipe and a link loop. Two tables drive the refusals; each row builds its own scene
 * and names the exact sentence expected. The write tests also look at modes, at what a refused
 * write left alone, and for leftover temporary files.
 */
#include "services/storage/private_storage.h"

#include "common/os/tests/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::services {
namespace {

namespace fs = std::filesystem;
using common::os::testing::mode_of;
using common::os::testing::read_plain;
using common::os::testing::TempDir;
using common::os::testing::write_plain;

// Small enough to test both sides of the limit cheaply: 16 bytes are read, 17 are refused.
constexpr std::uint64_t kLimit = 16;

// Searches below `folder` too, because a temporary file is made beside its target, which may be
// nested. A folder that cannot be opened gives an empty list, as the constructor's error goes to
// `ignored`.
std::vector<std::string> private_temp_files(const fs::path& folder) {
  std::vector<std::string> found;
  std::error_code ignored;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(kPrivateTempPrefix)) found.push_back(name);
  }
  return found;
}

// `prepare` runs inside the loop, once the case has its own folder, so the table can be built
// before any folder exists.
struct ReadCase {
  const char* name;
  std::function<fs::path(const TempDir&)> prepare;  // returns the path to read
  std::optional<std::string> bytes;                // expected bytes; nullopt: no file
  std::string error;                               // expected error text; empty: success
};

TEST(ReadPrivateFile, ReadsRegularFilesWithinTheLimitAndRefusesEverythingElse) {
  const std::vector<ReadCase> cases = {
      {"missing file", [](const TempDir& dir) { return dir / "absent.json"; }, std::nullopt, ""},
      {"missing folder", [](const TempDir& dir) { return dir / "absent" / "x.json"; }, std::nullopt, ""},
      {"empty file",
       [](const TempDir& dir) {
         write_plain(dir / "empty.json", "");
         return dir / "empty.json";
       },
       std::string(), ""},
      {"exactly the limit",
       [](const TempDir& dir) {
         write_plain(dir / "full.json", std::string(kLimit, 'x'));
         return dir / "full.json";
       },
       std::string(kLimit, 'x'), ""},
      {"one byte over the limit",
       [](const TempDir& dir) {
         write_plain(dir / "big.json", std::string(kLimit + 1, 'x'));
         return dir / "big.json";
       },
       std::nullopt, std::string(kInvalidPrivateFileText)},
      {"link to a small file",
       [](const TempDir& dir) {
         write_plain(dir / "real.json", "{}");
         fs::create_symlink(dir / "real.json", dir / "link.json");
         return dir / "link.json";
       },
       std::nullopt, std::string(kInvalidPrivateFileText)},
      {"dangling link",
       [](const TempDir& dir) {
         // Following this link would find nothing and look like a missing file, which is a
         // success; the refusal shows that the link itself is seen.
         fs::create_symlink(dir / "nowhere.json", dir / "dangling.json");
         return dir / "dangling.json";
       },
       std::nullopt, std::string(kInvalidPrivateFileText)},
      {"folder",
       [](const TempDir& dir) {
         fs::create_directory(dir / "folder");
         return dir / "folder";
       },
       std::nullopt, std::string(kInvalidPrivateFileText)},
      {"named pipe",
       [](const TempDir& dir) {
         ::mkfifo((dir / "pipe").c_str(), 0600);
         // Opening a pipe to read can block until a writer comes, so the refusal has to come from
         // the entry's kind.
         return dir / "pipe";
       },
       std::nullopt, std::string(kInvalidPrivateFileText)},
      {"system failure",
       [](const TempDir& dir) {
         // The link points to itself, so resolving "loop/x.json" fails in the system instead of
         // finding nothing. This tells a real failure from a missing file; the expected text
         // carries Linux's number for it.
         fs::create_directory_symlink(dir / "loop", dir / "loop");
         return dir / "loop" / "x.json";
       },
       std::nullopt, "Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto read = read_private_file(c.prepare(dir), kLimit);
    if (!c.error.empty()) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.error);
      continue;
    }
    ASSERT_TRUE(read.has_value()) << read.error();
    // Compares optionals, so nullopt for a missing file and an empty string for an empty file stay
    // different results.
    EXPECT_EQ(*read, c.bytes);
  }
}

TEST(WritePrivateFile, CreatesMissingFoldersPrivatelyAndReplacesWholeFiles) {
  TempDir dir;
  // Neither "a" nor "a/b" exists yet, so one write has to make both, and the modes of both are
  // checked below.
  const fs::path target = dir / "a" / "b" / "secret.json";
  ASSERT_TRUE(write_private_file(target, std::string_view("first")).has_value());
  EXPECT_EQ(read_plain(target), "first");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "a" / "b"), 0700u);

  ASSERT_TRUE(write_private_file(target, std::string_view("second, longer")).has_value());
  EXPECT_EQ(read_plain(target), "second, longer");
  auto read = read_private_file(target, 64);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, "second, longer");
  // Two writes went through temporary names; both must have been renamed away by now.
  EXPECT_TRUE(private_temp_files(dir.path()).empty());
}

TEST(WritePrivateFile, WithoutContentsDeletesTheFileAndAMissingOneIsFine) {
  TempDir dir;
  const fs::path target = dir / "secret.json";
  write_plain(target, "old");
  ASSERT_TRUE(write_private_file(target, std::nullopt).has_value());
  EXPECT_FALSE(fs::exists(target));
  // The file is already gone, so this second delete takes the ENOENT path and still succeeds.
  EXPECT_TRUE(write_private_file(target, std::nullopt).has_value());
}

// A row whose `contents` is nullopt asks for a deletion instead of a write.
struct RefusedWriteCase {
  const char* name;
  std::function<fs::path(const TempDir&)> prepare;  // returns the path to write
  std::optional<std::string> contents;
  std::string error;
  std::function<void(const TempDir&)> unchanged;  // checks that nothing was touched
};

TEST(WritePrivateFile, RefusesLinksFoldersAndPathsWithoutAFolder) {
  const auto real_file_kept = [](const TempDir& dir) { EXPECT_EQ(read_plain(dir / "real.json"), "real"); };
  // For the rows whose path lies outside the temporary folder, where there is nothing to compare.
  const auto nothing = [](const TempDir&) {};
  const std::vector<RefusedWriteCase> cases = {
      {"empty path", [](const TempDir&) { return fs::path(); }, "x", std::string(kInvalidStoragePathText), nothing},
      {"root", [](const TempDir&) { return fs::path("/"); }, "x", std::string(kInvalidStoragePathText), nothing},
      {"bare name", [](const TempDir&) { return fs::path("secret.json"); }, "x",
       std::string(kInvalidStoragePathText), nothing},
      {"folder is a link",
       [](const TempDir& dir) {
         // The link leads to a real, usable directory, yet the write is refused because the folder
         // entry itself is a link. The empty "real" shows that nothing was written through it.
         fs::create_directory(dir / "real");
         fs::create_directory_symlink(dir / "real", dir / "linked");
         return dir / "linked" / "secret.json";
       },
       "x", std::string(kNotRealDirectoryText),
       [](const TempDir& dir) { EXPECT_TRUE(fs::is_empty(dir / "real")); }},
      {"folder is a file",
       [](const TempDir& dir) {
         // The parent exists but is a regular file, so it is neither made nor accepted as a
         // folder.
         write_plain(dir / "real.json", "real");
         return dir / "real.json" / "secret.json";
       },
       "x", std::string(kNotRealDirectoryText), real_file_kept},
      {"target is a link",
       [](const TempDir& dir) {
         write_plain(dir / "real.json", "real");
         fs::create_symlink(dir / "real.json", dir / "secret.json");
         return dir / "secret.json";
       },
       "x", std::string(kInvalidPrivateFileText),
       [](const TempDir& dir) {
         // Two ways to go wrong are covered: a rename would replace the link, and a write through
         // it would change real.json.
         EXPECT_TRUE(fs::is_symlink(dir / "secret.json"));
         EXPECT_EQ(read_plain(dir / "real.json"), "real");
       }},
      {"deleting a link",
       [](const TempDir& dir) {
         write_plain(dir / "real.json", "real");
         // unlink would remove just the link and spare real.json, but the target check comes first
         // and refuses.
         fs::create_symlink(dir / "real.json", dir / "secret.json");
         return dir / "secret.json";
       },
       std::nullopt, std::string(kInvalidPrivateFileText),
       [](const TempDir& dir) { EXPECT_TRUE(fs::is_symlink(dir / "secret.json")); }},
      {"target is a folder",
       [](const TempDir& dir) {
         fs::create_directory(dir / "secret.json");
         return dir / "secret.json";
       },
       "x", std::string(kInvalidPrivateFileText),
       [](const TempDir& dir) { EXPECT_TRUE(fs::is_directory(dir / "secret.json")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows reuse names such as real.json, so each needs a fresh folder.
    TempDir dir;
    std::optional<std::string_view> contents;
    // The view points into the row's own string, which outlives the call.
    if (c.contents) contents = *c.contents;
    auto written = write_private_file(c.prepare(dir), contents);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), c.error);
    c.unchanged(dir);
    // Every refusal here comes before a temporary name is even chosen.
    EXPECT_TRUE(private_temp_files(dir.path()).empty());
  }
}

}  // namespace
}  // namespace brackmoor::services
