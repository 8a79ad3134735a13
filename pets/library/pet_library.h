// The pet library: the built-in pets delivered with the runtime and the
// pets the user installed, with the operations that load, list, install
// and remove them. The library object belongs to its one caller (the pet
// controller) and is used from one thread at a time.
#pragma once

#include "pets/library/pet_library_error.h"
#include "pets/library/pet_records.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::pets {

namespace fs = std::filesystem;

inline constexpr std::string_view kLibraryParentText = "Pet library parent must be a regular directory.";
inline constexpr std::string_view kLibraryFolderText = "Pet library must be a regular directory.";
inline constexpr std::string_view kBundledLibraryText = "Bundled pet library must be a regular directory.";
inline constexpr std::string_view kBundledFolderText = "Bundled pet folder is not a regular directory.";
inline constexpr std::string_view kBundledIdentityText = "Bundled pet identity does not match its folder.";
inline constexpr std::string_view kChooseInstalledPetText = "Choose an installed pet.";
inline constexpr std::string_view kPetFolderMissingText = "Pet folder is missing.";
inline constexpr std::string_view kInstalledFolderText = "Installed pet folder is not a regular directory.";
inline constexpr std::string_view kInstalledIdentityText = "Installed pet identity does not match its index entry.";
inline constexpr std::string_view kNotNormalizedText = "Installed pet sprite path is not normalized.";
inline constexpr std::string_view kInvalidSpritePathText = "Invalid sprite sheet path.";
inline constexpr std::string_view kBundledStaysText =
    "Bundled pets stay installed. Turn off Pet Assistant or select another pet.";
inline constexpr std::string_view kPetNotFoundText = "Pet not found.";
inline constexpr std::string_view kLibraryFullText = "Remove a pet before installing another (32 maximum).";
inline constexpr std::string_view kChosenLinkText =
    "Choose the actual pet folder or pet.json, not a symbolic link or reparse point.";
inline constexpr std::string_view kChooseSourceText = "Choose pet.json, its folder, or a pet ZIP.";
inline constexpr std::string_view kSheetOutsideFolderText =
    "The sprite sheet must be inside the pet folder without links.";
inline constexpr std::string_view kAlreadyInstalledText =
    "This pet is already installed. Remove it first to replace it.";

/// One pet as the library holds it for listing and look-up.
struct LibraryPet {
  std::string key;
  std::string id;
  std::string display_name;
  /// The folder of a built-in pet; an installed pet's is the library
  /// folder joined with its key.
  std::optional<fs::path> folder;
  bool builtin = false;
};

/// A pet read completely: its manifest, its sheet's bytes and its preview.
struct LoadedPet {
  PetManifest manifest;
  std::string sprite_sheet;
  std::string preview;  ///< "data:image/png;base64,…"
};

/// The library's folders and what was read from them.
struct PetLibrary {
  PetLibrary(fs::path library_folder, std::optional<fs::path> builtin_folder)
      : library_folder(std::move(library_folder)), builtin_folder(std::move(builtin_folder)) {}

  fs::path library_folder;                 ///< "pets" in the data folder
  std::optional<fs::path> builtin_folder;  ///< "data/pets" in the runtime folder
  std::vector<LibraryPet> builtin_pets;    ///< in the built-in table's order
  std::vector<PetEntry> entries;           ///< the installed pets, in index.json order
  bool loaded = false;                     ///< a load succeeded
};

/// Reads index.json and the built-in pets into the library.
PetResult<void> load_pet_library(PetLibrary& library);
/// Every pet, built-in ones first, each loaded and previewed afresh; a pet
/// that does not load is listed as unavailable.
std::vector<ListedPet> list_pets(const PetLibrary& library);
/// The listing of one pet.
ListedPet listed_pet(const PetLibrary& library, const LibraryPet& pet);
/// One pet read completely.
PetResult<LoadedPet> load_pet(const PetLibrary& library, std::string_view key);
/// Removes an installed pet: its entry from index.json, then its folder.
PetResult<void> remove_pet(PetLibrary& library, std::string_view key);
/// Installs the pet of a chosen folder, pet.json or ZIP; answers its new
/// key. A failed install leaves the library folder as it was.
PetResult<std::string> install_pet(PetLibrary& library, const fs::path& chosen);

}  // namespace brackmoor::pets
