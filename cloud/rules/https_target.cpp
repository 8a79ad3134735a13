/*
 * Checks the parts of an approved HTTPS request and builds its URL. The target check looks at
 * port, host, path and method by character rules alone, while the URL builder joins the parts,
 * parses the result and compares it with the target, which catches rewriting that the character
 * rules do not. Neither of the two calls the other. Header values, the content type among them, go
 * through one shared check.
 */
#include "cloud/rules/https_target.h"

#include "common/text/text.h"
#include "common/url/url.h"

#include <algorithm>
#include <array>

namespace brackmoor::cloud {

namespace {

constexpr std::size_t kLongestHost = 253;
constexpr std::size_t kLongestHeaderValue = 256;
constexpr std::uint16_t kHttpsPort = 443;

// CONNECT would tunnel through the server and TRACE echo the request, its
// credential included, back into the response; OPTIONS names no resource.
// Refused in every letter case, for servers that read methods that way.
constexpr std::array<std::string_view, 3> kRefusedMethods{"CONNECT", "TRACE", "OPTIONS"};

// Spelled out as ranges so that the answer does not depend on the locale and bytes of 0x80 and
// above never count as letters.
bool https_is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A token character of HTTP (RFC 9110, section 5.6.2).
bool https_is_token_char(char c) {
  return https_is_ascii_alnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Upper-case letters pass here; it is the comparison in build_checked_https_url that notices a
// host the parser changed.
bool https_host_allowed(std::string_view host) {
  if (host.empty() || host.size() > kLongestHost) return false;
  if (host.front() == '.' || host.back() == '.' || host.find("..") != std::string_view::npos) return false;
  return std::ranges::all_of(host, [](char c) { return https_is_ascii_alnum(c) || c == '-' || c == '.'; });
}

// Compares whole segments: "/a/../b" splits into "", "a" and "..", and stops there, while "/a/..b"
// passes. The last segment is tested before the missing slash ends the loop.
bool https_has_dot_segment(std::string_view path) {
  for (;;) {
    const std::size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    if (segment == "." || segment == "..") return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

bool https_path_allowed(std::string_view path) {
  if (!path.starts_with('/') || path.starts_with("//")) return false;
  if (path.find_first_of("#?\\") != std::string_view::npos) return false;
  const bool printable = std::ranges::all_of(path, [](char c) {
    // Where char is signed, a byte such as 0xC3 would be negative and fail the comparison without
    // this cast.
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte != 0x7F;
  });
  return printable && !https_has_dot_segment(path);
}

bool https_method_allowed(std::string_view method) {
  // The empty method needs its own test, because all_of is true for an empty range.
  if (method.empty() || !std::ranges::all_of(method, https_is_token_char)) return false;
  return std::ranges::none_of(
      kRefusedMethods, [method](std::string_view refused) { return common::text::ascii_iequals(method, refused); });
}

}  // namespace

bool is_valid_https_target(const ApprovedHttpsTarget& target) {
  return target.port != 0 && https_host_allowed(target.host) && https_path_allowed(target.path) &&
         https_method_allowed(target.method);
}

std::expected<std::string, HttpsError> build_checked_https_url(const ApprovedHttpsTarget& target) {
  std::string text = "https://";
  text.append(target.host).append(":").append(std::to_string(target.port)).append(target.path);
  const auto url = common::url::parse_url(text);
  if (!url) return std::unexpected(HttpsErrorKind::InvalidRequest);
  const bool same = url->scheme == "https" && url->host == target.host &&
                    url->port.value_or(kHttpsPort) == target.port && url->path == target.path;
  const bool bare = url->username.empty() && url->password.empty() && !url->query && !url->fragment;
  if (!same || !bare) return std::unexpected(HttpsErrorKind::InvalidRequest);
  // Returns the joined text that was checked, not a rewritten form, so the port stays explicit
  // even when it is 443.
  return text;
}

std::expected<void, HttpsError> check_header_value(std::optional<std::string_view> value) {
  if (!value) return {};
  const bool sized = !value->empty() && value->size() <= kLongestHeaderValue;
  const bool single_line = std::ranges::none_of(*value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
  if (!sized || !single_line) return std::unexpected(HttpsErrorKind::InvalidRequest);
  return {};
}

bool is_valid_content_type(std::optional<std::string_view> content_type) {
  return check_header_value(content_type).has_value();
}

}  // namespace brackmoor::cloud
