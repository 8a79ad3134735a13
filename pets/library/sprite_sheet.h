// Sprite sheets: the header probe that tells a PNG or static WebP sheet and
// its size without decoding, the size check against the sheet's version,
// and the pet's preview, made from a full decode of the sheet.
#pragma once

#include "pets/library/pet_library_error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace brackmoor::pets {

/// A sheet is a grid of 192 × 208 cells, 8 columns wide.
inline constexpr std::uint32_t kSheetWidth = 1536;
inline constexpr std::uint32_t kSheetHeight = 2288;        ///< version 2: 11 rows
inline constexpr std::uint32_t kLegacySheetHeight = 1872;  ///< version 1: 9 rows
inline constexpr std::uint32_t kCellWidth = 192;
inline constexpr std::uint32_t kCellHeight = 208;
inline constexpr std::uint32_t kPreviewWidth = 96;
inline constexpr std::uint32_t kPreviewHeight = 104;
/// The most a whole-sheet decode may allocate.
inline constexpr std::uint64_t kSheetDecodeMemory = 67'108'864;
inline constexpr std::string_view kPreviewPrefix = "data:image/png;base64,";

inline constexpr std::string_view kNotSpriteImageText = "The sprite sheet must be a PNG or WebP image.";
inline constexpr std::string_view kInvalidWebpText = "Invalid WebP dimensions.";
inline constexpr std::string_view kTruncatedWebpText = "Truncated WebP image.";
inline constexpr std::string_view kAnimatedChunkText = "Use a static sprite atlas, not an animated WebP.";
inline constexpr std::string_view kAnimatedFlagText = "Animated WebP is not a sprite atlas.";
inline constexpr std::string_view kSheetSizeText =
    "Pet must use a 1536 × 2288 v2 sheet, or a 1536 × 1872 legacy sheet.";
inline constexpr std::string_view kInvalidImageDimensionsText = "Invalid image dimensions.";

enum class SpriteFormat { Png, Webp };

/// What the headers of a sheet say.
struct SpriteProbe {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  SpriteFormat format = SpriteFormat::Png;
  friend bool operator==(const SpriteProbe&, const SpriteProbe&) = default;
};

/// The format and size from the headers alone (a WebP's chunks are walked).
PetResult<SpriteProbe> probe_sprite_sheet(std::string_view bytes);
/// The probe, held to 1536 × 1872 for version 1 and 1536 × 2288 otherwise.
PetResult<SpriteProbe> check_sprite_dimensions(std::string_view bytes, std::uint8_t version);
/// "data:image/png;base64,…" of the sheet's first cell scaled to 96 × 104,
/// after the size check and a decode of the whole sheet.
PetResult<std::string> make_pet_preview(std::string_view bytes, std::uint8_t version);

}  // namespace brackmoor::pets
