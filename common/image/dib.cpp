/*
 * Parses the bitmap header that BMP files and icons share, and turns its pixel rows into top-down
 * RGBA. parse_dib_header validates the fields and settles the row order, palette size and channel
 * masks; decode_dib relies on those results and does not repeat the checks. The `in_icon` flag
 * must be the same in both calls, as it halves the height in the first and applies the
 * transparency mask in the second.
 */
#include "common/image/dib.h"

#include <algorithm>
#include <bit>

#include "common/image/decoders.h"

namespace brackmoor::common::image::detail {

namespace dib_detail {

constexpr std::uint32_t kRgb = 0;
constexpr std::uint32_t kBitfields = 3;
constexpr std::uint32_t kAlphaBitfields = 6;

/// One mask's position and width, and the scale of its values to 8 bits.
struct MaskChannel {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint32_t max = 0;
  explicit MaskChannel(std::uint32_t m) : mask(m) {
    // An empty mask returns early because countr_zero would give 32, and a shift by that much is
    // undefined for a 32-bit value.
    if (m == 0) return;
    shift = std::countr_zero(m);
    const std::uint64_t top = std::uint64_t{m} >> shift;
    max = static_cast<std::uint32_t>(top);
  }
  std::uint8_t take(std::uint32_t pixel, std::uint8_t absent) const {
    if (mask == 0) return absent;
    const std::uint64_t value = (pixel & mask) >> shift;
    // Scales with rounding. For mask 0x7C00 the shift is 10 and the maximum 31, so a value of 16
    // gives (4080 + 15) / 31 = 132, and 31 gives exactly 255.
    return static_cast<std::uint8_t>((value * 255 + max / 2) / max);
  }
};

}  // namespace dib_detail

std::string bmp_error_text(const char* what) { return std::string("Invalid BMP image: ") + what; }

std::expected<DibHeader, std::string> parse_dib_header(std::span<const std::uint8_t> bytes, bool in_icon) {
  using namespace dib_detail;
  if (bytes.size() < 4) return std::unexpected(bmp_error_text("truncated header"));
  DibHeader header;
  header.header_bytes = le32(bytes.data());
  const std::uint32_t size = header.header_bytes;
  if (size != 12 && size != 40 && size != 52 && size != 56 && size != 108 && size != 124) {
    return std::unexpected(bmp_error_text("unsupported header"));
  }
  // Once this holds, the fixed offsets read below lie within the input, as each accepted size
  // covers the fields read for it.
  if (bytes.size() < size) return std::unexpected(bmp_error_text("truncated header"));
  const std::uint8_t* h = bytes.data();
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::uint16_t planes = 0;
  std::uint32_t compression = kRgb;
  std::uint32_t colours_used = 0;
  // The 12-byte header stores unsigned 16-bit sizes, so it cannot express a top-down bitmap, and
  // it has no compression or colour count.
  if (size == 12) {
    width = le16(h + 4);
    height = le16(h + 6);
    planes = le16(h + 8);
    header.bits = le16(h + 10);
  } else {
    width = static_cast<std::int32_t>(le32(h + 4));
    height = static_cast<std::int32_t>(le32(h + 8));
    planes = le16(h + 12);
    header.bits = le16(h + 14);
    compression = le32(h + 16);
    colours_used = le32(h + 32);
  }
  if (planes != 1) return std::unexpected(bmp_error_text("invalid plane count"));
  if (width <= 0 || height == 0 || height == INT32_MIN) return std::unexpected(bmp_error_text("invalid size"));
  // A negative height means the first stored row is the top one. The value is held in 64 bits, so
  // negating it cannot overflow.
  header.top_down = height < 0;
  if (in_icon && header.top_down) return std::unexpected(bmp_error_text("invalid size"));
  std::uint64_t rows = static_cast<std::uint64_t>(height < 0 ? -height : height);
  // An icon's height counts the colour rows and the mask rows together: 64 means a picture 32 rows
  // high. A height of 1 halves to zero and is refused below.
  if (in_icon) rows /= 2;
  if (rows == 0) return std::unexpected(bmp_error_text("invalid size"));
  header.width = static_cast<std::uint32_t>(width);
  header.height = static_cast<std::uint32_t>(rows);

  const std::uint16_t bits = header.bits;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
    return std::unexpected(bmp_error_text("unsupported bit depth"));
  }
  if (compression == kBitfields || compression == kAlphaBitfields) {
    if (bits != 16 && bits != 32) return std::unexpected(bmp_error_text("unsupported compression"));
    const std::size_t count = compression == kAlphaBitfields ? 4 : 3;
    std::size_t at = 40;
    // After a 40-byte header the masks are separate data, so their 12 or 16 bytes are recorded in
    // extra_bytes to move the palette start. Larger headers hold the masks inside themselves, also
    // at offset 40.
    if (size == 40) {
      header.extra_bytes = static_cast<std::uint32_t>(count * 4);
      if (bytes.size() < 40 + header.extra_bytes) return std::unexpected(bmp_error_text("truncated header"));
    } else if (size < 52 + (count == 4 ? 4 : 0)) {
      return std::unexpected(bmp_error_text("truncated header"));
    }
    for (std::size_t i = 0; i < count; ++i) header.masks[i] = le32(h + at + 4 * i);
    // Headers of 56 bytes or more have a field for the alpha mask even when the compression names
    // only three.
    if (count == 3 && size >= 56) header.masks[3] = le32(h + 52);
  } else if (compression != kRgb) {
    return std::unexpected(bmp_error_text("unsupported compression"));
  } else if (bits == 16) {
    // Without explicit masks, 16-bit pixels are five bits per channel with the top bit ignored.
    header.masks[0] = 0x7C00;
    header.masks[1] = 0x03E0;
    header.masks[2] = 0x001F;
  } else if (bits == 32) {
    header.masks[0] = 0x00FF0000;
    header.masks[1] = 0x0000FF00;
    header.masks[2] = 0x000000FF;
    // Icons carry alpha in the fourth byte; plain bitmaps leave it unused.
    header.masks[3] = in_icon ? 0xFF000000 : 0;
  }
  if (bits <= 8) {
    const std::uint32_t most = 1u << bits;
    // Zero stands for a full palette, such as 16 colours at 4 bits. Larger counts are cut to what
    // an index can reach.
    header.colours = colours_used == 0 || colours_used > most ? most : colours_used;
  }
  return header;
}

