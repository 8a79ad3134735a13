// The library's operations over real folders: the load, the listing, loading
// one pet, installs from a folder, a pet.json and a ZIP, the undo of a failed
// install, the 32-pet limit and removal.
#include "pets/library/pet_library.h"

#include "common/json/json.h"
#include "common/text/ids.h"
#include "common/text/text.h"
#include "pets/library/pet_files.h"
#include "pets/library/pet_zip.h"
#include "pets/library/sprite_sheet.h"
#include "pets/library/tests/support/pet_test_support.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace brackmoor::pets {
namespace {

namespace bj = boost::json;
using testing::manifest_text;
using testing::read_file;
using testing::snapshot;
using testing::write_file;

// Each test gets its own scratch tree: generated built-in pets under runtime/data/pets, the user's
// library under data/pets, and the sources to install from under chosen.
class PetLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    builtin_ = scratch_.path() / "runtime" / "data" / "pets";
    testing::make_builtin_pets(builtin_);
    // Only the path is set. Creating the folders is left to load_pet_library, which the first test
    // checks.
    data_ = scratch_.path() / "data";
  }

  fs::path pets() const { return data_ / "pets"; }
  PetLibrary library() const { return PetLibrary(pets(), builtin_); }
  // Builds a new object from what is on disk, so calling it again in a test acts like a restart
  // and shows what was really saved.
  PetLibrary loaded() const {
    PetLibrary lib = library();
    auto done = load_pet_library(lib);
    EXPECT_TRUE(done.has_value()) << done.error().text;
    return lib;
  }
  // The folder's name and the manifest's id are separate, so a test can vary either. The display
  // name becomes "Pet " plus the id, which later expectations rely on. Version 1 gets the legacy
  // sheet and other versions the v2 sheet; tests that need a mismatch overwrite a file afterwards.
  fs::path pet_folder(std::string_view name, std::string_view id, int version = 1,
                      std::string_view sprite = "spritesheet.png") {
    const fs::path folder = scratch_.path() / "chosen" / name;
    testing::make_pet_folder(folder, id, "Pet " + std::string(id), version, sprite,
                             version == 1 ? testing::legacy_sheet() : testing::v2_sheet());
    return folder;
  }
  fs::path zip_file(std::string_view name, bj::array entries) {
    const fs::path path = scratch_.path() / "chosen" / name;
    write_file(path, testing::make_zip(bj::object{{"entries", std::move(entries)}}, scratch_.path()));
    return path;
  }
  // The manifest sits in a subfolder of the archive and names its sheet relative to that
  // subfolder, in mixed case. An install therefore has to find pet.json below the root, resolve
  // img/Sheet.PNG from there and rename it. The archive's name is a parameter so that the same pet
  // can come from a second file.
  fs::path tabby_zip(std::string_view name = "tabby.zip") {
    write_file(scratch_.path() / "Sheet.PNG", testing::legacy_sheet());
    return zip_file(name,
                    bj::array{
                        bj::object{{"name", "cat/pet.json"},
                                   {"text", R"({"id":"tabby","displayName":"Tabby","spriteVersionNumber":1,)"
                                            R"("spritesheetPath":"img/Sheet.PNG"})"}},
                        bj::object{{"name", "cat/img/Sheet.PNG"}, {"file", (scratch_.path() / "Sheet.PNG").string()}},
                    });
  }
  // A failed ASSERT returns from this helper only, so the calling test carries on with its next
  // check.
  static void expect_refused(const PetResult<std::string>& result, std::string_view text) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, text);
  }

  testing::ScratchFolder scratch_;
  fs::path builtin_;
  fs::path data_;
};

