// Pet files: safe relative paths, the walk inside a pet folder that never
// passes a link, and the bounded reader.
#include "pets/library/pet_files.h"

#include "pets/library/tests/support/pet_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackmoor::pets {
namespace {

using testing::ScratchFolder;
using testing::write_file;

TEST(PetFiles, SafePathsByTable) {
  struct Case {
    std::string path;
    bool safe;
  };
  // The length limit counts the extension: 236 + 4 = 240 characters pass and 237 + 4 = 241 do not.
  // The last row gives its length of 7 explicitly, because a plain literal would end at the NUL
  // and test only "a".
  const std::vector<Case> cases = {
      {"sprites/sheet.png", true},
      {"sheet.png", true},
      {std::string(236, 'a') + ".png", true},
      {std::string(237, 'a') + ".png", false},
      {"", false},
      {"/sheet.png", false},
      {"a//b.png", false},
      {"a/", false},
      {"a/./b.png", false},
      {"a/../b.png", false},
      {"../b.png", false},
      {"a\\b.png", false},
      {"c:sheet.png", false},
      {"folder /b.png", false},
      {"sheet.png.", false},
      {std::string("a\0b.png", 7), false},
  };
  // EXPECT keeps going after a mismatch, so one run reports every wrong row.
  for (const auto& c : cases) EXPECT_EQ(is_safe_pet_path(c.path), c.safe) << c.path;
}

TEST(PetFiles, ResolveWalksWithoutLinks) {
  ScratchFolder scratch;
  const auto pet = scratch.path() / "pet";
  write_file(pet / "img" / "sheet.png", "png");
  // A regular file that a later row uses as if it were a folder in the middle of a path.
  write_file(pet / "file", "x");
  write_file(scratch.path() / "elsewhere" / "sheet.png", "png");
  // The three links cover the three places one can occur: a folder inside the pet, the pet folder
  // itself, and the final file. All of them point at things that exist, so a refusal comes from
  // the link and not from a missing target.
  fs::create_directory_symlink(scratch.path() / "elsewhere", pet / "linked");
  fs::create_directory_symlink(pet, scratch.path() / "pet-link");
  fs::create_symlink(pet / "img" / "sheet.png", pet / "sheet-link.png");

  auto found = resolve_pet_file(pet, "img/sheet.png");
  ASSERT_TRUE(found.has_value()) << found.error().text;
  EXPECT_EQ(*found, pet / "img" / "sheet.png");

  struct Case {
    fs::path folder;
    std::string relative;
    std::string error;
  };
  // The first row leads back to a real file inside the pet, which shows that ".." is refused
  // whatever it resolves to. The other rows each pin the separate message for their kind of
  // obstacle.
  const std::vector<Case> cases = {
      {pet, "../pet/img/sheet.png", std::string(kUnsafeSpritePathText)},
      {scratch.path() / "pet-link", "img/sheet.png", std::string(kPetFolderLinkText)},
      {pet, "linked/sheet.png", std::string(kPetFileLinkText)},
      {pet, "sheet-link.png", std::string(kPetFileLinkText)},
      {pet, "img", std::string(kPetRegularFileText)},
      {pet, "file/sheet.png", std::string(kPetComponentText)},
  };
  for (const auto& c : cases) {
    auto refused = resolve_pet_file(c.folder, c.relative);
    ASSERT_FALSE(refused.has_value()) << c.relative;
    EXPECT_EQ(refused.error().text, c.error) << c.relative;
  }
  // An absent file is no rule violation: it is reported as a File error carrying the system's
  // error code, which callers can tell apart from the fixed refusal texts.
  auto missing = resolve_pet_file(pet, "img/none.png");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, PetLibraryErrorKind::File);
  EXPECT_EQ(missing.error().io, std::errc::no_such_file_or_directory);
}

TEST(PetFiles, ReadHoldsTheLimitAndRefusesAllButRegularFiles) {
  ScratchFolder scratch;
  const auto file = scratch.path() / "pet.json";
  write_file(file, std::string(100, 'x'));
  fs::create_symlink(file, scratch.path() / "link.json");
  // The limit is inclusive: 100 bytes are read with a limit of 100, and the first row below
  // refuses them with 99.
  auto exact = read_pet_file(file, 100);
  ASSERT_TRUE(exact.has_value()) << exact.error().text;
  EXPECT_EQ(*exact, std::string(100, 'x'));
  // The link and the folder get a limit of 1000, well above the 100-byte target, so the link is
  // not refused for size. All three refusals share one text.
  for (const auto& [path, limit] : std::vector<std::pair<fs::path, std::uint64_t>>{
           {file, 99}, {scratch.path() / "link.json", 1000}, {scratch.path(), 1000}}) {
    auto refused = read_pet_file(path, limit);
    ASSERT_FALSE(refused.has_value()) << path;
    EXPECT_EQ(refused.error().text, kPetFileLimitText) << path;
  }
  auto missing = read_pet_file(scratch.path() / "none", 10);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, PetLibraryErrorKind::File);
}

TEST(PetFiles, LibraryFilesAreNewOrWholeReplacements) {
  ScratchFolder scratch;
  // The writers take an open directory descriptor plus a bare name, so dir has to stay alive for
  // as long as dir->get() is in use.
  auto dir = common::os::open_directory(scratch.path());
  ASSERT_TRUE(dir.has_value());
  ASSERT_TRUE(write_new_pet_file(dir->get(), "sheet.png", "one").has_value());
  // Creating a file under a taken name must fail and not overwrite; the snapshot below still finds
  // "one" in it.
  auto again = write_new_pet_file(dir->get(), "sheet.png", "two");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().io, std::errc::file_exists);
  // The same call covers both cases: here it creates index.json, and on the next line it replaces
  // it.
  ASSERT_TRUE(replace_library_file(dir->get(), "index.json", "[]").has_value());
  ASSERT_TRUE(replace_library_file(dir->get(), "index.json", "[1]").has_value());
  const std::map<std::string, std::string> expected = {{"index.json", "[1]"}, {"sheet.png", "one"}};
  // Comparing the entire folder also proves that the replacement left no temporary file beside the
  // two expected ones.
  EXPECT_EQ(testing::snapshot(scratch.path()), expected);
  // Read and write for the owner alone, so the mode has to be set explicitly and not left to a
  // usual umask.
  EXPECT_EQ(fs::status(scratch.path() / "index.json").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace brackmoor::pets