std::expected<RgbaImage, std::string> decode_dib(std::span<const std::uint8_t> bytes, const DibHeader& header,
                                                 std::uint64_t pixel_offset, bool in_icon,
                                                 const DecodeLimits& limits) {
  using namespace dib_detail;
  const std::uint32_t width = header.width;
  const std::uint32_t height = header.height;
  if (auto fits = check_decode_size(width, height, limits); !fits) return std::unexpected(fits.error());
  // Rows are padded to a multiple of 4 bytes: 3 pixels of 24 bits are 72 bits, which round up to
  // 12 bytes.
  const std::uint64_t stride = (std::uint64_t{width} * header.bits + 31) / 32 * 4;
  // The offset is compared first so that the subtraction cannot wrap.
  if (pixel_offset > bytes.size() || stride * height > bytes.size() - pixel_offset) {
    return std::unexpected(bmp_error_text("truncated pixel data"));
  }
  // The palette sits between the header (and its masks) and the pixels.
  const std::uint64_t palette_at = std::uint64_t{header.header_bytes} + header.extra_bytes;
  // Palette entries are three bytes after a 12-byte header and four after the others.
  const std::uint32_t entry = header.header_bytes == 12 ? 3 : 4;
  // Writers often declare a full palette and store fewer entries before
  // the pixels; indices past what is stored come out black.
  std::uint32_t colours = header.colours;
  if (colours != 0) {
    // With the palette at 40 and the pixels at 104 there is room for 16 four-byte entries,
    // whatever the header declares. Pixels that start at or before the palette leave no room.
    const std::uint64_t room = pixel_offset > palette_at ? (pixel_offset - palette_at) / entry : 0;
    colours = static_cast<std::uint32_t>(std::min<std::uint64_t>(colours, room));
  }
  const std::uint8_t* palette = bytes.data() + palette_at;
  const MaskChannel channels[4] = {MaskChannel(header.masks[0]), MaskChannel(header.masks[1]),
                                   MaskChannel(header.masks[2]), MaskChannel(header.masks[3])};

  RgbaImage image = allocate_rgba(width, height);
  bool any_alpha = false;
  for (std::uint32_t row = 0; row < height; ++row) {
    // Bottom-up storage is flipped here: with 4 rows, output row 0 comes from stored row 3.
    const std::uint32_t stored = header.top_down ? row : height - 1 - row;
    const std::uint8_t* src = bytes.data() + pixel_offset + stride * stored;
    std::uint8_t* out = image.pixels.data() + std::size_t{row} * width * 4;
    for (std::uint32_t x = 0; x < width; ++x, out += 4) {
      switch (header.bits) {
        case 1:
        case 4:
        case 8: {
          const std::uint32_t per_byte = 8 / header.bits;
          const std::uint8_t byte = src[x / per_byte];
          // The leftmost pixel sits in the highest bits: at 4 bits, even x shifts by 4 and odd x
          // by 0.
          const std::uint32_t shift = 8 - header.bits * (x % per_byte + 1);
          const std::uint32_t index = (byte >> shift) & ((1u << header.bits) - 1);
          // A missing entry is skipped, which relies on the buffer being zeroed to give black.
          if (index < colours) {
            const std::uint8_t* colour = palette + std::size_t{index} * entry;
            // Palette entries and 24-bit pixels are stored blue first, so the order is reversed
            // for RGBA.
            out[0] = colour[2];
            out[1] = colour[1];
            out[2] = colour[0];
          }
          out[3] = 255;
          break;
        }
        case 24:
          out[0] = src[x * 3 + 2];
          out[1] = src[x * 3 + 1];
          out[2] = src[x * 3];
          out[3] = 255;
          break;
        default: {
          const std::uint32_t pixel = header.bits == 16 ? le16(src + x * 2) : le32(src + std::size_t{x} * 4);
          out[0] = channels[0].take(pixel, 0);
          out[1] = channels[1].take(pixel, 0);
          out[2] = channels[2].take(pixel, 0);
          // Without an alpha mask the pixel is opaque.
          out[3] = channels[3].take(pixel, 255);
          if (header.masks[3] != 0 && out[3] != 0) any_alpha = true;
          break;
        }
      }
    }
  }

  if (in_icon) {
    // The 1-bit mask after the colour rows marks transparent pixels; an icon
    // whose alpha is all zero relies on it too. A missing mask leaves the
    // colour bitmap as it is.
    const bool use_mask = header.masks[3] == 0 || !any_alpha;
    const std::uint64_t mask_stride = (std::uint64_t{width} + 31) / 32 * 4;
    const std::uint64_t mask_at = pixel_offset + stride * height;
    // The mask must fit whole after the colour rows; a partial one counts as absent.
    const bool present = mask_at <= bytes.size() && mask_stride * height <= bytes.size() - mask_at;
    if (use_mask) {
      for (std::uint32_t row = 0; row < height; ++row) {
        // The mask is read bottom-up without a check of top_down, because parse_dib_header refuses
        // top-down icons.
        const std::uint8_t* mask = present ? bytes.data() + mask_at + mask_stride * (height - 1 - row) : nullptr;
        std::uint8_t* out = image.pixels.data() + std::size_t{row} * width * 4;
        for (std::uint32_t x = 0; x < width; ++x, out += 4) {
          // Pixel 10 is bit 5 of byte 1, counting from the highest bit. With no mask, pixels
          // become opaque, even where the stored alpha was zero.
          const bool transparent = mask != nullptr && ((mask[x / 8] >> (7 - x % 8)) & 1) != 0;
          out[3] = transparent ? 0 : 255;
          if (transparent) out[0] = out[1] = out[2] = 0;
        }
      }
    }
  }
  return image;
}

}  // namespace brackmoor::common::image::detail
