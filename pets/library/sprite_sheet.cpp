/*
 * Reads a sprite sheet's format and size from its header bytes, holds the size to the one its
 * version requires, and builds a small preview from its first cell. The steps nest:
 * make_pet_preview calls check_sprite_dimensions, which calls probe_sprite_sheet, so a sheet of
 * the wrong size is refused before any pixels are decoded. The byte readers do no bounds checks of
 * their own and depend on the length tests made before them.
 */
#include "pets/library/sprite_sheet.h"

#include "common/image/image.h"
#include "common/image/png_encoder.h"
#include "common/image/resample.h"
#include "common/text/base64.h"

#include <cstring>
#include <span>

namespace brackmoor::pets {

namespace img = common::image;

namespace {

// The largest preview PNG accepted from the encoder: far above what a
// 96 × 104 image needs.
constexpr std::uint64_t kPreviewPngLimit = 1'048'576;

const std::uint8_t* at(std::string_view bytes, std::size_t offset) {
  return reinterpret_cast<const std::uint8_t*>(bytes.data()) + offset;
}

// PNG stores its sizes with the high byte first: 00 00 06 00 reads as 1536. The WebP readers below
// take the low byte first.
std::uint32_t be32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint32_t le24(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16);
}
std::uint32_t le16(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8);
}

bool starts(std::string_view bytes, std::size_t offset, std::string_view text) {
  return bytes.size() >= offset + text.size() && bytes.substr(offset, text.size()) == text;
}

// The caller must have matched "RIFF" and "WEBP" already, which guarantees the 12 bytes needed for
// the size field read first.
PetResult<SpriteProbe> probe_webp(std::string_view bytes) {
  const std::uint64_t n = bytes.size();
  // The RIFF size leaves out its own 8-byte header, so a 100-byte file must state 92. Widening to
  // 64 bits before adding 8 keeps a size near the 32-bit maximum from wrapping.
  if (static_cast<std::uint64_t>(le32(at(bytes, 4))) + 8 != n) return pet_message(kInvalidWebpText);
  if (n < 20) return pet_message(kInvalidWebpText);
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  std::uint64_t pos = 12;
  // pos never exceeds n at this test, because the loop breaks once it does; otherwise the unsigned
  // subtraction would wrap to a huge value.
  while (n - pos >= 8) {
    const std::string_view code = bytes.substr(pos, 4);
    const std::uint64_t s = le32(at(bytes, pos + 4));
    const std::uint64_t data = pos + 8;
    // Must come before any use of d: it ensures the s bytes of the chunk are present, and each
    // branch below then asks for a minimum s that covers its reads.
    if (data + s > n) return pet_message(kTruncatedWebpText);
    const std::uint8_t* d = at(bytes, data);
    std::optional<std::pair<std::uint32_t, std::uint32_t>> found;
    if (code == "ANIM" || code == "ANMF") return pet_message(kAnimatedChunkText);
    if (code == "VP8X" && s >= 10) {
      if ((d[0] & 2) != 0) return pet_message(kAnimatedFlagText);
      // VP8X stores each side minus one in 24 bits, so a 1536-wide sheet holds 1535, bytes FF 05
      // 00.
      found.emplace(1 + le24(d + 4), 1 + le24(d + 7));
    } else if (code == "VP8L" && s >= 5 && d[0] == 0x2F) {
      // Both sides are packed minus one into 14-bit fields after the signature byte: 1535 in the
      // low bits and 1871 above them give 1536 × 1872.
      const std::uint32_t b = le32(d + 1);
      found.emplace((b & 0x3FFF) + 1, ((b >> 14) & 0x3FFF) + 1);
    } else if (code == "VP8 " && s >= 10 && d[3] == 0x9D && d[4] == 0x01 && d[5] == 0x2A) {
      // Here the sides are stored as they are, without the minus one; the mask drops the two top
      // bits, which hold scaling.
      found.emplace(le16(d + 6) & 0x3FFF, le16(d + 8) & 0x3FFF);
    }
    if (found) {
      // An extended file gives its size in VP8X and again in its image chunk, and the two must
      // agree.
      if (size && *size != *found) return pet_message(kInvalidWebpText);
      size = found;
    }
    // Chunks are padded to an even length: one at 12 with 5 data bytes starts its data at 20 and
    // is followed at 26. If the pad byte is absent, pos passes n and the final test fails.
    pos = data + s + (s & 1);
    if (pos > n) break;
  }
  if (pos != n || !size) return pet_message(kInvalidWebpText);
  return SpriteProbe{size->first, size->second, SpriteFormat::Webp};
}

}  // namespace

PetResult<SpriteProbe> probe_sprite_sheet(std::string_view bytes) {
  static constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
  if (starts(bytes, 0, kPngSignature)) {
    // 24 bytes cover the signature, the chunk's length and type, and the two 4-byte sizes at 16
    // and 20.
    if (bytes.size() >= 24 && bytes.substr(12, 4) == "IHDR") {
      return SpriteProbe{be32(at(bytes, 16)), be32(at(bytes, 20)), SpriteFormat::Png};
    }
    return pet_message(kNotSpriteImageText);
  }
  if (bytes.size() >= 12 && starts(bytes, 0, "RIFF") && starts(bytes, 8, "WEBP")) return probe_webp(bytes);
  return pet_message(kNotSpriteImageText);
}

PetResult<SpriteProbe> check_sprite_dimensions(std::string_view bytes, std::uint8_t version) {
  auto probe = probe_sprite_sheet(bytes);
  if (!probe) return probe;
  // Every version other than 1 is held to the taller sheet; limiting the version to 1 or 2 is left
  // to validate_pet_manifest.
  const std::uint32_t height = version == 1 ? kLegacySheetHeight : kSheetHeight;
  if (probe->width != kSheetWidth || probe->height != height) return pet_message(kSheetSizeText);
  return probe;
}

PetResult<std::string> make_pet_preview(std::string_view bytes, std::uint8_t version) {
  auto probe = check_sprite_dimensions(bytes, version);
  if (!probe) return std::unexpected(probe.error());
  const std::span<const std::uint8_t> data(at(bytes, 0), bytes.size());
  // The probe already told the format from the same leading bytes the
  // decoder reads, so the decode is of that format.
  img::DecodeLimits limits;
  limits.max_width = kSheetWidth;
  // The limit is the taller sheet for both versions; the comparison after the decode holds the
  // result to the exact height the probe gave.
  limits.max_height = kSheetHeight;
  limits.max_alloc = kSheetDecodeMemory;
  auto decoded = img::decode_rgba_image(data, limits);
  if (!decoded) return pet_image_error(decoded.error());
  if (decoded->width != kSheetWidth || decoded->height != probe->height) {
    return pet_message(kInvalidImageDimensionsText);
  }
  // A view of the top-left cell inside the decoded pixels, without copying, so decoded must
  // outlive it. The stride stays that of a whole sheet row, 1536 * 4 = 6144; the cell's own 768
  // would run on into neighbouring cells instead of stepping down a row.
  img::RgbaView cell;
  cell.pixels = decoded->pixels.data();
  cell.stride = decoded->width * 4;
  cell.width = kCellWidth;
  cell.height = kCellHeight;
  auto preview = img::resample_rgba(cell, kPreviewWidth, kPreviewHeight, img::ResampleQuality::Good);
  auto png = img::encode_png_limited(preview.pixels, preview.width, preview.height, kPreviewPngLimit);
  if (!png) return pet_image_error(png.error());
  return std::string(kPreviewPrefix) + common::text::base64_encode(std::span<const std::uint8_t>(*png));
}

}  // namespace brackmoor::pets
