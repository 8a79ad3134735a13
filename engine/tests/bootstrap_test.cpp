// The protection key as the handshake takes it out of the bootstrap message.
#include "engine/bootstrap.h"

#include "engine/tests/support/engine_test_support.h"

#include <gtest/gtest.h>

namespace brackmoor::engine {
namespace {

// The nested optionals tell three outcomes apart: an empty outer one is a refusal, an empty inner
// one is an accepted message without a key, and an inner vector with no bytes is a key that is
// present but empty.
struct KeyCase {
  const char* name;
  const char* message;
  /// The decoded bytes, none for no key, or nothing for a refusal.
  std::optional<std::optional<std::vector<std::uint8_t>>> expected;
};

TEST(TakeMasterKey, DecodesCanonicalBase64AndAlwaysRemovesTheMember) {
  // In the refused "AAEC/x==" the last character before the padding sets bits that belong to no
  // byte; "AAEC/w==" leaves them zero and decodes to the same four bytes, so only that spelling is
  // canonical.
  const KeyCase cases[] = {
      {"absent", R"({"type":"bootstrap"})", std::optional<std::vector<std::uint8_t>>()},
      {"null", R"({"type":"bootstrap","masterKey":null})", std::optional<std::vector<std::uint8_t>>()},
      {"empty text", R"({"type":"bootstrap","masterKey":""})", std::vector<std::uint8_t>{}},
      {"bytes", R"({"type":"bootstrap","masterKey":"AAEC/w=="})", std::vector<std::uint8_t>{0, 1, 2, 255}},
      {"not canonical", R"({"type":"bootstrap","masterKey":"AAEC/x=="})", std::nullopt},
      {"url alphabet", R"({"type":"bootstrap","masterKey":"AA-_"})", std::nullopt},
      {"a number", R"({"type":"bootstrap","masterKey":12})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bj::object message = testing::parse_line(c.message).as_object();
    auto key = take_master_key(message);
    // Checked before the branch on refusal, so the member must be gone even when its value was
    // rejected.
    EXPECT_EQ(message, (bj::object{{"type", "bootstrap"}}));
    if (!c.expected) {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error(), CoreError::invalid("Invalid native protection key."));
      continue;
    }
    ASSERT_TRUE(key);
    // Stops the case when presence differs, since the expected bytes below are read without
    // another check.
    ASSERT_EQ(key->has_value(), c.expected->has_value());
    if (*key) {
      auto bytes = (*key)->bytes();
      EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), **c.expected);
    }
  }
}

}  // namespace
}  // namespace brackmoor::engine
