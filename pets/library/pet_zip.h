// The pet ZIP import: every entry of a chosen ZIP checked against strict
// rules, its pet.json and sprite sheet taken out in memory. Nothing is
// written to disk.
#pragma once

#include "pets/library/pet_library_error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace brackmoor::pets {

inline constexpr std::uint64_t kMaxZipBytes = 20'971'520;
inline constexpr std::uint64_t kMaxZipEntries = 64;
inline constexpr std::uint64_t kMaxZipEntryBytes = 8'388'608;
inline constexpr std::uint64_t kMaxZipExpandedBytes = 33'554'432;

inline constexpr std::string_view kZipTooLargeText = "Pet ZIP is too large (20 MB maximum).";
inline constexpr std::string_view kZipTooManyText = "Pet ZIP contains too many files.";
inline constexpr std::string_view kZipNameEncodingText = "Pet ZIP paths must use valid UTF-8.";
inline constexpr std::string_view kZipUnsafePathText = "Pet ZIP contains an unsafe path, link, or duplicate entry.";
inline constexpr std::string_view kZipUnsupportedEntryText =
    "Pet ZIP contains an unsafe path, link, or unsupported entry.";
inline constexpr std::string_view kZipCompressionText = "Pet ZIP compression method is not supported.";
inline constexpr std::string_view kZipDirectoryEntryText = "Invalid ZIP directory entry.";
inline constexpr std::string_view kZipExpandedText = "Expanded pet ZIP is too large.";
inline constexpr std::string_view kZipIntegrityText = "Pet ZIP integrity check failed.";
inline constexpr std::string_view kZipOneManifestText = "Choose a ZIP containing exactly one pet.json.";
inline constexpr std::string_view kZipManifestTooLargeText = "pet.json is too large.";
inline constexpr std::string_view kZipMissingSheetText = "The pet ZIP is missing its sprite sheet.";

/// What a ZIP gave.
struct ImportedPetZip {
  std::string manifest_name;   ///< the entry name of pet.json
  std::string manifest_bytes;  ///< pet.json's text
  std::string sprite_sheet;    ///< the sprite sheet's bytes
};

/// The pet.json and the sprite sheet it names, from a ZIP file's bytes.
PetResult<ImportedPetZip> import_pet_zip(std::string_view bytes);

}  // namespace brackmoor::pets
