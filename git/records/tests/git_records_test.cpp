/*
 * Pins down the JSON forms of the Git records, the text checks and the mapping of Git errors to
 * user errors. The record tests feed literal text through the parser and the reader, write the
 * result back, and compare the serialized text, so key order counts as well as content. The
 * remaining tests call one function at a time on fixed values and share no state, so they may run
 * in any order.
 */
#include "git/records/git_error.h"
#include "git/records/git_records.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

namespace brackmoor::git {
namespace {

// Malformed JSON makes Boost.JSON throw here, so a typing mistake in a test literal shows up as an
// exception and cannot pass for a refusal by the reader.
bj::value parse(std::string_view text) { return bj::parse(text); }

// Comparing text is deliberate: Boost.JSON objects compare equal whatever their key order, and the
// order is part of what is tested.
std::string written(const bj::value& value) { return bj::serialize(value); }

TEST(GitSettingsRecords, AnEmptyObjectReadsAsDefaultsAndWritesTheFullForm) {
  auto settings = deserialize_git_settings(parse("{}"));
  ASSERT_TRUE(settings);
  EXPECT_EQ(written(serialize_git_settings(*settings)),
            R"({"enabled":false,"providers":[],"identity":{"name":"","email":""}})");
}

// The input keys are shuffled on purpose. "mine" and the provider's "x" survive behind the known
// keys, while the identity's "extra" is dropped. The two optional fields differ when unset: c1
// writes "verifiedAt" as null, but c2 has no "encryptedKey" and the key is left out.
TEST(GitSettingsRecords, KeptKeysFollowTheKnownOnesAndUnknownIdentityKeysGo) {
  auto settings = deserialize_git_settings(parse(
      R"({"mine":[1],"identity":{"name":"Ada","extra":1},"providers":[{"x":true,"name":"G","kind":"gitlab","id":"c1",)"
      R"("verifiedAt":null,"encryptedKey":"k"},{"id":"c2","kind":"azure","name":"A","verifiedAt":"t"}],"enabled":true})"));
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(written(serialize_git_settings(*settings)),
            R"({"enabled":true,"providers":[{"id":"c1","kind":"gitlab","name":"G","email":"","username":"",)"
            R"("organization":"","workspace":"","account":"","verifiedAt":null,"encryptedKey":"k","x":true},)"
            R"({"id":"c2","kind":"azure","name":"A","email":"","username":"","organization":"","workspace":"",)"
            R"("account":"","verifiedAt":"t"}],"identity":{"name":"Ada","email":""},"mine":[1]})");
}

// An absent key may fall back to its default, but a present one must have the right type, so null
// is refused too. Provider kinds are case-sensitive, which is why "GitHub" fails.
TEST(GitSettingsRecords, RefusedForms) {
  for (const char* text : {R"([])", R"({"enabled":null})", R"({"enabled":"true"})", R"({"providers":null})",
                           R"({"identity":null})", R"({"identity":{"name":3}})", R"({"providers":[[]]})",
                           R"({"providers":[3]})", R"({"providers":[{"id":"a","kind":"GitHub","name":"n"}]})",
                           R"({"providers":[{"id":"a","kind":"gitea","name":"n"}]})",
                           R"({"providers":[{"kind":"github","name":"n"}]})",
                           R"({"providers":[{"id":"a","kind":"github"}]})",
                           R"({"providers":[{"id":"a","kind":"github","name":"n","email":1}]})",
                           R"({"providers":[{"id":"a","kind":"github","name":"n","encryptedKey":5}]})"}) {
    EXPECT_FALSE(deserialize_git_settings(parse(text))) << text;
  }
}

TEST(GitTextChecks, SlugsFolderNamesAndWhiteSpace) {
  EXPECT_TRUE(is_slug_text(""));
  EXPECT_TRUE(is_slug_text("git-1_A"));
  EXPECT_FALSE(is_slug_text("a.b"));
  EXPECT_FALSE(is_slug_text("a b"));
  EXPECT_TRUE(is_folder_name_text("My repo 2.0-x_y"));
  for (const char* name : {"a/b", "a\\b", "na\xC3\xAFve"}) EXPECT_FALSE(is_folder_name_text(name)) << name;
  // These bytes are U+3000, and the next case is U+0085, so a check for ASCII blanks alone would
  // fail. The "z" also ends the hex escape; a letter from a to f there would be read as part of
  // it.
  EXPECT_TRUE(has_whitespace("a\xE3\x80\x80z"));
  EXPECT_TRUE(has_whitespace("a\xC2\x85z"));
  EXPECT_FALSE(has_whitespace("a@b.c"));
}

TEST(GitErrors, TimeOutsAreServiceErrorsAndCancellationStaysCancelled) {
  EXPECT_EQ(git_error_to_user_error(GitError::timed_out()), common::CoreError::service("Git provider request timed out."));
  EXPECT_EQ(git_error_to_user_error(GitError::cancelled()), common::CoreError::cancelled("Git operation cancelled."));
  EXPECT_EQ(git_error_to_user_error(GitError::failed("x.")), common::CoreError::service("x."));
}

TEST(GitReplies, KeysInTheirOrder) {
  EXPECT_EQ(written(git_action_reply_to_json({"status", "o", "d"})), R"({"action":"status","output":"o","details":"d"})");
  EXPECT_EQ(written(repository_list_to_json(
                bj::array{bj::object{{"name", "r"}, {"url", "https://h/r"}, {"webUrl", nullptr}}}, 100)),
            R"({"repositories":[{"name":"r","url":"https://h/r","webUrl":null}],"limit":100})");
  EXPECT_EQ(written(clone_reply_to_json("/p", "n", "g")), R"({"path":"/p","name":"n","gitProviderId":"g"})");
}

}  // namespace
}  // namespace brackmoor::git
