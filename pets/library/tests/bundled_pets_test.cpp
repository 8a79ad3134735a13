// The pets the development runtime carries in its data group: the folder the
// build laid out (BUNDLED_PETS_FOLDER) read by the library as its built-in
// pets, each listed, loaded and previewed as the pet picker shows it.
#include "pets/library/pet_library.h"

#include "common/image/image.h"
#include "common/text/base64.h"
#include "pets/library/pet_files.h"
#include "pets/library/sprite_sheet.h"
#include "pets/library/tests/support/pet_test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <vector>

#ifndef BUNDLED_PETS_FOLDER
#error "BUNDLED_PETS_FOLDER names the development runtime's data/pets"
#endif

namespace brackmoor::pets {
namespace {

namespace img = common::image;

// Doubles as the offset of the base64 payload: decoded_preview cuts exactly this many characters
// before it decodes.
constexpr std::string_view kPreviewDataPrefix = "data:image/png;base64,";

// The built-in pets are read in place from the build's folder, while the user's own library lies
// in a scratch folder, so nothing installed elsewhere can show up in these tests.
class BundledPetsTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so a missing folder gives this
  // one message instead of a string of load errors.
  void SetUp() override {
    ASSERT_TRUE(fs::is_directory(bundled_)) << bundled_ << " is missing: the development runtime was not laid out";
  }

  // Uses EXPECT because ASSERT macros need a function returning void. The streamed error is
  // evaluated only when the check fails, so done.error() is not touched after a successful load.
  PetLibrary loaded_library() const {
    PetLibrary library(scratch_.path() / "data" / "pets", bundled_);
    auto done = load_pet_library(library);
    EXPECT_TRUE(done.has_value()) << done.error().text;
    return library;
  }

  // The preview's PNG decoded, or a failed test.
  static img::RgbaImage decoded_preview(const std::string& preview) {
    EXPECT_TRUE(preview.starts_with(kPreviewDataPrefix)) << preview.substr(0, 40);
    auto png = common::text::base64_decode(std::string_view(preview).substr(kPreviewDataPrefix.size()));
    EXPECT_TRUE(png.has_value());
    // EXPECT lets the function run on, so the empty result has to be caught here before it is
    // dereferenced.
    if (!png) return {};
    auto image = img::decode_rgba_image(*png, img::DecodeLimits{});
    EXPECT_TRUE(image.has_value()) << image.error();
    // After a failed decode the caller gets an empty image; it asserts width and height before
    // indexing any pixel.
    return image ? std::move(*image) : img::RgbaImage{};
  }

