/*
 * Parses an address and judges it by its parts: whether a page may be sent there, whether it may
 * stay there, and whether two addresses are the same. Both rules share the scheme, host and
 * credential tests, but only the one for sending also limits the length and looks at the
 * serialised authority.
 */
#include "browser-controller/pages/navigation_url.h"

#include "common/url/url.h"

#include <string>

namespace brackmoor::browser {

namespace {

bool is_web_scheme(const common::url::Url& url) { return url.scheme == "http" || url.scheme == "https"; }

bool has_credentials(const common::url::Url& url) { return !url.username.empty() || !url.password.empty(); }

/// The authority of a serialised URL: after the first "://", up to the
/// first "/", "?" or "#".
std::string_view authority_of(std::string_view serialised) {
  const std::size_t start = serialised.find("://");
  if (start == std::string_view::npos) return {};
  const std::string_view rest = serialised.substr(start + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

}  // namespace

std::expected<void, BrowserControllerError> check_navigation_url(std::string_view address) {
  const auto refused = [] { return std::unexpected(BrowserControllerError::invalid_navigation_url()); };
  const std::expected<common::url::Url, common::url::UrlError> parsed = common::url::parse_url(address);
  if (!parsed) return refused();
  // Counts the bytes of the text as given, not of its serialised form; exactly 2,048 still passes.
  if (address.size() > kMaxNavigationUrlBytes) return refused();
  if (!is_web_scheme(*parsed)) return refused();
  if (!parsed->host || parsed->host->empty()) return refused();
  if (has_credentials(*parsed)) return refused();
  const std::string serialised = parsed->href();
  if (authority_of(serialised).find('@') != std::string_view::npos) return refused();
  return {};
}

bool is_allowed_page_url(std::string_view address) {
  if (address == "about:blank") return true;
  const std::expected<common::url::Url, common::url::UrlError> parsed = common::url::parse_url(address);
  return parsed && is_web_scheme(*parsed) && parsed->host && !parsed->host->empty() && !has_credentials(*parsed);
}

bool same_page_address(std::string_view first, std::string_view second) {
  if (first == second) return true;
  const auto left = common::url::parse_url(first);
  const auto right = common::url::parse_url(second);
  // Two different texts that do not parse are not the same page, though equal ones were accepted
  // above.
  return left && right && left->href() == right->href();
}

}  // namespace brackmoor::browser
