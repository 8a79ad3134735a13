// The device-independent bitmap inside BMP files and icons: its header and
// its pixels. Internal to the image part.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "common/image/image.h"

namespace brackmoor::common::image::detail {

/// Bytes of the largest header we read (BITMAPV5HEADER).
inline constexpr std::size_t kMaxDibHeaderBytes = 124;

/// A bitmap header as far as decoding needs it.
struct DibHeader {
  std::uint32_t header_bytes = 0;   ///< 12, 40, 52, 56, 108 or 124
  std::uint32_t width = 0;          ///< pixels a row
  std::uint32_t height = 0;         ///< rows of the picture (half the stored height in an icon)
  bool top_down = false;            ///< rows stored from the top
  std::uint16_t bits = 0;           ///< bits per pixel: 1, 4, 8, 16, 24 or 32
  std::uint32_t masks[4] = {};      ///< red, green, blue and alpha masks for 16 and 32 bits
  std::uint32_t colours = 0;        ///< palette entries (1, 4 and 8 bits)
  std::uint32_t extra_bytes = 0;    ///< masks stored after a 40-byte header
};

/// Reads a header from `bytes` (which start at the header). In an icon the
/// stored height covers the colour and the mask bitmaps, and 32-bit pixels
/// carry alpha.
std::expected<DibHeader, std::string> parse_dib_header(std::span<const std::uint8_t> bytes, bool in_icon);

/// Decodes the pixels of a bitmap whose header starts at `bytes[0]`; its
/// pixel data begins at `pixel_offset` from there (the palette and masks sit
/// between). An icon's 1-bit transparency mask follows the colour data.
std::expected<RgbaImage, std::string> decode_dib(std::span<const std::uint8_t> bytes, const DibHeader& header,
                                                 std::uint64_t pixel_offset, bool in_icon,
                                                 const DecodeLimits& limits);

/// The text of a bitmap fault: "Invalid BMP image: {what}".
std::string bmp_error_text(const char* what);

}  // namespace brackmoor::common::image::detail