TEST_F(PetLibraryTest, FreshLibraryListsTheBuiltinPets) {
  PetLibrary lib = loaded();
  EXPECT_TRUE(fs::is_directory(pets()));
  // Loading creates the pets folder but writes no index; that file first appears with an install.
  EXPECT_FALSE(fs::exists(pets() / "index.json"));
  auto listed = list_pets(lib);
  ASSERT_EQ(listed.size(), kBuiltinPets.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].key, kBuiltinPets[i].key);
    EXPECT_EQ(listed[i].id, kBuiltinPets[i].folder);
    EXPECT_TRUE(listed[i].builtin);
    EXPECT_FALSE(listed[i].unavailable);
    ASSERT_TRUE(listed[i].preview.has_value());
    EXPECT_TRUE(listed[i].preview->starts_with(kPreviewPrefix));
  }
  auto pet = load_pet(lib, kBuiltinPets[0].key);
  ASSERT_TRUE(pet.has_value()) << pet.error().text;
  EXPECT_EQ(pet->sprite_sheet, testing::legacy_sheet());
  // A well-formed UUID that belongs to no pet, so the refusal comes from the lookup and not from
  // the key's shape.
  EXPECT_EQ(load_pet(lib, "0b7c4a9e-93a5-4d41-8e5e-6f1f3b2a9c10").error().text, kChooseInstalledPetText);
}

