/*
 * Decides whether an approved target may be requested and turns it into a URL.
 * is_valid_https_request() checks port, host, path and method separately; https_target_url() then
 * joins the parts and parses them back, so that no part can be read as another. Header values have
 * their own check.
 */
#include "secret-https/rules/https_target.h"

#include "common/url/url.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace brackmoor::secret_https {

namespace {

// The longest a DNS name can be in its written form.
constexpr std::size_t kLongestTargetHost = 253;
constexpr std::size_t kLongestHeaderValue = 256;
constexpr std::uint16_t kDefaultHttpsPort = 443;

// CONNECT would tunnel through the server and TRACE echo the request, its
// credential included, back into the response; OPTIONS names no resource.
// Methods compare byte for byte, so "trace" is an extension method and
// passes.
constexpr std::array<std::string_view, 3> kRefusedTargetMethods{"CONNECT", "TRACE", "OPTIONS"};

bool target_is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Takes names and IPv4 addresses. An IPv6 literal fails on its colons and brackets, and "a..b",
// ".a" and "a." on their empty labels.
bool target_host_allowed(std::string_view host) {
  if (host.empty() || host.size() > kLongestTargetHost) return false;
  if (host.front() == '.' || host.back() == '.' || host.find("..") != std::string_view::npos) return false;
  return std::ranges::all_of(host, [](char c) { return target_is_ascii_alnum(c) || c == '-' || c == '.'; });
}

// Looks at each piece between slashes: "/a/../b" gives "", "a" and then "..", which is refused,
// while "/a/..b" passes.
bool target_has_dot_segment(std::string_view path) {
  for (;;) {
    const std::size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    if (segment == "." || segment == "..") return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

bool target_path_allowed(std::string_view path) {
  // A path of "//" and more reads, on its own, as a reference to another host.
  if (!path.starts_with('/') || path.starts_with("//")) return false;
  // '#' and '?' would begin a fragment or a query, and URL parsers for the web read a backslash as
  // a slash.
  if (path.find_first_of("#?\\") != std::string_view::npos) return false;
  const bool printable = std::ranges::all_of(path, [](char c) {
    // Without the cast, bytes from 0x80 on would be negative where char is signed, and would fail
    // the comparison.
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte != 0x7F;
  });
  return printable && !target_has_dot_segment(path);
}

bool target_method_allowed(std::string_view method) {
  return is_http_method_token(method) &&
         std::ranges::find(kRefusedTargetMethods, method) == kRefusedTargetMethods.end();
}

}  // namespace

bool is_http_method_token(std::string_view method) {
  return !method.empty() && std::ranges::all_of(method, [](char c) {
    return target_is_ascii_alnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool is_valid_https_request(const ApprovedHttpsTarget& target) {
  return target.port != 0 && target_host_allowed(target.host) && target_path_allowed(target.path) &&
         target_method_allowed(target.method);
}

// Does not call is_valid_https_request() itself. Any part that the parser reads differently from
// the target ends in InvalidRequest.
std::expected<std::string, HttpsTransportError> https_target_url(const ApprovedHttpsTarget& target) {
  std::string text = "https://";
  text.append(target.host).append(":").append(std::to_string(target.port)).append(target.path);
  const auto url = common::url::parse_url(text);
  if (!url) return std::unexpected(HttpsTransportErrorKind::InvalidRequest);
  // A parser may drop the default port, so a missing one counts as 443.
  const bool same = url->scheme == "https" && url->host == target.host &&
                    url->port.value_or(kDefaultHttpsPort) == target.port && url->path == target.path;
  const bool bare = url->username.empty() && url->password.empty() && !url->query && !url->fragment;
  if (!same || !bare) return std::unexpected(HttpsTransportErrorKind::InvalidRequest);
  return text;
}

// No value is fine, but an empty one is not; 256 bytes pass and 257 do not. Tab is the one control
// character allowed, as a CR or LF would end the header line early.
std::expected<void, HttpsTransportError> check_header_value(std::optional<std::string_view> value) {
  if (!value) return {};
  const bool sized = !value->empty() && value->size() <= kLongestHeaderValue;
  const bool single_line = std::ranges::none_of(*value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
  if (!sized || !single_line) return std::unexpected(HttpsTransportErrorKind::InvalidRequest);
  return {};
}

std::expected<void, HttpsTransportError> validate_https_content_type(std::optional<std::string_view> content_type) {
  return check_header_value(content_type);
}

}  // namespace brackmoor::secret_https
