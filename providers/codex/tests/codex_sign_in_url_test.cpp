/*
 * Runs one table of URLs through is_acceptable_codex_url and is_allowed_sign_in_url and compares
 * both verdicts for each row. Whatever the strict check allows here, the loose one accepts too;
 * they part over foreign and look-alike hosts, a trailing dot, port 8443 and loopback http.
 */
#include "providers/codex/codex_sign_in_url.h"

#include <gtest/gtest.h>

#include <string_view>

namespace brackmoor::providers {
namespace {

struct UrlCase {
  std::string_view text;
  bool acceptable;  // what the sign-in takes from the program
  bool allowed;     // what the service hands to the user
};

TEST(CodexSignInUrl, TheLooseAndTheStrictCheck) {
  const UrlCase cases[] = {
      {"https://auth.openai.com/oauth/authorize?response_type=code", true, true},
      {"https://openai.com/", true, true},
      {"https://chatgpt.com/auth", true, true},
      {"https://a.b.auth.chatgpt.com/", true, true},
      {"HTTPS://AUTH.OpenAI.COM/x", true, true},
      {"https://auth.openai.com:443/x", true, true},
      {"https://auth.openai.com:8443/x", true, false},
      {"https://evilopenai.com/", true, false},
      {"https://openai.com.example.com/", true, false},
      {"https://auth.openai.com./", true, false},
      {"https://example.com/", true, false},
      {"https://user@auth.openai.com/", false, false},
      {"https://:secret@auth.openai.com/", false, false},
      {"http://auth.openai.com/", false, false},
      {"http://localhost:1455/auth/callback", true, false},
      {"http://127.0.0.1:1455/auth/callback", true, false},
      {"http://[::1]:1455/", true, false},
      {"http://127.0.0.2/", false, false},
      {"http://localhost.example.com/", false, false},
      {"ftp://auth.openai.com/", false, false},
      {"javascript:alert(1)", false, false},
      {"auth.openai.com/oauth", false, false},
      {"", false, false},
  };
  for (const UrlCase& c : cases) {
    // Names the URL in a failure, since all rows share the same two expectations.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_acceptable_codex_url(c.text), c.acceptable);
    EXPECT_EQ(is_allowed_sign_in_url(c.text), c.allowed);
  }
}

}  // namespace
}  // namespace brackmoor::providers
