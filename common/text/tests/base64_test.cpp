/*
 * Checks the Base64 encoder and the strict decoder against published vectors, against each other
 * and on malformed text. Short cases cover padding and leftover bits. On x86-64 with SSSE3 the
 * decoder takes sixteen characters at a time while at least 24 are left and leaves the rest to
 * table lookups, so the last two tests use long texts to reach both paths.
 */
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/text/base64.h"

namespace brackmoor::common::text {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, EncodesTheStandardVectors) {
  // RFC 4648, section 10.
  const struct {
    const char* bytes;
    const char* text;
  } cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(std::string_view(c.bytes)), c.text);
    // An expected equals a plain value only when it holds one, so a refused text fails here as
    // well.
    EXPECT_EQ(base64_decode(c.text), bytes_of(c.bytes)) << c.text;
  }
  // The first three bytes split into 62, 63, 62, 63, the two alphabet places that the ASCII
  // vectors do not reach.
  const std::vector<std::uint8_t> high{0xFB, 0xFF, 0xBF, 0x00};
  EXPECT_EQ(base64_encode(high), "+/+/AA==");
}

TEST(Base64, RoundTripsLengthsZeroToFive) {
  const std::uint8_t patterns[][5] = {
      {0x00, 0x00, 0x00, 0x00, 0x00},
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
      {0xFB, 0xEF, 0xBE, 0x01, 0x80},
      {0x4D, 0x61, 0x6E, 0x3E, 0x3F},
  };
  for (const auto& pattern : patterns) {
    // Up to five bytes gives every remainder (0, 1, 2) both with and without a whole group before
    // it.
    for (std::size_t length = 0; length <= 5; ++length) {
      const std::vector<std::uint8_t> bytes(pattern, pattern + length);
      const std::string text = base64_encode(bytes);
      EXPECT_EQ(text.size(), (length + 2) / 3 * 4);
      EXPECT_EQ(base64_decode(text), bytes) << text;
    }
  }
}

// A length that is no multiple of four already fails in base64_decoded_size; the other texts pass
// that and fail on a character or on leftover bits. In "QR==" the R is 17, whose low four bits are
// 0001 and belong to no output byte.
TEST(Base64, StrictDecodingRefuses) {
  const struct {
    const char* why;
    std::string_view text;
  } cases[] = {
      {"length not a multiple of four", "Zg="},
      {"padding left out", "Zg"},
      {"single character", "Z"},
      {"three padding characters", "Z==="},
      {"only padding", "===="},
      {"padding in the middle", "Zg==Zg=="},
      {"padding inside a group", "Z=g="},
      {"unused bits set under two pads", "QR=="},
      {"unused bits set under one pad", "Zm9="},
      {"new line", "Zm9v\n"},
      {"trailing new line in a group", "Zm9\n"},
      {"space", "Zm 9"},
      {"URL-safe minus", "-A=="},
      {"URL-safe underscore", "_A=="},
      {"non-ASCII byte", "Zm9\x80"},
      {"NUL byte", std::string_view("Zm9\0", 4)},
  };
  for (const auto& c : cases) {
    const auto decoded = base64_decode(c.text);
    ASSERT_FALSE(decoded.has_value()) << c.why;
    EXPECT_EQ(decoded.error(), "invalid base64") << c.why;
  }
}

TEST(Base64, CanonicalPaddingAccepted) {
  EXPECT_EQ(base64_decode("QQ=="), bytes_of("A"));
  EXPECT_EQ(base64_decode("QUI="), bytes_of("AB"));
  EXPECT_EQ(base64_decode(""), std::vector<std::uint8_t>{});
}

TEST(Base64, DecodesIntoRoomOfTheExactSize) {
  const struct {
    std::string_view text;
    std::optional<std::size_t> size;
  } sizes[] = {{"", 0}, {"QQ==", 1}, {"QUI=", 2}, {"Zm9v", 3}, {"Zm9vYg==", 4}, {"Zg=", std::nullopt}, {"Z", std::nullopt}};
  for (const auto& c : sizes) EXPECT_EQ(base64_decoded_size(c.text), c.size) << c.text;

  std::vector<std::uint8_t> room(3);
  EXPECT_TRUE(base64_decode_to("Zm9v", room));
  EXPECT_EQ(room, bytes_of("foo"));
  // Room that is too large is refused just like room that is too small, before anything is
  // written.
  std::vector<std::uint8_t> wrong(4);
  EXPECT_FALSE(base64_decode_to("Zm9v", wrong));
  EXPECT_FALSE(base64_decode_to("Zm9v", std::span<std::uint8_t>(room.data(), 2)));
}

TEST(Base64, ABadCharacterAnywhereInALongTextIsRefused) {
  std::string bytes(30'000, '\0');
  // The factor 131 is odd, so the bytes run through all 256 values before they repeat.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
  const std::string text = base64_encode(bytes);
  ASSERT_EQ(base64_decode(text), bytes_of(bytes));
  // 30,000 bytes make 40,000 characters without padding. The block decoder, where it runs, takes
  // the first 39,984, so the place at 39,995 falls to the table loop, which tests its collected
  // bits once after the run.
  for (const std::size_t at : {std::size_t{0}, std::size_t{1}, text.size() / 2 + 2, text.size() - 5}) {
    for (const char bad : {'*', '=', '\n', '\x80', '-'}) {
      std::string broken = text;
      broken[at] = bad;
      EXPECT_FALSE(base64_decode(broken)) << at << " " << int(bad);
      std::vector<std::uint8_t> room(bytes.size());
      EXPECT_FALSE(base64_decode_to(broken, room)) << at << " " << int(bad);
    }
  }
}

TEST(Base64, EveryByteValueAtEveryPlaceOfALongRunIsTakenExactlyWhenInTheAlphabet) {
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (int i = 0; i < 3; ++i) text += alphabet;  // 192 characters, 144 bytes
  // Forty-eight places are three blocks of sixteen, so each lane of a block meets all 256 values.
  for (std::size_t at = 0; at < 48; ++at) {
    for (int value = 0; value < 256; ++value) {
      std::string changed = text;
      changed[at] = static_cast<char>(value);
      const auto decoded = base64_decode(changed);
      // The view ends before the literal's closing NUL, so value 0 counts as outside the alphabet.
      const bool in_alphabet = alphabet.find(static_cast<char>(value)) != std::string_view::npos;
      ASSERT_EQ(decoded.has_value(), in_alphabet) << at << " " << value;
      if (decoded) {
        // Encoding back shows that an accepted character gave its own six bits and disturbed no
        // neighbour.
        ASSERT_EQ(base64_encode(*decoded), changed) << at << " " << value;
      }
    }
  }
}

}  // namespace
}  // namespace brackmoor::common::text
