// Sprite sheets: the header probe by table (PNG and every WebP chunk form),
// the size check against the version, and the preview from a full decode.
#include "pets/library/sprite_sheet.h"

#include "common/image/image.h"
#include "common/text/base64.h"
#include "pets/library/tests/support/pet_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace brackmoor::pets {
namespace {

// Writes the low byte first by shifting, whatever the host's byte order: 1536 (0x600) becomes 00
// 06 00 00.
std::string le32(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}
// The low bytes come first, so cutting the tail keeps the value as long as it fits in 24 bits.
std::string le24(std::uint32_t v) { return le32(v).substr(0, 3); }
std::string le16(std::uint32_t v) { return le32(v).substr(0, 2); }

// The size field counts the data without the pad byte: "abc" declares 3 but takes 4 bytes after
// the 8-byte chunk header. `pad = false` leaves an odd chunk unpadded, which RIFF forbids.
std::string chunk(std::string_view code, std::string data, bool pad = true) {
  std::string out = std::string(code) + le32(static_cast<std::uint32_t>(data.size())) + data;
  if (pad && data.size() % 2 == 1) out += '\0';
  return out;
}

// A RIFF container around `chunks`; `size_delta` makes the RIFF size lie.
std::string webp(const std::string& chunks, int size_delta = 0) {
  // The RIFF size leaves out its own 8-byte header but counts the 4 bytes of "WEBP". One vp8l()
  // chunk is 8 + 9 + 1 pad = 18 bytes, so the field says 22 and the file is 30 long.
  return "RIFF" + le32(static_cast<std::uint32_t>(4 + chunks.size() + size_delta)) + "WEBP" + chunks;
}

// Ten bytes of data: flags, three reserved bytes, then both sides stored less one in 24 bits each,
// so 1536 is written as 1535. A side of 0 would wrap.
std::string vp8x(std::uint32_t w, std::uint32_t h, std::uint8_t flags = 0) {
  return chunk("VP8X", std::string(1, static_cast<char>(flags)) + std::string(3, '\0') + le24(w - 1) + le24(h - 1));
}
std::string vp8l(std::uint32_t w, std::uint32_t h) {
  // After the signature byte, width less one takes the low 14 bits and height less one the next
  // 14. The top four bits, alpha and version, stay zero.
  return chunk("VP8L", "\x2f" + le32((w - 1) | ((h - 1) << 14)) + std::string(4, '\0'));
}
std::string vp8(std::uint32_t w, std::uint32_t h) {
  // The length 6 is given because the literal starts with NUL bytes and would otherwise read as
  // empty. A zero frame tag marks a key frame; the start code and two 16-bit sides follow.
  return chunk("VP8 ", std::string("\0\0\0\x9d\x01\x2a", 6) + le16(w) + le16(h) + std::string(2, '\0'));
}

// PNG numbers are big-endian, unlike RIFF's. Width lands at offset 16 and height at 20, so a cut
// after 20 bytes loses the height. The header ends before its CRC, which is enough for a probe but
// not for a decode.
std::string png_header(std::uint32_t w, std::uint32_t h) {
  auto be = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  return std::string("\x89PNG\r\n\x1a\n", 8) + be(13) + "IHDR" + be(w) + be(h) + std::string(5, '\0');
}

TEST(SpriteSheet, ProbeByTable) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // empty: the probe gives `size`
    SpriteProbe size{};
  };
  // The refused WebP rows each break one rule. "abcd" alone makes 16 bytes, under the minimum of
  // 20. ICCP is well formed but gives no size. Flag 2 is VP8X's animation bit, refused even
  // without an ANIM chunk. A 1535 wide image contradicts its 1536 canvas. The last row declares
  // 100 bytes and brings 2, and has its own error text, unlike the other malformed ones.
  const std::vector<Case> cases = {
      {"png", png_header(1536, 2288), "", {1536, 2288, SpriteFormat::Png}},
      {"png cut after 20 bytes", png_header(1536, 2288).substr(0, 20), std::string(kNotSpriteImageText)},
      {"gif", "GIF89a" + std::string(30, '\0'), std::string(kNotSpriteImageText)},
      {"empty", "", std::string(kNotSpriteImageText)},
      {"vp8x", webp(vp8x(1536, 2288)), "", {1536, 2288, SpriteFormat::Webp}},
      {"vp8l", webp(vp8l(1536, 1872)), "", {1536, 1872, SpriteFormat::Webp}},
      {"vp8", webp(vp8(1536, 2288)), "", {1536, 2288, SpriteFormat::Webp}},
      {"vp8x with vp8l", webp(vp8x(1536, 2288) + vp8l(1536, 2288)), "", {1536, 2288, SpriteFormat::Webp}},
      {"odd chunk with its pad", webp(chunk("EXIF", "abc") + vp8l(1536, 2288)), "", {1536, 2288, SpriteFormat::Webp}},
      {"unknown chunks only", webp(chunk("ICCP", "abcd")), std::string(kInvalidWebpText)},
      {"riff size one too small", webp(vp8l(1536, 2288), -1), std::string(kInvalidWebpText)},
      {"shorter than 20 bytes", webp("abcd"), std::string(kInvalidWebpText)},
      {"anim chunk", webp(vp8x(1536, 2288) + chunk("ANIM", "abcdef")), std::string(kAnimatedChunkText)},
      {"anmf chunk", webp(chunk("ANMF", "abcdef")), std::string(kAnimatedChunkText)},
      {"animation flag", webp(vp8x(1536, 2288, 2)), std::string(kAnimatedFlagText)},
      {"canvas and image differ", webp(vp8x(1536, 2288) + vp8l(1535, 2288)), std::string(kInvalidWebpText)},
      {"odd last chunk without pad", webp(vp8l(1536, 2288) + chunk("EXIF", "abc", false)),
       std::string(kInvalidWebpText)},
      {"chunk runs past the end", webp(vp8l(1536, 2288) + "EXIF" + le32(100) + "ab"), std::string(kTruncatedWebpText)},
  };
  for (const auto& c : cases) {
    auto probe = probe_sprite_sheet(c.bytes);
    if (c.error.empty()) {
      // The message after << is evaluated only on failure, so error() is not called on a good
      // probe.
      ASSERT_TRUE(probe.has_value()) << c.name << ": " << probe.error().text;
      EXPECT_EQ(*probe, c.size) << c.name;
    } else {
      ASSERT_FALSE(probe.has_value()) << c.name;
      EXPECT_EQ(probe.error().text, c.error) << c.name;
    }
  }
}

