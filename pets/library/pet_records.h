// The pet library's records: the index entries, pet.json, the built-in
// pets, a pet as the library lists it, and the files' written layout.
#pragma once

#include "pets/library/pet_library_error.h"

#include <boost/json/object.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::pets {

/// The most pets a user may install (the built-in ones do not count).
inline constexpr std::size_t kMaxInstalledPets = 32;
/// The largest index.json, pet.json and sprite sheet read.
inline constexpr std::uint64_t kIndexFileLimit = 128'000;
inline constexpr std::uint64_t kManifestFileLimit = 32'000;
inline constexpr std::uint64_t kSpriteSheetLimit = 8'388'608;
/// The longest id and displayName (bytes), and description (bytes).
inline constexpr std::size_t kMaxPetIdLength = 80;
inline constexpr std::size_t kMaxDisplayNameBytes = 80;
inline constexpr std::size_t kMaxDescriptionBytes = 1'000;

inline constexpr std::string_view kIndexFileName = "index.json";
inline constexpr std::string_view kManifestFileName = "pet.json";
/// The name a pet that failed to load is listed under when its record has none.
inline constexpr std::string_view kUnavailablePetName = "Unavailable pet";

inline constexpr std::string_view kBadPetIdText = "Pet id must contain only letters, numbers, hyphens or underscores.";
inline constexpr std::string_view kBadDisplayNameText = "Pet needs a displayName (80 characters maximum).";
inline constexpr std::string_view kBadDescriptionText = "Invalid pet description.";
inline constexpr std::string_view kBadSpritePathText =
    "spritesheetPath must point to a PNG or WebP inside the pet package.";

/// One element of index.json.
struct PetEntry {
  std::string key;
  std::string id;
  std::string display_name;
  friend bool operator==(const PetEntry&, const PetEntry&) = default;
};

/// The content of pet.json.
struct PetManifest {
  std::string id;
  std::string display_name;
  std::string description;
  std::uint8_t sprite_version_number = 1;
  std::string spritesheet_path;
  friend bool operator==(const PetManifest&, const PetManifest&) = default;
};

/// A pet delivered with the runtime: its folder name (also its id) and key.
struct BuiltinPetRow {
  std::string_view folder;
  std::string_view key;
};

/// The built-in pets, in listing order.
inline constexpr std::array<BuiltinPetRow, 5> kBuiltinPets{{
    {"violet-rabbit", "ba82ded0-1ad4-45f7-a9e9-c153aced0400"},
    {"penelope", "f51d6060-6060-4060-8060-000000000001"},
    {"merlin", "f51d6060-6060-4060-8060-000000000002"},
    {"clippy", "f51d6060-6060-4060-8060-000000000003"},
    {"jeeves", "f51d6060-6060-4060-8060-000000000004"},
}};

/// A pet as the library lists it to the front end.
struct ListedPet {
  std::string key;
  bool builtin = false;
  std::string id;
  std::string display_name;
  std::optional<std::string> description;
  std::optional<std::uint8_t> sprite_version_number;
  std::optional<std::string> spritesheet_path;
  std::optional<std::string> preview;
  bool unavailable = false;
};

/// 1-80 characters of [A-Za-z0-9_-], the first a letter or digit.
bool is_valid_pet_id(std::string_view id);
/// Ids compared ignoring ASCII letter case.
bool same_pet_id(std::string_view a, std::string_view b);
/// The extension of the last component after its last ".", without the dot;
/// nothing when it has none.
std::optional<std::string> path_extension(std::string_view path);

/// An index element that reads and keeps the entry rules, or nothing.
std::optional<PetEntry> read_pet_entry(const boost::json::value& value);
/// index.json's text: every element that reads, a key or lower-case id
/// given twice kept only the first time; a value that is not an array gives
/// no entries; text that is not one JSON value is a JSON failure.
PetResult<std::vector<PetEntry>> read_pet_index(std::string_view text);
/// index.json as written: the entries in the library file layout.
std::string write_pet_index(std::span<const PetEntry> entries);

/// pet.json's text read as a manifest (the manifest rules not applied).
PetResult<PetManifest> read_pet_manifest(std::string_view text);
/// pet.json's members, in their written order.
boost::json::object pet_manifest_json(const PetManifest& manifest);
/// pet.json as written, in the library file layout.
std::string write_pet_manifest(const PetManifest& manifest);
/// The manifest rules, in order; the first broken one decides the message.
PetResult<void> validate_pet_manifest(const PetManifest& manifest);
/// read_pet_manifest followed by validate_pet_manifest.
PetResult<PetManifest> read_valid_pet_manifest(std::string_view text);

/// The listing of one pet as a JSON object, optional keys left out.
boost::json::object listed_pet_json(const ListedPet& pet);

}  // namespace brackmoor::pets
