/*
 * Exercises encode_png_limited by taking its output apart with zlib's checksum and inflate
 * functions instead of a PNG decoder. read_parts walks the chunks and returns their kinds, the
 * colour type and the inflated rows, which the first test compares with the input pixels. The
 * other tests cover the byte limit and unusable input, and check that the two fail with different
 * error texts.
 */
#include "common/image/png_encoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace brackmoor::common::image {
namespace {

/// Chunk kinds of a PNG and its inflated image data, read with zlib alone.
struct PngParts {
  std::vector<std::string> kinds;
  // Starts at -1 because 0 is a valid colour type; -1 means no IHDR was met.
  int colour_type = -1;
  std::vector<std::uint8_t> raw;
};

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

PngParts read_parts(const std::vector<std::uint8_t>& png) {
  PngParts parts;
  std::vector<std::uint8_t> stream;
  // Skips the eight-byte signature. The 12 bytes around each body are its length, kind and
  // checksum, four bytes each.
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t length = be32(png.data() + at);
    const std::string kind(reinterpret_cast<const char*>(png.data() + at + 4), 4);
    const std::uint8_t* body = png.data() + at + 8;
    // A PNG checksum covers the kind and the body but not the length, so the two runs are chained.
    EXPECT_EQ(crc32(crc32(0, png.data() + at + 4, 4), body, length), be32(body + length)) << kind;
    // Width and height take eight bytes and the bit depth one, which puts the colour type at index
    // 9.
    if (kind == "IHDR") parts.colour_type = body[9];
    // One compressed stream may be split over several IDAT chunks, so the bodies are joined before
    // inflating.
    if (kind == "IDAT") stream.insert(stream.end(), body, body + length);
    parts.kinds.push_back(kind);
    at += 12 + length;
  }
  // Inflated data beyond 64 KiB would make uncompress fail, so test images must stay small.
  parts.raw.resize(1 << 16);
  uLongf size = parts.raw.size();
  EXPECT_EQ(uncompress(parts.raw.data(), &size, stream.data(), stream.size()), Z_OK);
  parts.raw.resize(size);
  return parts;
}

TEST(EncodePngLimited, OpaqueDropsAlphaAndAnyTranslucencyKeepsIt) {
  struct Case {
    std::uint8_t last_alpha;
    int colour_type;
    std::size_t row_bytes;
  };
  // Colour type 2 is RGB and 6 is RGBA, so two pixels take 6 or 8 bytes.
  for (const Case c : {Case{255, 2, 6}, Case{254, 6, 8}}) {
    std::vector<std::uint8_t> pixels = {10, 20, 30, 255, 40, 50, 60, c.last_alpha};
    auto png = encode_png_limited(pixels, 2, 1, 1 << 20);
    ASSERT_TRUE(png) << png.error();
    const PngParts parts = read_parts(*png);
    EXPECT_EQ(parts.kinds, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    EXPECT_EQ(parts.colour_type, c.colour_type);
    ASSERT_EQ(parts.raw.size(), 1 + c.row_bytes);
    // Undo whichever row filter the encoder chose (none or sub here).
    std::vector<std::uint8_t> row(parts.raw.begin() + 1, parts.raw.end());
    const std::size_t bpp = c.row_bytes / 2;
    if (parts.raw[0] == 1) {
      // Must run left to right, since each byte adds the already restored one a pixel earlier: a
      // stored 30 after 10 becomes 40.
      for (std::size_t i = bpp; i < row.size(); ++i) row[i] = static_cast<std::uint8_t>(row[i] + row[i - bpp]);
    } else {
      ASSERT_EQ(parts.raw[0], 0);
    }
    std::vector<std::uint8_t> expected = {10, 20, 30, 40, 50, 60};
    if (c.colour_type == 6) expected = {10, 20, 30, 255, 40, 50, 60, 254};
    EXPECT_EQ(row, expected);
  }
}

TEST(EncodePngLimited, TheLimitIsCheckedOnEveryWrite) {
  std::vector<std::uint8_t> source(16 * 16 * 4);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 7);
  auto copy = source;
  auto whole = encode_png_limited(copy, 16, 16, 1 << 20);
  ASSERT_TRUE(whole);
  const std::uint64_t exact = whole->size();
  struct Case {
    std::uint64_t limit;
    bool fits;
  };
  // The exact size must pass, so the limit is inclusive; 7 is shorter than even the signature.
  for (const Case c : {Case{exact, true}, Case{exact - 1, false}, Case{7, false}, Case{0, false}}) {
    copy = source;
    auto png = encode_png_limited(copy, 16, 16, c.limit);
    if (c.fits) {
      ASSERT_TRUE(png) << png.error();
      EXPECT_EQ(*png, *whole);
    } else {
      ASSERT_FALSE(png) << c.limit;
      EXPECT_EQ(png.error(), kEncodedImageLimitText) << c.limit;
    }
  }
}

TEST(EncodePngLimited, MismatchedBuffersAndEmptyImagesAreEncoderErrors) {
  // One byte short of the 16 that 2 × 2 RGBA needs.
  std::vector<std::uint8_t> short_buffer(15, 255);
  auto png = encode_png_limited(short_buffer, 2, 2, 1 << 20);
  ASSERT_FALSE(png);
  EXPECT_NE(png.error(), kEncodedImageLimitText);
  std::vector<std::uint8_t> none;
  // Here the empty buffer does match 0 × 3, so the empty image itself has to be refused.
  png = encode_png_limited(none, 0, 3, 1 << 20);
  ASSERT_FALSE(png);
  EXPECT_NE(png.error(), kEncodedImageLimitText);
}

}  // namespace
}  // namespace brackmoor::common::image