TEST(SpriteSheet, SizeMustMatchTheVersion) {
  struct Case {
    std::uint32_t height;
    std::uint8_t version;
    bool fits;
  };
  // Version 1 goes with 1872 rows and version 2 with 2288; version 7 is held to the 2288 of
  // version 2. The match is exact, so 2289 fails.
  for (const auto& c : std::vector<Case>{
           {2288, 2, true}, {1872, 1, true}, {2288, 1, false}, {1872, 2, false}, {2288, 7, true}, {2289, 2, false}}) {
    auto checked = check_sprite_dimensions(png_header(1536, c.height), c.version);
    EXPECT_EQ(checked.has_value(), c.fits) << c.height << " v" << int(c.version);
    if (!c.fits) {
      EXPECT_EQ(checked.error().text, kSheetSizeText);
    }
  }
  // The width counts as well: one pixel too narrow is refused at the right height.
  EXPECT_FALSE(check_sprite_dimensions(png_header(1535, 2288), 2).has_value());
}

// Undoes the preview step by step: prefix, base64, PNG header, pixels. A failed ASSERT leaves only
// this helper, so the calling test goes on with its next line.
void expect_preview(const PetResult<std::string>& preview) {
  ASSERT_TRUE(preview.has_value()) << preview.error().text;
  ASSERT_TRUE(preview->starts_with(kPreviewPrefix));
  auto png = common::text::base64_decode(preview->substr(kPreviewPrefix.size()));
  ASSERT_TRUE(png.has_value());
  auto size = common::image::probe_image_size(*png);
  ASSERT_TRUE(size.has_value());
  // The patterned cell is 192 × 208, and half of that is 96 × 104. The inner parentheses keep the
  // macro from splitting at the comma.
  EXPECT_EQ(*size, (common::image::ImageSize{96, 104}));
  auto decoded = common::image::decode_rgba_image(*png, {});
  ASSERT_TRUE(decoded.has_value());
  // The first cell's blue pattern, not the empty rest of the sheet.
  EXPECT_EQ(decoded->pixels[2], 200);
  // The pattern is opaque while the rest of the sheet has alpha 0. Blue is the same across the
  // cell, so scaling leaves it exact; red and green vary and are not checked.
  EXPECT_EQ(decoded->pixels[3], 255);
}

TEST(SpriteSheet, PreviewIsTheFirstCellAtHalfSize) {
  expect_preview(make_pet_preview(testing::v2_sheet(), 2));
  expect_preview(make_pet_preview(testing::legacy_sheet(), 1));
  // A good image under the wrong version is refused for its size.
  auto wrong = make_pet_preview(testing::v2_sheet(), 1);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text, kSheetSizeText);
}

TEST(SpriteSheet, HeaderThatLiesIsRefusedWithoutADecode) {
  // The header says 1536 × 2288, the data is a 4 × 4 image's: the decode
  // fails as an image error; a header of a huge image never reaches it.
  std::string lying = testing::png_sheet(4, 4);
  // Bytes 16 to 23 hold the width and height. Only they change, so the size check passes, while
  // the header's CRC and the pixel data still belong to the small image.
  lying.replace(16, 8, png_header(1536, 2288).substr(16, 8));
  auto preview = make_pet_preview(lying, 2);
  ASSERT_FALSE(preview.has_value());
  EXPECT_EQ(preview.error().kind, PetLibraryErrorKind::Image);
  EXPECT_TRUE(preview.error().text.starts_with("Pet image could not be decoded: ")) << preview.error().text;
  // The bytes end within the header, so a decode would have given the image error instead of the
  // size error.
  auto huge = make_pet_preview(png_header(100000, 100000), 2);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().text, kSheetSizeText);
}

TEST(SpriteSheet, WebpSheetFromCwebp) {
  // cwebp is an outside tool, so a machine without it skips this test instead of failing it.
  if (std::system("command -v cwebp >/dev/null 2>&1") != 0) GTEST_SKIP() << "cwebp is not installed";
  testing::ScratchFolder scratch;
  testing::write_file(scratch.path() / "sheet.png", testing::v2_sheet());
  // Lossless, because expect_preview() wants blue to be exactly 200, which lossy coding could
  // shift.
  const std::string command = "cwebp -quiet -lossless '" + (scratch.path() / "sheet.png").string() + "' -o '" +
                              (scratch.path() / "sheet.webp").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string sheet = testing::read_file(scratch.path() / "sheet.webp");
  auto probe = probe_sprite_sheet(sheet);
  ASSERT_TRUE(probe.has_value()) << probe.error().text;
  EXPECT_EQ(*probe, (SpriteProbe{1536, 2288, SpriteFormat::Webp}));
  expect_preview(make_pet_preview(sheet, 2));
}

}  // namespace
}  // namespace brackmoor::pets
