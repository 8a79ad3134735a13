/*
 * Decides what a storage request may contain and what its answer means, without sending anything
 * or keeping state. Before a request, check_api_url holds the URL to the fixed hosts of the
 * connection's kind. After a redirect answer, resolve_redirect_location only makes the target
 * absolute; is_allowed_storage_redirect then says whether it may be fetched, so the two belong
 * together in that order. The remaining functions encode URL text, vet header names and values,
 * and read statuses, etags and announced lengths.
 */
#include "cloud/http/storage_rules.h"

#include "common/text/text.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <span>
#include <system_error>

namespace brackmoor::cloud {

namespace {

constexpr std::array<std::string_view, 2> kDropboxHosts{kDropboxApiHost, kDropboxContentHost};
constexpr std::array<std::string_view, 1> kGdriveHosts{kGoogleApiHost};
constexpr std::array<std::string_view, 2> kBoxHosts{kBoxApiHost, kBoxUploadHost};
constexpr std::array<std::string_view, 1> kOnedriveHosts{kGraphHost};

// Where the providers send pre-authorised download links: Box's download
// content, SharePoint, OneDrive's short links, OneDrive, Microsoft's
// personal content, and OneDrive's file servers under the short-link domain.
constexpr std::array<std::string_view, 6> kStorageRedirectDomains{
    "boxcloud.com", "sharepoint.com", "1drv.com", "onedrive.live.com", "livefilestore.com", "files.1drv.com",
};

// The spans point into the constant arrays above, so they stay valid for the whole run. FTP and
// SFTP yield an empty span, which makes check_api_url refuse every URL for them.
std::span<const std::string_view> storage_api_hosts(CloudKind kind) {
  switch (kind) {
    case CloudKind::Dropbox:
      return kDropboxHosts;
    case CloudKind::Gdrive:
      return kGdriveHosts;
    case CloudKind::Box:
      return kBoxHosts;
    case CloudKind::Onedrive:
      return kOnedriveHosts;
    case CloudKind::Ftp:
    case CloudKind::Sftp:
      break;
  }
  return {};
}

// An https URL on its default port, without credentials, with a host. The
// parser drops a port that is the scheme's default, so only another one is
// left in `port`.
bool is_plain_https_origin(const common::url::Url& url) {
  // Both callers dereference url.host once this holds, so the test that a host is present has to
  // stay.
  return url.scheme == "https" && (!url.port || *url.port == 443) && url.username.empty() && url.password.empty() &&
         url.host && !url.host->empty();
}

bool is_visible_ascii_or_tab(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return c == '\t' || (byte >= 0x20 && byte <= 0x7E);
}

}  // namespace

std::expected<common::url::Url, CloudError> check_api_url(CloudKind kind, std::string_view url) {
  auto parsed = common::url::parse_url(url);
  if (!parsed || !is_plain_https_origin(*parsed)) return std::unexpected(CloudErrorKind::InvalidEndpoint);
  const auto hosts = storage_api_hosts(kind);
  // The whole host must match, unlike in the redirect check below: a name under an API host, such
  // as x.api.box.com, is refused.
  if (std::find(hosts.begin(), hosts.end(), *parsed->host) == hosts.end()) {
    return std::unexpected(CloudErrorKind::InvalidEndpoint);
  }
  return std::move(*parsed);
}

bool is_allowed_storage_redirect(const common::url::Url& url) {
  if (!is_plain_https_origin(url)) return false;
  const std::string host = common::text::ascii_lowered(*url.host);
  // With dl.boxcloud.com, 15 characters against a domain of 12, the character at index 15 - 12 - 1
  // = 2 is the dot, so it passes. The size test keeps that index at 1 or more, so a host that is
  // only a dot and the domain fails.
  for (const std::string_view domain : kStorageRedirectDomains) {
    if (host == domain) return true;
    // A label of its own before the domain: "evil-sharepoint.com" ends with
    // the letters but is another domain.
    if (host.size() > domain.size() + 1 && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::optional<common::url::Url> resolve_redirect_location(const common::url::Url& base, std::string_view location) {
  if (!std::all_of(location.begin(), location.end(), is_visible_ascii_or_tab)) return std::nullopt;
  // As a browser reads it: tabs dropped, surrounding spaces trimmed.
  std::string reference;
  reference.reserve(location.size());
  for (const char c : location) {
    if (c != '\t') reference.push_back(c);
  }
  const auto first = reference.find_first_not_of(' ');
  // An empty or blank location ends here; it would otherwise resolve to the base URL itself.
  if (first == std::string::npos) return std::nullopt;
  reference = reference.substr(first, reference.find_last_not_of(' ') - first + 1);

  // The parsed views point into base_text and reference, so both strings must outlive the resolve
  // call. A base path of /2.0/files/7/content with the location ../8 gives /2.0/files/8.
  const std::string base_text = base.href();
  auto base_view = boost::urls::parse_uri(base_text);
  auto reference_view = boost::urls::parse_uri_reference(reference);
  if (!base_view || !reference_view) return std::nullopt;
  boost::urls::url resolved;
  if (!boost::urls::resolve(*base_view, *reference_view, resolved)) return std::nullopt;
  auto parsed = common::url::parse_url(resolved.buffer());
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::string encode_url_component(std::string_view text) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // The shift and mask below need an unsigned byte, since a negative char would index outside
    // kHex. The byte 0xE9 gives E and 9, so %E9.
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

bool is_valid_header_value(std::string_view value) noexcept {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Carriage return and line feed fall under 0x20, so a value cannot start a header line of its
    // own. Bytes from 0x80 up pass.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7F;
  });
}

bool is_valid_header_name(std::string_view name) noexcept {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

std::string etag_revision(const std::optional<std::string>& etag) {
  if (!etag || !std::all_of(etag->begin(), etag->end(), is_visible_ascii_or_tab)) return {};
  return *etag;
}

std::optional<CloudError> storage_status_error(std::uint16_t status) {
  // Tested before the range below, which would count 202 as success.
  if (status == 202) return CloudError(CloudErrorKind::ProviderPreparing);
  if (status >= 200 && status <= 299) return std::nullopt;
  switch (status) {
    case 401:
      return CloudError(CloudErrorKind::TokenExpired);
    case 409:
    case 412:
      return CloudError(CloudErrorKind::RemoteChanged);
    default:
      // Redirect statuses land here too, so a caller that follows redirects has to ask
      // is_redirect_status first.
      return CloudError::request_failed(status);
  }
}

bool is_redirect_status(std::uint16_t status) noexcept {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool announces_too_much(std::string_view content_length) noexcept {
  if (content_length.empty() ||
      !std::all_of(content_length.begin(), content_length.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  std::uint64_t length = 0;
  const auto [end, error] =
      std::from_chars(content_length.data(), content_length.data() + content_length.size(), length);
  // All digits but beyond 64 bits, such as a 21-digit number without leading zeros, is certainly
  // over the limit. A length of exactly 26214400 is still accepted, 26214401 is not.
  if (error == std::errc::result_out_of_range) return true;
  return end == content_length.data() + content_length.size() && length > kStorageAnswerLimit;
}

}  // namespace brackmoor::cloud
