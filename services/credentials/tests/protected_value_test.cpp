/*
 * Checks the sealing and opening of protected values directly on bytes, with keys of known
 * content. Round trips and fixed samples pin the layout and the cipher; the remaining tests pin
 * which refusal each bad input gets. Opening chooses its path by the first four bytes, so an
 * input's prefix decides whether the master key or the legacy key matters. Refusals are compared
 * as whole errors, kind and text together.
 */
#include "services/credentials/protected_value.h"

#include "common/text/base64.h"
#include "services/credentials/tests/support/credential_test_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brackmoor::services {
namespace {

using common::crypto::SecretBytes;
using common::text::base64_decode;
using testing::absent_key;
using testing::bytes_of;
using testing::key_bytes;
using testing::legacy_value;
using testing::make_key;
using testing::text_of;

// One text covers a bad length, a failed tag, a wrong key and plaintext that is not UTF-8, so the
// user is not told which of them it was.
const std::string kGeneric(kUnprotectFailedText);

// Having no key is a valid state, while a key of zero bytes is refused: the two must not be
// confused.
TEST(CredentialKeyTest, AcceptsNoKeyOrExactly32Bytes) {
  struct Case {
    const char* name;
    std::optional<std::size_t> size;  // none: no key passed
    bool ok;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, true}, {"32 bytes", 32, true}, {"empty", 0, false},
      {"31 bytes", 31, false},        {"33 bytes", 33, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<SecretBytes> bytes;
    // Without a size the optional stays empty, meaning no key was passed; size 0 still makes a
    // key, just one without bytes.
    if (c.size) bytes.emplace(key_bytes(1, *c.size));
    auto key = new_credential_key(std::move(bytes));
    if (!c.ok) {
      EXPECT_EQ(key.error(), common::CoreError::service(std::string(kInvalidCredentialKeyText)));
      continue;
    }
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ((*key)->is_present(), c.size.has_value());
    // An absent key answers with an empty span, hence 0.
    EXPECT_EQ((*key)->bytes().size(), c.size.value_or(0));
  }
}

TEST(ProtectedValueTest, RoundTripsInTheDocumentedLayout) {
  const auto key = make_key(7);
  // An empty text, plain ASCII, text with two-byte and four-byte characters, and one longer than
  // 64 KiB.
  const std::vector<std::string> plaintexts = {"", "sk-or-v1-abc", "caf\xC3\xA9 \xF0\x9F\x94\x91",
                                               std::string(70'000, 'k')};
  for (const auto& plaintext : plaintexts) {
    SCOPED_TRACE(plaintext.size());
    const auto envelope = protect_value(*key, bytes_of(plaintext));
    ASSERT_TRUE(envelope.has_value()) << envelope.error().text();
    ASSERT_EQ(envelope->size(), kEnvelopeOverhead + plaintext.size());
    EXPECT_EQ(text_of(std::span(*envelope).first(4)), "QMX2");
    // The ciphertext does not carry the plaintext in clear.
    if (plaintext.size() > 4) {
      // Reached only for texts over 4 bytes: an empty ciphertext always equals its empty
      // plaintext, and a very short one could match by chance.
      EXPECT_NE(text_of(std::span(*envelope).subspan(kEnvelopeOverhead)), plaintext);
    }
    EXPECT_EQ(unprotect_value(*key, *envelope, std::nullopt), plaintext);
  }
}

TEST(ProtectedValueTest, OpensValuesSealedElsewhere) {
  // Sealed by another AES-256-GCM implementation: the master key bytes 7..38,
  // the legacy key bytes 40..71, the nonce bytes 100..111 in both.
  const auto current =
      base64_decode("UU1YMmRlZmdoaWprbG1ub/0mconiKQ/Rgpa9kx816uYtPD6WK2SsjQ+yWObFgkdOuuY=").value();
  // A round trip cannot notice a change made to sealing and opening alike; a fixed sample can. If
  // this fails, values already stored have become unreadable.
  EXPECT_EQ(unprotect_value(*make_key(7), current, std::nullopt), "sk-known-answer \xC3\xA9");
  const auto legacy = base64_decode("djEwZGVmZ2hpamtsbW5v50SBhcrlzvJUG8MTrsSgFho8Vjty9wuu/NM7Od0=").value();
  const auto legacy_bytes = key_bytes(40);
  // Opens with the master key absent, since a legacy value needs only the legacy bytes. Those are
  // passed as a view, so they are kept in a local of their own.
  EXPECT_EQ(unprotect_value(*absent_key(), legacy, legacy_bytes), "legacy answer");
}

TEST(ProtectedValueTest, EveryValueGetsItsOwnNonce) {
  const auto key = make_key(7);
  const auto first = protect_value(*key, bytes_of("same secret")).value();
  const auto second = protect_value(*key, bytes_of("same secret")).value();
  // Bytes 4 to 15 are the nonce, right after the four bytes of magic. Repeating a nonce under one
  // key would break the guarantees of GCM.
  EXPECT_NE(std::vector(first.begin() + 4, first.begin() + 16), std::vector(second.begin() + 4, second.begin() + 16));
  EXPECT_NE(first, second);
  EXPECT_EQ(unprotect_value(*key, first, std::nullopt), "same secret");
  EXPECT_EQ(unprotect_value(*key, second, std::nullopt), "same secret");
}

TEST(ProtectedValueTest, AnyChangedByteOrAnotherKeyIsTheGenericFailure) {
  const auto key = make_key(7);
  const auto envelope = protect_value(*key, bytes_of("a secret")).value();
  // Nonce, tag and ciphertext alike.
  for (std::size_t i = 4; i < envelope.size(); ++i) {
    SCOPED_TRACE(i);
    auto tampered = envelope;
    tampered[i] ^= 0x01;
    EXPECT_EQ(unprotect_value(*key, tampered, std::nullopt).error(), common::CoreError::service(std::string(kGeneric)));
  }
  // The key differs in content but not in length, so it is the tag check that refuses it.
  EXPECT_EQ(unprotect_value(*make_key(8), envelope, std::nullopt).error(),
            common::CoreError::service(std::string(kGeneric)));
  // A cut-off envelope fails the same way.
  EXPECT_EQ(unprotect_value(*key, std::span(envelope).first(envelope.size() - 1), std::nullopt).error(),
            common::CoreError::service(std::string(kGeneric)));
}

TEST(ProtectedValueTest, ProtectingNeedsTheKey) {
  EXPECT_EQ(protect_value(*absent_key(), bytes_of("x")).error(),
            common::CoreError::service(std::string(kUnlockToSaveText)));
}

TEST(ProtectedValueTest, RefusesWhatCannotBeOpened) {
  const auto key = make_key(7);
  const auto legacy_key = make_key(40);
  const auto legacy_bytes = key_bytes(40);
  const auto short_legacy_key = key_bytes(40, 31);
  const auto master_bytes = key_bytes(7);
  const auto absent = absent_key();
  // An empty plaintext gives the shortest valid envelope, so dropping one byte falls below the
  // minimum.
  auto current = protect_value(*key, bytes_of("")).value();  // exactly 32 bytes
  auto v10_empty = legacy_value(*legacy_key, "");            // exactly 31 bytes

  // `legacy` is a view into the key vectors above, which therefore have to outlive `cases`.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    bool with_key;
    std::optional<std::span<const std::uint8_t>> legacy;
    std::string expected;
  };
  // The expected texts pin the order of the checks. A short "QMX2" value fails on length even
  // without a master key, and anything without the full magic asks for the legacy key before its
  // own length or prefix is examined.
  const std::vector<Case> cases = {
      {"31-byte QMX2 value, key absent: length is checked first", std::vector(current.begin(), current.end() - 1),
       false, std::nullopt, kGeneric},
      {"current envelope, key absent", current, false, std::nullopt, std::string(kUnlockKeyringText)},
      {"QMX is not the magic", {'Q', 'M', 'X'}, true, std::nullopt, std::string(kUnlockLegacyKeyText)},
      {"empty value without legacy key", {}, true, std::nullopt, std::string(kUnlockLegacyKeyText)},
      {"v10 value without legacy key", v10_empty, true, std::nullopt, std::string(kUnlockLegacyKeyText)},
      {"30-byte v10 value", std::vector(v10_empty.begin(), v10_empty.end() - 1), true, legacy_bytes, kGeneric},
      {"other prefix", [&] {
         // Turns "v10" into "v11". The right legacy key is supplied, so the prefix alone causes
         // the refusal.
         auto v = v10_empty;
         v[2] = '1';
         return v;
       }(),
       true, legacy_bytes, kGeneric},
      {"legacy key of 31 bytes", v10_empty, true, short_legacy_key, kGeneric},
      {"wrong legacy key", v10_empty, true, master_bytes, kGeneric},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A reference, since CredentialKey cannot be copied; both handles stay alive for the whole
    // loop.
    const auto& k = c.with_key ? *key : *absent;
    EXPECT_EQ(unprotect_value(k, c.data, c.legacy).error(), common::CoreError::service(c.expected));
  }
}

TEST(ProtectedValueTest, ReadsLegacyValuesWithTheLegacyKey) {
  const auto legacy_key = make_key(40);
  const auto legacy_bytes = key_bytes(40);
  // The master key plays no part in a legacy value, present or not.
  EXPECT_EQ(unprotect_value(*absent_key(), legacy_value(*legacy_key, "old token"), legacy_bytes), "old token");
  const auto empty = legacy_value(*legacy_key, "");
  // 3 bytes of prefix, 12 of nonce and 16 of tag make 31, the shortest legacy value there can be.
  ASSERT_EQ(empty.size(), kLegacyMinimumSize);
  EXPECT_EQ(unprotect_value(*make_key(7), empty, legacy_bytes), "");
}

TEST(ProtectedValueTest, AuthenticPlaintextThatIsNotUtf8IsRefused) {
  const auto key = make_key(7);
  // A byte that never occurs in UTF-8, a two-byte sequence cut after its first byte, and an
  // encoded surrogate (U+D800). Sealing accepts all three, so the check belongs to opening, after
  // the tag has verified.
  for (const std::string& bytes : {std::string("\xFF"), std::string("ok\xC3"), std::string("\xED\xA0\x80")}) {
    const auto envelope = protect_value(*key, bytes_of(bytes)).value();
    EXPECT_EQ(unprotect_value(*key, envelope, std::nullopt).error(), common::CoreError::service(std::string(kGeneric)));
  }
  const auto legacy_key = make_key(40);
  const auto legacy_bytes = key_bytes(40);
  // The legacy path applies the same UTF-8 rule.
  EXPECT_EQ(unprotect_value(*key, legacy_value(*legacy_key, "\xFF"), legacy_bytes).error(),
            common::CoreError::service(std::string(kGeneric)));
}

}  // namespace
}  // namespace brackmoor::services
