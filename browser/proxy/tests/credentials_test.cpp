#include "browser/proxy/credentials.h"

#include "common/text/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace brackmoor::browser {
namespace {

TEST(ProxyCredentials, FreshPasswordOfTheUrlSafeAlphabetAndA78ByteValue) {
  const ProxyCredentials first = generate_proxy_credentials();
  const ProxyCredentials second = generate_proxy_credentials();
  EXPECT_EQ(first.username, "brackmoor");
  EXPECT_EQ(second.username, "brackmoor");
  EXPECT_NE(first.password, second.password);
  for (const ProxyCredentials* credentials : {&first, &second}) {
    ASSERT_EQ(credentials->password.size(), 43u);
    EXPECT_EQ(credentials->password.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(credentials->authorization.size(), 78u);
    EXPECT_EQ(credentials->authorization,
              "Basic " + common::text::base64_encode("brackmoor:" + credentials->password));
  }
}

TEST(ProxyCredentials, UrlSafeBase64WithoutPadding) {
  EXPECT_EQ(base64url_unpadded(std::string("\xfb\xff\xbf", 3)), "-_-_");
  EXPECT_EQ(base64url_unpadded("a"), "YQ");
  EXPECT_EQ(base64url_unpadded(""), "");
}

TEST(ProxyCredentials, OnlyTheExactFirstValueMatches) {
  const ProxyCredentials credentials = generate_proxy_credentials();
  const std::string& value = credentials.authorization;
  std::string unpadded = "Basic " + base64url_unpadded("brackmoor:" + credentials.password);
  struct Case {
    const char* name;
    std::optional<std::string> presented;
    bool matches;
  };
  const Case cases[] = {
      {"exact", value, true},
      {"missing", std::nullopt, false},
      {"lower-case scheme", "basic " + value.substr(6), false},
      {"two spaces", "Basic  " + value.substr(6), false},
      {"trailing space", value + " ", false},
      {"last byte differs", value.substr(0, 77) + (value[77] == 'A' ? "B" : "A"), false},
      {"first byte differs", "C" + value.substr(1), false},
      {"without padding", unpadded, false},
      {"order swapped", "Basic " + common::text::base64_encode(credentials.password + ":brackmoor"), false},
      {"empty", std::string(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string_view> presented =
        c.presented ? std::optional<std::string_view>(*c.presented) : std::nullopt;
    EXPECT_EQ(proxy_authorization_matches(credentials, presented), c.matches);
  }
}

}  // namespace
}  // namespace brackmoor::browser
