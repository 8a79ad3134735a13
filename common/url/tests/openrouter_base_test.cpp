/*
 * Runs a table of environment values through read_openrouter_api_base and checks the base it picks
 * and whether it reports a refusal. Values are passed in directly, so the test neither depends on
 * the process environment nor fills the cached setting.
 */
#include "common/url/openrouter_base.h"

#include <gtest/gtest.h>

namespace brackmoor::common::url {
namespace {

TEST(OpenRouterApiBaseTest, OnlyAnHttpsApiV1AddressReplacesThePublicOne) {
  struct Case {
    const char* value;
    const char* base;
    bool refused;
  };
  // The mixed-case host comes back in lower case because the accepted base is the parsed form, not
  // the input text.
  const Case cases[] = {
      {nullptr, "https://openrouter.ai/api/v1", false},
      {"", "https://openrouter.ai/api/v1", false},
      {"https://127.0.0.1:8443/api/v1", "https://127.0.0.1:8443/api/v1", false},
      {"https://Models.Example/api/v1", "https://models.example/api/v1", false},
      {"https://127.0.0.1:8443/api/v1/", "https://openrouter.ai/api/v1", true},
      {"https://127.0.0.1:8443/api/v2", "https://openrouter.ai/api/v1", true},
      {"https://127.0.0.1:8443/api/v1?x=1", "https://openrouter.ai/api/v1", true},
      {"https://127.0.0.1:8443/api/v1#top", "https://openrouter.ai/api/v1", true},
      {"https://user:pw@127.0.0.1/api/v1", "https://openrouter.ai/api/v1", true},
      {"http://127.0.0.1:8080/api/v1", "https://openrouter.ai/api/v1", true},
      {"not a url", "https://openrouter.ai/api/v1", true},
  };
  for (const Case& c : cases) {
    const OpenRouterApiBaseSetting setting = read_openrouter_api_base(c.value);
    // A null value has no text to print, so a failure names it "(unset)".
    EXPECT_EQ(setting.base, c.base) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(setting.refused.has_value(), c.refused) << (c.value ? c.value : "(unset)");
    if (c.refused) {
      EXPECT_EQ(*setting.refused, c.value);
    }
  }
}

}  // namespace
}  // namespace brackmoor::common::url
