#include "providers/codex/codex_sign_in_url.h"

#include "common/url/url.h"

#include <optional>
#include <string>

namespace brackmoor::providers {

namespace {

/// The parsed URL when it is absolute, has a host and carries no credentials.
std::optional<common::url::Url> parse_credential_free(std::string_view text) {
  auto parsed = common::url::parse_url(text);
  if (!parsed || !parsed->host || parsed->host->empty()) return std::nullopt;
  if (!parsed->username.empty() || !parsed->password.empty()) return std::nullopt;
  return std::move(*parsed);
}

bool is_account_host(std::string_view host) {
  for (std::string_view domain : kCodexAccountDomains) {
    if (host == domain) return true;
    if (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace

bool is_acceptable_codex_url(std::string_view text) {
  auto url = parse_credential_free(text);
  if (!url) return false;
  if (url->scheme == "https") return true;
  if (url->scheme != "http") return false;
  const std::string& host = *url->host;
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

bool is_allowed_sign_in_url(std::string_view text) {
  auto url = parse_credential_free(text);
  if (!url || url->scheme != "https") return false;
  // The parser drops the default port, so an explicit ":443" reads as none.
  if (url->port && *url->port != 443) return false;
  return is_account_host(*url->host);
}

}  // namespace brackmoor::providers