  const fs::path bundled_ = BUNDLED_PETS_FOLDER;
  testing::ScratchFolder scratch_;
};

TEST_F(BundledPetsTest, LoadsEveryBuiltinPetUnderItsOwnFolderAndId) {
  const PetLibrary library = loaded_library();
  // Has to be an ASSERT, as the loop indexes builtin_pets by the table's size.
  ASSERT_EQ(library.builtin_pets.size(), kBuiltinPets.size());
  for (std::size_t i = 0; i < kBuiltinPets.size(); ++i) {
    const LibraryPet& pet = library.builtin_pets[i];
    EXPECT_EQ(pet.key, kBuiltinPets[i].key);
    EXPECT_EQ(pet.id, kBuiltinPets[i].folder);
    EXPECT_TRUE(pet.builtin);
    EXPECT_EQ(pet.folder, bundled_ / kBuiltinPets[i].folder);
  }
  EXPECT_TRUE(library.entries.empty());
}

TEST_F(BundledPetsTest, ListsTheFiveInTableOrderEachAvailableWithAPreview) {
  const PetLibrary library = loaded_library();
  const std::vector<ListedPet> pets = list_pets(library);
  // Spelled out here because the names come from each pet.json, not from the table. The loop below
  // indexes this array up to pets.size(), so a new built-in pet needs its name added in the same
  // position.
  const std::array<std::string_view, 5> names{"Violet Rabbit", "Penelope", "Merlin", "Clippy", "Jeeves"};
  ASSERT_EQ(pets.size(), kBuiltinPets.size());
  for (std::size_t i = 0; i < pets.size(); ++i) {
    const ListedPet& pet = pets[i];
    SCOPED_TRACE(pet.id);
    EXPECT_EQ(pet.key, kBuiltinPets[i].key);
    EXPECT_TRUE(pet.builtin);
    EXPECT_FALSE(pet.unavailable);
    EXPECT_EQ(pet.id, kBuiltinPets[i].folder);
    EXPECT_EQ(pet.display_name, names[i]);
    ASSERT_TRUE(pet.description.has_value());
    EXPECT_FALSE(pet.description->empty());
    EXPECT_EQ(pet.sprite_version_number, std::optional<std::uint8_t>(2));
    ASSERT_TRUE(pet.preview.has_value());
    EXPECT_TRUE(pet.preview->starts_with(kPreviewDataPrefix));
    // Strictly longer than the prefix, so a preview with an empty payload fails.
    EXPECT_GT(pet.preview->size(), kPreviewDataPrefix.size());
  }
}

TEST_F(BundledPetsTest, PreviewsShowEachPetInAColourOfItsOwn) {
  const std::vector<ListedPet> pets = list_pets(loaded_library());
  ASSERT_EQ(pets.size(), kBuiltinPets.size());
  std::set<std::array<std::uint8_t, 3>> colours;
  for (const ListedPet& pet : pets) {
    SCOPED_TRACE(pet.id);
    ASSERT_TRUE(pet.preview.has_value());
    const img::RgbaImage preview = decoded_preview(*pet.preview);
    // The offsets below are only valid for this size, hence fatal checks ahead of any pixel read.
    ASSERT_EQ(preview.width, 96u);
    ASSERT_EQ(preview.height, 104u);
    // The first cell's figure fills the preview's middle, opaque, on the
    // transparent ground its top-left corner shows.
    const std::size_t centre = (std::size_t{52} * preview.width + 48) * 4;
    // With four bytes a pixel and a width of 96, row 52 and column 48 give (52 * 96 + 48) * 4 =
    // 20160, so the alpha byte is at 20163. Index 3 is the alpha of the first pixel.
    EXPECT_EQ(preview.pixels[centre + 3], 255);
    EXPECT_EQ(preview.pixels[3], 0);
    colours.insert({preview.pixels[centre], preview.pixels[centre + 1], preview.pixels[centre + 2]});
  }
  // The set drops repeated colours, so two pets with the same centre colour would leave it smaller
  // than the list.
  EXPECT_EQ(colours.size(), pets.size());
}

TEST_F(BundledPetsTest, EachPetLoadsWithAV2SheetAndAManifestInTheLibraryLayout) {
  const PetLibrary library = loaded_library();
  for (const auto& row : kBuiltinPets) {
    SCOPED_TRACE(row.folder);
    // Loading goes by key, while the folder name is what must come back as the manifest's id.
    auto pet = load_pet(library, row.key);
    ASSERT_TRUE(pet.has_value()) << pet.error().text;
    EXPECT_EQ(pet->manifest.id, row.folder);
    EXPECT_EQ(pet->manifest.sprite_version_number, 2);
    auto size = check_sprite_dimensions(pet->sprite_sheet, 2);
    ASSERT_TRUE(size.has_value()) << size.error().text;
    EXPECT_EQ(size->format, SpriteFormat::Png);
    // Far below the sheet limit: the stand-in sheets stay small in the runtime.
    EXPECT_LT(pet->sprite_sheet.size(), kSpriteSheetLimit / 100);
    // pet.json reads back to the same bytes the library itself would write.
    auto text = read_pet_file(bundled_ / row.folder / kManifestFileName, kManifestFileLimit);
    ASSERT_TRUE(text.has_value()) << text.error().text;
    // A byte comparison, so a bundled pet.json with other spacing, another field order or a
    // trailing newline fails even if it parses to the same values.
    EXPECT_EQ(*text, write_pet_manifest(pet->manifest));
  }
}

}  // namespace
}  // namespace brackmoor::pets
