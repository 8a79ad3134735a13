/*
 * Pins both labels by text and by byte length, for a key holder with and without a key.
 */
#include "engine/git/token_storage_label.h"

#include "common/crypto/crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace brackmoor::engine::git_unit {
namespace {

TEST(TokenStorageLabel, AHeldKeyProtectsTokensWithoutOneTheyLastTheSession) {
  auto held = services::new_credential_key(common::crypto::SecretBytes(std::vector<std::uint8_t>(32, 7)));
  ASSERT_TRUE(held);
  EXPECT_EQ(storage_label(**held), "OS-protected");
  EXPECT_EQ(storage_label(**held).size(), 12u);
  auto none = services::new_credential_key(std::nullopt);
  ASSERT_TRUE(none);
  const std::string session = storage_label(**none);
  EXPECT_EQ(session, "Session only \xE2\x80\x94 unlock your OS keyring to save tokens") << "an em dash";
  // Counts bytes, not characters: the dash takes three bytes in UTF-8, so 52 characters make 54.
  EXPECT_EQ(session.size(), 54u);
}

}  // namespace
}  // namespace brackmoor::engine::git_unit
