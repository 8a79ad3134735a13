/*
 * Pins down how a credential argument is taken out of a JSON value. The first test covers the
 * plain field lookup, and the others cover the reader that adds the saved value as a fallback, the
 * refused characters and the size limit. Table cases are parsed from raw JSON, so each sees the
 * number type the parser really gives.
 */
#include "cloud/records/tests/support/records_test_support.h"
#include "cloud/store/connection_arguments.h"
#include "common/json/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackmoor::cloud {
namespace {

boost::json::value arguments_of(std::string_view text) { return common::json::parse(text).value(); }

// The "text " prefix keeps an accepted empty credential, shown as "text ", apart from an error
// message.
std::string arguments_outcome(const std::expected<std::string, CloudError>& result) {
  return result ? "text " + *result : fmt_cloud_error(result.error());
}

TEST(JsonFieldText, TakesTextsAndNonNegativeIntegersOnly) {
  struct Case {
    std::string arguments;
    std::optional<std::string> text;
  };
  // 2.0 and 1e3 are whole in value but parse as doubles, so they are refused like 1.5.
  // 18446744073709551615 is the largest unsigned 64-bit value and must come back digit for digit.
  const std::vector<Case> cases{
      {R"({"k":"abc"})", "abc"},
      {R"({"k":""})", ""},
      {R"({"k":123})", "123"},
      {R"({"k":0})", "0"},
      {R"({"k":18446744073709551615})", "18446744073709551615"},
      {R"({"k":-1})", std::nullopt},
      {R"({"k":1.5})", std::nullopt},
      {R"({"k":2.0})", std::nullopt},
      {R"({"k":1e3})", std::nullopt},
      {R"({"k":true})", std::nullopt},
      {R"({"k":null})", std::nullopt},
      {R"({"k":["a"]})", std::nullopt},
      {R"({"k":{"a":"b"}})", std::nullopt},
      {R"({"other":"abc"})", std::nullopt},
      {R"(["k","abc"])", std::nullopt},
      {R"("k")", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(json_field_text(arguments_of(c.arguments), "k"), c.text) << c.arguments;
}

TEST(ReadCredentialArgument, AGivenTextWinsElseTheSavedOneElseNothing) {
  struct Case {
    std::string arguments;
    std::optional<std::string_view> saved;
    std::string outcome;
  };
  // An empty text counts as given and hides the saved one, while true and null act like a missing
  // field. The character check applies to the saved value too: "saved\n" is refused, though a tab
  // passes.
  const std::vector<Case> cases{
      {R"({"token":"new"})", "saved", "text new"},
      {R"({"token":""})", "saved", "text "},
      {R"({"token":123})", "saved", "text 123"},
      {R"({"token":true})", "saved", "text saved"},
      {R"({"token":null})", "saved", "text saved"},
      {R"({})", "saved", "text saved"},
      {R"({})", std::nullopt, "text "},
      {R"(null)", "saved", "text saved"},
      {R"({"token":"a\nb"})", "saved", "Invalid cloud credential."},
      {R"({"token":"a\rb"})", std::nullopt, "Invalid cloud credential."},
      {R"({"token":"a\u0000b"})", std::nullopt, "Invalid cloud credential."},
      {R"({"token":"tab\there"})", std::nullopt, "text tab\there"},
      {R"({})", "saved\n", "Invalid cloud credential."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(arguments_outcome(read_credential_argument(arguments_of(c.arguments), "token", c.saved)), c.outcome)
        << c.arguments;
  }
}

TEST(ReadCredentialArgument, SixteenThousandBytesPassAndARefusedCredentialIsWiped) {
  boost::json::object arguments;
  arguments["password"] = std::string(16'000, 'p');
  EXPECT_EQ(read_credential_argument(arguments, "password", std::nullopt).value().size(), 16'000u);

  arguments["password"] = std::string(16'001, 'p');
  // Made before the refusing call, so that a wipe done on its error path is recorded.
  testing::WipeRecorder wipes;
  auto refused = read_credential_argument(arguments, "password", std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(fmt_cloud_error(refused.error()), "Invalid cloud credential.");
  EXPECT_TRUE(wipes.wiped_at_least(16'001));
}

}  // namespace
}  // namespace brackmoor::cloud
