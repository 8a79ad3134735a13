/*
 * Checks SHA-256 against known answers in one call, in pieces and over a reused hasher, then the
 * hex form and the random source. Later tests pick entries of kKnownAnswers by index, so its order
 * matters.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/crypto/crypto.h"

namespace brackmoor::common::crypto {
namespace {

struct KnownAnswer {
  std::string message;
  const char* digest;
};

// FIPS 180-2 examples.
const KnownAnswer kKnownAnswers[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, KnownAnswersOneShot) {
  for (const KnownAnswer& k : kKnownAnswers) {
    SCOPED_TRACE(k.message.substr(0, 20));
    EXPECT_EQ(sha256_hex(k.message), k.digest);
    const std::vector<std::uint8_t> bytes(k.message.begin(), k.message.end());
    // The same message as raw bytes takes the span overload, which must agree with the text one.
    EXPECT_EQ(sha256_hex(std::span<const std::uint8_t>(bytes)), k.digest);
  }
}

TEST(Sha256, IncrementalMatchesOneShotAtEverySplit) {
  const std::string message = "The quick brown fox jumps over the lazy dog, twice: the quick brown fox";
  const std::string expected = sha256_hex(message);
  Sha256 hasher;
  // Both ends are included, so the first or the second piece is empty once each.
  for (std::size_t split = 0; split <= message.size(); ++split) {
    const std::string_view view(message);
    hasher.update(view.substr(0, split));
    const std::string rest(view.substr(split));
    // The tail goes in as bytes, so one message mixes both update overloads.
    const std::vector<std::uint8_t> tail(rest.begin(), rest.end());
    hasher.update(std::span<const std::uint8_t>(tail));
    // finish starts a new message, so one hasher serves every split.
    ASSERT_EQ(hasher.finish_hex(), expected) << "split at " << split;
  }
}

TEST(Sha256, FinishGivesRawDigest) {
  Sha256 hasher;
  // 1000 updates of 1000 letters make the million-letter message at index 3.
  for (int i = 0; i < 1000; ++i) hasher.update(std::string(1000, 'a'));
  EXPECT_EQ(to_hex(hasher.finish()), kKnownAnswers[3].digest);
  // Nothing was fed since the last finish, so this is the digest of the empty message at index 0.
  EXPECT_EQ(hasher.finish_hex(), kKnownAnswers[0].digest);
}

TEST(ToHex, LowerCaseTwoDigitsPerByte) {
  // 0x00 and 0x0f would lose digits if leading zeros were dropped.
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
  EXPECT_EQ(to_hex(bytes), "000fa0ff5c");
  EXPECT_EQ(to_hex({}), "");
}

TEST(RandomBytes, FillsTheWholeBuffer) {
  // Two draws of 64 bytes agree, or a byte stays untouched in every one of
  // eight draws, only when the source is broken.
  std::vector<std::uint8_t> first(64, 0), second(64, 0);
  random_bytes(first);
  random_bytes(second);
  // Both buffers start as zeros, so a call that wrote nothing would leave them equal.
  EXPECT_NE(first, second);
  std::vector<bool> touched(64, false);
  for (int draw = 0; draw < 8; ++draw) {
    std::vector<std::uint8_t> buffer(64, 0);
    random_bytes(buffer);
    // A random byte may well be 0 in one draw, so a position counts as filled once any draw makes
    // it nonzero. Staying 0 in all eight has a chance of 1 in 256 to the 8th power.
    for (std::size_t i = 0; i < buffer.size(); ++i) touched[i] = touched[i] || buffer[i] != 0;
  }
  EXPECT_EQ(std::count(touched.begin(), touched.end(), false), 0);
}

}  // namespace
}  // namespace brackmoor::common::crypto
