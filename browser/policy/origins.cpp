/*
 * Turns parsed URLs into origin strings, and accepts configured or loopback origins only after
 * checking their parts. Both parsers finish in `origin_text`, which `evaluate_url_policy` also
 * uses for its grant lookup, so equal origins are spelled alike.
 */
#include "browser/policy/origins.h"

#include "browser/policy/host_names.h"
#include "browser/policy/ip_address.h"
#include "common/url/url.h"

namespace brackmoor::browser {
namespace {

bool http_without_credentials(const common::url::Url& url) {
  return (url.scheme == "http" || url.scheme == "https") && url.username.empty() && url.password.empty() &&
         url.host.has_value();
}

}  // namespace

std::string origin_text(const common::url::Url& url) {
  if (!url.special() || url.scheme == "file" || !url.host) return "null";
  std::string out = url.scheme + "://" + *url.host;
  if (url.port) out += ":" + std::to_string(*url.port);
  return out;
}

std::expected<std::string, UrlPolicyError> parse_exact_origin(std::string_view text) {
  const auto url = common::url::parse_url(text);
  // `query` is tested for presence, not content, so a bare trailing "?" is refused as well.
  if (!url || !http_without_credentials(*url) || url->path != "/" || url->query || url->fragment) {
    return std::unexpected(UrlPolicyError::Invalid);
  }
  return origin_text(*url);
}

std::optional<std::string> parse_loopback_origin(std::string_view text) {
  const auto url = common::url::parse_url(text);
  if (!url || !http_without_credentials(*url)) return std::nullopt;
  // The normalised host serves the loopback test only; the returned origin keeps the host as the
  // parser wrote it.
  const std::string host = normalize_host(*url->host);
  if (host != "localhost") {
    const auto address = parse_ip_address(host);
    if (!address || !is_loopback_address(*address)) return std::nullopt;
  }
  return origin_text(*url);
}

}  // namespace brackmoor::browser
