// The login of one local proxy: a fixed user name, a fresh password and the
// Proxy-Authorization value a browser must present, compared in constant time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::browser {

/// The user name of every local proxy.
inline constexpr std::string_view kProxyUserName = "brackmoor";
/// The realm of the proxy's authentication challenge.
inline constexpr std::string_view kProxyRealm = "Wrenhollow Native Browser";

/// One proxy's login. The password is a secret: it is never formatted into a
/// log line, an error text or an event.
struct ProxyCredentials {
  /// Always "brackmoor".
  std::string username;
  /// 43 characters of the URL-safe Base64 alphabet (32 random bytes, no padding).
  std::string password;
  /// "Basic " and the padded standard Base64 of "username:password" (78 bytes).
  std::string authorization;
};

/// New credentials from the system's secure random source.
ProxyCredentials generate_proxy_credentials();

/// Whether `presented` (the request's first Proxy-Authorization value) is
/// byte for byte the prepared value; after the length check every byte is
/// compared, so the time does not tell where a difference lies.
bool proxy_authorization_matches(const ProxyCredentials& credentials, std::optional<std::string_view> presented);

/// `bytes` in the URL-safe Base64 alphabet ("-" and "_") without padding.
std::string base64url_unpadded(std::string_view bytes);

}  // namespace brackmoor::browser
