/*
 * Checks the scope reader and writer against each other and against literal texts. The first test
 * walks kAllScopes and reads back what was written, the second covers the accepted forms, and the
 * third compares whole refusal messages, so a change in wording or in the order of the names fails
 * here.
 */
#include "app-core/values/scope.h"

#include "common/json/json.h"

#include <gtest/gtest.h>

#include <string>

namespace brackmoor::core {
namespace {

// Written out by hand rather than built from kAllScopes, so a reordered or renamed scope shows up
// as a difference.
const std::string kNineNames =
    "expected one of `projects:read`, `models:read`, `chats:read`, `chats:create`, `messages:send`, "
    "`chats:steer`, `chats:stop`, `usage:read`, `pet:read`";

bj::value parsed(std::string_view text) { return common::json::parse(text).value(); }

TEST(Scope, TextsAndWrittenFormFollowTheDeclarationOrder) {
  const std::string_view texts[] = {"projects:read", "models:read", "chats:read", "chats:create", "messages:send",
                                    "chats:steer",   "chats:stop",  "usage:read", "pet:read"};
  ASSERT_EQ(std::size(texts), kAllScopes.size());
  for (std::size_t i = 0; i < kAllScopes.size(); ++i) {
    // Ties each enumerator's number to its place in the array, so inserting a scope in one and not
    // the other fails.
    EXPECT_EQ(static_cast<std::size_t>(kAllScopes[i]), i);
    EXPECT_EQ(scope_text(kAllScopes[i]), texts[i]);
    EXPECT_EQ(scope_to_json(kAllScopes[i]), bj::value(texts[i]));
    EXPECT_EQ(read_scope(scope_to_json(kAllScopes[i])), kAllScopes[i]);
  }
}

TEST(Scope, ReadsAStringOrAnObjectWithOneNullMember) {
  const std::pair<const char*, Scope> cases[] = {
      {R"("chats:read")", Scope::ChatsRead},
      {R"("chats\u003aste\u0065r")", Scope::ChatsSteer},
      {R"({"usage:read":null})", Scope::UsageRead},
  };
  for (const auto& [text, scope] : cases) EXPECT_EQ(read_scope(parsed(text)), scope) << text;
}

TEST(Scope, RefusesEverythingElse) {
  struct Case {
    std::string text;
    // Given by hand, because the parsed value no longer tells how often a key stood in the text.
    std::size_t members_in_text;
    std::string message;
  };
  const Case cases[] = {
      {R"("CHATS:READ")", 1, "unknown variant `CHATS:READ`, " + kNineNames},
      {R"("admin")", 1, "unknown variant `admin`, " + kNineNames},
      {R"({"admin":null})", 1, "unknown variant `admin`, " + kNineNames},
      {R"({"usage:read":null,"chats:read":null})", 2, "invalid type: map, expected enum Scope"},
      {R"({"usage:read":null})", 2, "invalid type: map, expected enum Scope"},  // the same key twice
      {"{}", 0, "invalid type: map, expected enum Scope"},
      {R"({"usage:read":5})", 1, "invalid type: integer `5`, expected null"},
      {"5", 1, "invalid type: integer `5`, expected enum Scope"},
      {"null", 1, "invalid type: null, expected enum Scope"},
      {R"(["pet:read"])", 1, "invalid type: sequence, expected enum Scope"},
  };
  for (const Case& c : cases) {
    const auto scope = read_scope(parsed(c.text), c.members_in_text);
    // Stops here on an accepted scope, since error() may only be read when there is no value.
    ASSERT_FALSE(scope.has_value()) << c.text;
    EXPECT_EQ(scope.error(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace brackmoor::core
