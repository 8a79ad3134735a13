/*
 * Builds a proxy login from random bytes and checks presented values against it. The full header
 * value is prepared once, so a check is a single comparison without decoding.
 */
#include "browser/proxy/credentials.h"

#include "common/crypto/crypto.h"
#include "common/errors/internal_failure.h"
#include "common/text/base64.h"

#include <array>
#include <cstdint>

namespace brackmoor::browser {

namespace {

constexpr std::size_t kPasswordBytes = 32;

bool is_visible_ascii(std::string_view text) {
  for (const char c : text) {
    if (c < 0x21 || c > 0x7e) {
      // A space fails the range test above but is accepted, since the value contains one after
      // "Basic".
      if (c != ' ') return false;
    }
  }
  return true;
}

}  // namespace

std::string base64url_unpadded(std::string_view bytes) {
  // 32 bytes encode to 44 characters ending in one "=", which leaves 43 once the padding is gone.
  std::string text = common::text::base64_encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

ProxyCredentials generate_proxy_credentials() {
  std::array<std::uint8_t, kPasswordBytes> random{};
  common::crypto::random_bytes(random);
  ProxyCredentials credentials;
  credentials.username = std::string(kProxyUserName);
  credentials.password =
      base64url_unpadded(std::string_view(reinterpret_cast<const char*>(random.data()), random.size()));
  common::crypto::secure_zero(random.data(), random.size());
  std::string login = credentials.username + ":" + credentials.password;
  // "brackmoor:" and the password make 10 + 43 = 53 bytes, encoded as 72 characters; the prefix
  // brings the value to 78.
  credentials.authorization = "Basic " + common::text::base64_encode(login);
  common::crypto::wipe_string(login);
  if (!is_visible_ascii(credentials.authorization)) {
    throw common::InternalFailure("base64 is a valid header value");
  }
  return credentials;
}

bool proxy_authorization_matches(const ProxyCredentials& credentials, std::optional<std::string_view> presented) {
  // A request without the header is refused before any comparison.
  if (!presented) return false;
  return common::crypto::constant_time_eq(*presented, credentials.authorization);
}

}  // namespace brackmoor::browser
