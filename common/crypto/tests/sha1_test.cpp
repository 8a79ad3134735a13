/*
 * Compares SHA-1 digests with known answers, once through the one-call function and once through a
 * single hasher reused for every message.
 */
#include <string>

#include <gtest/gtest.h>

#include "common/crypto/crypto.h"

namespace brackmoor::common::crypto {
namespace {

struct Sha1KnownAnswer {
  // A std::string keeps its length, so the zero byte that ends the Git blob header is hashed too.
  std::string message;
  const char* digest;
};

// FIPS 180-2 examples, and Git's empty blob.
const Sha1KnownAnswer kSha1KnownAnswers[] = {
    {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {std::string(1'000'000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {std::string("blob 0\0", 7), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391"},
};

TEST(Sha1, KnownAnswersOneShotAndSplit) {
  Sha1 hasher;
  for (const Sha1KnownAnswer& k : kSha1KnownAnswers) {
    SCOPED_TRACE(k.message.substr(0, 20));
    EXPECT_EQ(to_hex(sha1(k.message)), k.digest);
    // Fed in two pieces, and the hasher starts afresh after each finish.
    const std::string_view view(k.message);
    // Cuts after a third: "abc" becomes 1 and 2 bytes, and the empty message gives two empty
    // updates.
    hasher.update(view.substr(0, view.size() / 3));
    hasher.update(view.substr(view.size() / 3));
    EXPECT_EQ(to_hex(hasher.finish()), k.digest);
  }
}

}  // namespace
}  // namespace brackmoor::common::crypto