TEST_F(PetLibraryTest, LoadFailuresByTable) {
  struct Case {
    std::string name;
    // Runs after the folders have been rebuilt, so it needs to make only the one change its row is
    // about.
    std::function<void()> arrange;
    std::string error;  // the exact text, or empty for a JSON or file failure
    // Rows with a fixed text leave this at its default; those ending in a JSON or file failure set
    // it and keep the text empty.
    PetLibraryErrorKind kind = PetLibraryErrorKind::Message;
  };
  // The first row is nothing but spaces, which is not valid JSON either, yet it must give the
  // limit text: size is judged before content. The last row puts a v2 sheet under a version 1
  // manifest, so the file is a good image and only its dimensions are wrong.
  const std::vector<Case> cases = {
      {"index.json of 128,001 bytes", [&] { write_file(pets() / "index.json", std::string(128'001, ' ')); },
       std::string(kPetFileLimitText)},
      {"index.json that is not JSON", [&] { write_file(pets() / "index.json", "["); }, "", PetLibraryErrorKind::Json},
      {"index.json that is a link",
       [&] {
         write_file(scratch_.path() / "other.json", "[]");
         fs::create_directories(pets());
         fs::create_symlink(scratch_.path() / "other.json", pets() / "index.json");
       },
       std::string(kPetFileLimitText)},
      {"a missing built-in pet", [&] { fs::remove_all(builtin_ / "merlin"); }, "", PetLibraryErrorKind::File},
      {"a built-in pet whose id is not its folder's",
       [&] { write_file(builtin_ / "clippy" / "pet.json", manifest_text("clippy2", "C", 1, "spritesheet.png")); },
       std::string(kBundledIdentityText)},
      {"a built-in pet folder that is a link",
       [&] {
         fs::rename(builtin_ / "jeeves", scratch_.path() / "jeeves");
         fs::create_directory_symlink(scratch_.path() / "jeeves", builtin_ / "jeeves");
       },
       std::string(kBundledFolderText)},
      {"a built-in sheet of the wrong size",
       [&] { write_file(builtin_ / "penelope" / "spritesheet.png", testing::v2_sheet()); },
       std::string(kSheetSizeText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both trees are wiped before each row, as a bad index.json or a moved built-in folder from
    // the previous row would otherwise cause the next failure.
    fs::remove_all(data_);
    fs::remove_all(builtin_);
    testing::make_builtin_pets(builtin_);
    c.arrange();
    PetLibrary lib = library();
    auto done = load_pet_library(lib);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().kind, c.kind);
    // Parser and system messages are not pinned here; for those rows the kind alone decides.
    if (!c.error.empty()) {
      EXPECT_EQ(done.error().text, c.error);
    }
  }
  // Once the missing pet is back, the next load succeeds.
  fs::remove_all(data_);
  fs::remove_all(builtin_);
  testing::make_builtin_pets(builtin_);
  // The result is dropped on purpose: the check is the EXPECT inside loaded().
  loaded();
}

TEST_F(PetLibraryTest, DataFolderThatIsALinkIsRefused) {
  fs::create_directories(data_);
  fs::create_directory_symlink(data_, scratch_.path() / "data-link");
  // Built by hand because library() would use the direct path, and the link has to be the parent
  // of the pets folder.
  PetLibrary lib(scratch_.path() / "data-link" / "pets", builtin_);
  auto done = load_pet_library(lib);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().text, kLibraryParentText);
  // Looked up through the real folder: the refusal must come before the pets folder is created
  // behind the link.
  EXPECT_FALSE(fs::exists(data_ / "pets"));
}

TEST_F(PetLibraryTest, InstallFromZipWritesTheSheetManifestAndIndex) {
  PetLibrary lib = loaded();
  auto key = install_pet(lib, tabby_zip());
  ASSERT_TRUE(key.has_value()) << key.error().text;
  // Equal to its own lowered form, so the key has no capitals.
  EXPECT_EQ(*key, common::text::ascii_lowered(*key));
  EXPECT_TRUE(common::text::is_hyphenated_uuid(*key));
  // In the 8-4-4-4-12 layout the third group starts at 8 + 1 + 4 + 1 = 14, and its first digit is
  // the UUID version.
  EXPECT_EQ((*key)[14], '4');
  // Exact text, as the layout on disk is part of the contract: two-space indent, fixed field order
  // and no newline at the end.
  EXPECT_EQ(read_file(pets() / "index.json"),
            "[\n  {\n    \"key\": \"" + *key + "\",\n    \"id\": \"tabby\",\n    \"displayName\": \"Tabby\"\n  }\n]");
  EXPECT_EQ(read_file(pets() / *key / "spritesheet.png"), testing::legacy_sheet());
  // The manifest is written afresh, not copied: the description missing from the archive becomes
  // an empty string, and img/Sheet.PNG becomes the normal name.
  EXPECT_EQ(read_file(pets() / *key / "pet.json"),
            "{\n  \"id\": \"tabby\",\n  \"displayName\": \"Tabby\",\n  \"description\": \"\",\n"
            "  \"spriteVersionNumber\": 1,\n  \"spritesheetPath\": \"spritesheet.png\"\n}");
  // The full list of what an install may leave behind, where "<dir>" stands for the folder itself.
  // Any leftover staging file or folder would make the comparison fail.
  const std::map<std::string, std::string> files = {{"index.json", read_file(pets() / "index.json")},
                                                    {*key, "<dir>"},
                                                    {*key + "/pet.json", read_file(pets() / *key / "pet.json")},
                                                    {*key + "/spritesheet.png", testing::legacy_sheet()}};
  EXPECT_EQ(snapshot(pets()), files);

  auto listed = list_pets(lib);
  // Five built-in pets come first, then the installed one, which is why it is at index 5.
  ASSERT_EQ(listed.size(), 6u);
  EXPECT_EQ(listed[5].key, *key);
  EXPECT_FALSE(listed[5].builtin);
  EXPECT_EQ(listed[5].spritesheet_path, "spritesheet.png");

  // A second library object reads the same back.
  PetLibrary again = loaded();
  ASSERT_EQ(again.entries.size(), 1u);
  EXPECT_EQ(again.entries[0], (PetEntry{*key, "tabby", "Tabby"}));

  // Another archive name but the same pet id: duplicates are judged by id, and the refused attempt
  // must leave the folder exactly as it was.
  expect_refused(install_pet(lib, tabby_zip("again.zip")), kAlreadyInstalledText);
  EXPECT_EQ(snapshot(pets()), files);
}

TEST_F(PetLibraryTest, InstallFromAFolderOrItsPetJson) {
  PetLibrary lib = loaded();
  auto from_folder = install_pet(lib, pet_folder("rex", "rex", 2));
  ASSERT_TRUE(from_folder.has_value()) << from_folder.error().text;
  EXPECT_EQ(read_file(pets() / *from_folder / "spritesheet.png"), testing::v2_sheet());
  // Choosing the pet.json itself stands for choosing its folder; the sheet is still found beside
  // it.
  auto from_manifest = install_pet(lib, pet_folder("mog", "mog") / "pet.json");
  ASSERT_TRUE(from_manifest.has_value()) << from_manifest.error().text;
  ASSERT_EQ(lib.entries.size(), 2u);
  // New entries go to the end of the list, so the second install is at index 1.
  EXPECT_EQ(lib.entries[1].id, "mog");
  expect_refused(install_pet(lib, scratch_.path() / "chosen" / "rex"), kAlreadyInstalledText);
  // Ids are compared without regard to case, and the built-in pets count too: "Penelope" clashes
  // with the bundled penelope, and "REX" below with the installed rex.
  expect_refused(install_pet(lib, pet_folder("penelope", "Penelope")), kAlreadyInstalledText);
  expect_refused(install_pet(lib, pet_folder("REX", "REX")), kAlreadyInstalledText);
  auto pet = load_pet(lib, *from_folder);
  ASSERT_TRUE(pet.has_value()) << pet.error().text;
  EXPECT_EQ(pet->manifest.sprite_version_number, 2);
}

TEST_F(PetLibraryTest, WebpSheetInASubfolderGetsTheNormalName) {
  // The WebP sheet is made with an outside tool, so on a machine without it the test is skipped
  // and not failed.
  if (std::system("command -v cwebp >/dev/null 2>&1") != 0) GTEST_SKIP() << "cwebp is not installed";
  const fs::path folder = scratch_.path() / "chosen" / "owl";
  write_file(scratch_.path() / "sheet.png", testing::v2_sheet());
  fs::create_directories(folder / "Img");
  // The single quotes keep the shell from splitting or expanding the scratch paths.
  const std::string command = "cwebp -quiet -lossless '" + (scratch_.path() / "sheet.png").string() + "' -o '" +
                              (folder / "Img" / "Sheet.WEBP").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  write_file(folder / "pet.json", manifest_text("owl", "Owl", 2, "Img/Sheet.WEBP"));
  PetLibrary lib = loaded();
  auto key = install_pet(lib, folder);
  ASSERT_TRUE(key.has_value()) << key.error().text;
  // The sheet's bytes are taken over unchanged. Only the name is normalized, keeping the format's
  // extension in lower case: Img/Sheet.WEBP becomes spritesheet.webp.
  EXPECT_EQ(read_file(pets() / *key / "spritesheet.webp"), read_file(folder / "Img" / "Sheet.WEBP"));
  auto manifest = read_valid_pet_manifest(read_file(pets() / *key / "pet.json"));
  ASSERT_TRUE(manifest.has_value());
  // The stored manifest has to follow the rename, or the load below would look for a sheet that is
  // not there.
  EXPECT_EQ(manifest->spritesheet_path, "spritesheet.webp");
  EXPECT_TRUE(load_pet(lib, *key).has_value());
}

TEST_F(PetLibraryTest, ChoicesThatAreRefusedLeaveNothingBehind) {
  PetLibrary lib = loaded();
  const fs::path chosen = scratch_.path() / "chosen";
  const fs::path rex = pet_folder("rex", "rex");
  fs::create_directory_symlink(rex, chosen / "rex-link");
  write_file(chosen / "PET.JSON", manifest_text("caps", "Caps", 1, "spritesheet.png"));
  write_file(chosen / "other.json", manifest_text("other", "Other", 1, "spritesheet.png"));
  // One byte over the limit. The content is no ZIP at all, so the limit text in the table shows
  // that the size is checked before the archive is opened.
  write_file(chosen / "big.zip", std::string(kMaxZipBytes + 1, 'z'));
  // The sheet moves to an outside folder that the pet reaches through a linked img folder. The
  // sheet itself stays a regular file, so only a check of each path component can catch this.
  const fs::path linked_sheet = pet_folder("linked", "linked");
  fs::create_directories(scratch_.path() / "outside");
  fs::rename(linked_sheet / "spritesheet.png", scratch_.path() / "outside" / "spritesheet.png");
  fs::create_directory_symlink(scratch_.path() / "outside", linked_sheet / "img");
  write_file(linked_sheet / "pet.json", manifest_text("linked", "Linked", 1, "img/spritesheet.png"));
  const fs::path wrong_size = pet_folder("wide", "wide");
  // The manifest still says version 1, so a valid image of the other version's size must be
  // refused.
  write_file(wrong_size / "spritesheet.png", testing::v2_sheet());
  const fs::path gif = pet_folder("gif", "gif");
  // The name ends in .png but the bytes begin as a GIF: the content decides the format, not the
  // extension.
  write_file(gif / "spritesheet.png", "GIF89a" + std::string(100, '\0'));
  const fs::path folder_manifest = chosen / "dirjson";
  // A folder named pet.json passes the check on the name and is then refused by the bounded
  // reader, with the same text as an oversized file.
  fs::create_directories(folder_manifest / "pet.json");

  struct Case {
    fs::path path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {chosen / "rex-link", std::string(kChosenLinkText)},
      {chosen / "PET.JSON", std::string(kChooseSourceText)},
      {chosen / "other.json", std::string(kChooseSourceText)},
      {chosen / "big.zip", std::string(kPetFileLimitText)},
      {linked_sheet, std::string(kPetFileLinkText)},
      {wrong_size, std::string(kSheetSizeText)},
      {gif, std::string(kNotSpriteImageText)},
      {folder_manifest, std::string(kPetFileLimitText)},
  };
  // Compared again after every row, so a failure names the exact choice that left something
  // behind.
  const auto before = snapshot(pets());
  for (const auto& c : cases) {
    expect_refused(install_pet(lib, c.path), c.error);
    EXPECT_EQ(snapshot(pets()), before) << c.path;
  }
  // A path that does not exist gives a File error and not one of the fixed refusal texts.
  auto missing = install_pet(lib, chosen / "none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, PetLibraryErrorKind::File);
  EXPECT_TRUE(lib.entries.empty());

  // A ZIP named in capitals takes the ZIP route; a folder below a link
  // higher up installs, the path being resolved first.
  EXPECT_TRUE(install_pet(lib, tabby_zip("TABBY.ZIP")).has_value());
  // The contrast to rex-link: there the chosen item itself was a link and was refused, here only a
  // folder above it is one.
  fs::create_directory_symlink(chosen, scratch_.path() / "chosen-link");
  EXPECT_TRUE(install_pet(lib, scratch_.path() / "chosen-link" / "rex").has_value());
}

TEST_F(PetLibraryTest, ThirtyTwoInstalledPetsAreTheLimit) {
  PetLibrary lib = loaded();
  // Fills the library to one below the limit with index entries alone. No folders are made, as
  // neither the load nor the limit needs them.
  for (int i = 0; i < static_cast<int>(kMaxInstalledPets) - 1; ++i) {
    const std::string id = "pet" + std::to_string(i);
    lib.entries.push_back({common::text::new_uuid_v4(), id, id});
  }
  auto dir = common::os::open_directory(pets());
  ASSERT_TRUE(dir.has_value());
  // Saved through the library's own writer and loaded again, so the entries must also pass the
  // reader's rules; the count check below would show a dropped one.
  ASSERT_TRUE(replace_library_file(dir->get(), "index.json", write_pet_index(lib.entries)).has_value());
  lib = loaded();
  ASSERT_EQ(lib.entries.size(), kMaxInstalledPets - 1);
  ASSERT_TRUE(install_pet(lib, pet_folder("last", "last")).has_value());
  const auto before = snapshot(pets());
  expect_refused(install_pet(lib, pet_folder("one-more", "one-more")), kLibraryFullText);
  // The path does not exist, yet the answer is that the library is full: the limit is checked
  // before the choice is looked at.
  expect_refused(install_pet(lib, scratch_.path() / "does-not-exist"), kLibraryFullText);
  EXPECT_EQ(snapshot(pets()), before);
  // The pets whose folders are missing are listed as unavailable.
  auto listed = list_pets(lib);
  ASSERT_EQ(listed.size(), kBuiltinPets.size() + kMaxInstalledPets);
  // The first installed pet follows the built-in ones, so this is pet0, whose name on the next
  // line can come only from the index.
  EXPECT_TRUE(listed[kBuiltinPets.size()].unavailable);
  EXPECT_EQ(listed[kBuiltinPets.size()].display_name, "pet0");
  // The last entry is the one pet installed for real, so its folder is there.
  EXPECT_FALSE(listed.back().unavailable);
}

TEST_F(PetLibraryTest, FailedIndexWriteUndoesTheInstall) {
  PetLibrary lib = loaded();
  ASSERT_TRUE(install_pet(lib, pet_folder("rex", "rex")).has_value());
  // index.json's name taken by a folder: its replacement fails at the rename.
  const std::string index = read_file(pets() / "index.json");
  fs::rename(pets() / "index.json", scratch_.path() / "index.json");
  fs::create_directories(pets() / "index.json" / "inside");
  // Taken after index.json was swapped for a folder, so it describes the state the failed install
  // must return to, obstacle included.
  const auto before = snapshot(pets());
  auto failed = install_pet(lib, pet_folder("mog", "mog"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, PetLibraryErrorKind::File);
  EXPECT_EQ(snapshot(pets()), before);
  // The undo covers memory as well: only rex is still listed, so a later index write will not
  // bring mog back.
  EXPECT_EQ(lib.entries.size(), 1u);
}

#ifdef BRACKMOOR_FAULT_INJECTION
TEST_F(PetLibraryTest, FailureAtEachWriteLeavesTheFolderAsItWas) {
  PetLibrary lib = loaded();
  ASSERT_TRUE(install_pet(lib, pet_folder("rex", "rex")).has_value());
  const auto before = snapshot(pets());
  // One round for each of the three files an install writes, so the undo is tried with different
  // amounts of work already done.
  for (const std::string name : {"spritesheet.png", "pet.json", "index.json"}) {
    SCOPED_TRACE(name);
    // Lives for one round only; leaving the loop body removes the fault, which lets the install
    // after the loop succeed. A default error_code means no error, so writes to the other names go
    // through.
    ScopedPetWriteFault fault([&](std::string_view target) {
      return target == name ? std::make_error_code(std::errc::no_space_on_device) : std::error_code();
    });
    // The same pet each time: a trace of it left in the entries by an earlier round would turn
    // this into an already-installed refusal with another error.
    auto failed = install_pet(lib, tabby_zip());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().io, std::errc::no_space_on_device);
    EXPECT_EQ(failed.error().text, common::os::describe_error(std::make_error_code(std::errc::no_space_on_device)));
    EXPECT_EQ(snapshot(pets()), before);
    EXPECT_EQ(lib.entries.size(), 1u);
  }
  EXPECT_TRUE(install_pet(lib, tabby_zip()).has_value());
}
#endif

TEST_F(PetLibraryTest, RemoveByTable) {
  PetLibrary lib = loaded();
  auto rex = install_pet(lib, pet_folder("rex", "rex"));
  auto mog = install_pet(lib, pet_folder("mog", "mog"));
  auto owl = install_pet(lib, pet_folder("owl", "owl"));
  // All three must hold before their keys are dereferenced below.
  ASSERT_TRUE(rex && mog && owl);

  EXPECT_EQ(remove_pet(lib, kBuiltinPets[0].key).error().text, kBundledStaysText);
  EXPECT_EQ(remove_pet(lib, "0b7c4a9e-93a5-4d41-8e5e-6f1f3b2a9c10").error().text, kPetNotFoundText);

  // A folder replaced by a link is refused and the index stays.
  fs::rename(pets() / *owl, scratch_.path() / "owl-moved");
  fs::create_directory_symlink(scratch_.path() / "owl-moved", pets() / *owl);
  const std::string index = read_file(pets() / "index.json");
  // Removal must not follow the link: the index keeps its entry, and the check below finds the
  // files behind the link untouched.
  EXPECT_EQ(remove_pet(lib, *owl).error().text, kInstalledFolderText);
  EXPECT_EQ(read_file(pets() / "index.json"), index);
  EXPECT_TRUE(fs::exists(scratch_.path() / "owl-moved" / "pet.json"));

  ASSERT_TRUE(remove_pet(lib, *rex).has_value());
  EXPECT_FALSE(fs::exists(pets() / *rex));
  // The folder is already gone when the pet is removed. That must still succeed, or an unavailable
  // pet could not be taken off the list.
  fs::remove_all(pets() / *mog);
  ASSERT_TRUE(remove_pet(lib, *mog).has_value());
  // Only owl is left: both removals rewrote the index, and the refused one kept its entry.
  EXPECT_EQ(read_file(pets() / "index.json"),
            "[\n  {\n    \"key\": \"" + *owl + "\",\n    \"id\": \"owl\",\n    \"displayName\": \"Pet owl\"\n  }\n]");
  ASSERT_EQ(lib.entries.size(), 1u);
  // The removed pet's id may be installed again.
  EXPECT_TRUE(install_pet(lib, scratch_.path() / "chosen" / "rex").has_value());
}

TEST_F(PetLibraryTest, InstalledPetsThatNoLongerLoad) {
  PetLibrary lib = loaded();
  auto key = install_pet(lib, pet_folder("rex", "rex"));
  ASSERT_TRUE(key.has_value());
  // The path is a valid one for a manifest, but it differs from the normal name by its capital S,
  // and an installed pet must use the normal name exactly.
  write_file(pets() / *key / "pet.json", manifest_text("rex", "Rex", 1, "Spritesheet.png"));
  EXPECT_EQ(load_pet(lib, *key).error().text, kNotNormalizedText);
  // The manifest is valid in itself, but its id no longer matches the "rex" recorded in the index
  // for this key.
  write_file(pets() / *key / "pet.json", manifest_text("max", "Max", 1, "spritesheet.png"));
  EXPECT_EQ(load_pet(lib, *key).error().text, kInstalledIdentityText);
  // Added in memory only, with no folder and no name, to see what the listing falls back to.
  lib.entries.push_back({"0b7c4a9e-93a5-4d41-8e5e-6f1f3b2a9c10", "ghost", ""});
  auto listed = list_pets(lib);
  // Five built-in pets, rex at index 5 and the ghost at index 6.
  ASSERT_EQ(listed.size(), 7u);
  // Compared as parsed values, so neither field order nor spacing matters. The empty display name
  // is replaced by "Unavailable pet", and the fields that need a loaded pet are absent.
  EXPECT_EQ(bj::value(listed_pet_json(listed[6])),
            *common::json::parse(R"({"key":"0b7c4a9e-93a5-4d41-8e5e-6f1f3b2a9c10","builtin":false,"id":"ghost",)"
                                 R"("displayName":"Unavailable pet","unavailable":true})"));
  // Rex still has the manifest with the wrong id from above, so it is listed but marked as
  // unavailable. Its name comes from the index, not from the "Max" in the manifest.
  EXPECT_TRUE(listed[5].unavailable);
  EXPECT_EQ(listed[5].display_name, "Pet rex");
}

}  // namespace
}  // namespace brackmoor::pets
