/*
 * Checks a caller's URL and headers and turns them into what goes on the wire.
 * parse_request_target runs first and yields the address to connect to, the "host" value, the
 * request line's target and the pool key; build_request_head then joins that result with the
 * caller's method, headers and body size. Both stop at the first problem and return its reason as
 * text. The functions share no state.
 */
#include "common/http/request_target.h"

#include "common/text/text.h"

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <charconv>
#include <system_error>
#include <string_view>

namespace brackmoor::common::http::detail {

using text::ascii_iequals;
using text::ascii_lowered;

namespace request_target_texts {
constexpr std::string_view kUnparsable = "the URL does not parse";
constexpr std::string_view kScheme = "the scheme is not http or https";
constexpr std::string_view kUserInfo = "user information in the URL is not supported";
constexpr std::string_view kNoHost = "the URL has no host";
constexpr std::string_view kBadHost = "the host is not a valid name or address";
constexpr std::string_view kBadPort = "the port is not valid";
constexpr std::string_view kBadMethod = "the method is not an HTTP token";
constexpr std::string_view kBadHeaderName = "a header name is not an HTTP token";
}  // namespace request_target_texts

namespace request_target_checks {

// Space, colon, CR and LF are not among these characters, so a method or header name that passes
// cannot end its own field or line.
bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

// Control characters would end the header early or smuggle another one in;
// tab and bytes from 0x80 up are allowed.
bool is_sendable_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

// Expects a name already in lower case: an upper-case letter fails. Boost.URL hands out the host
// with its percent escapes decoded, so this check also keeps a decoded space or line break out of
// the "host" header.
bool is_host_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  });
}

}  // namespace request_target_checks

std::expected<RequestTarget, std::string> parse_request_target(std::string_view url) {
  namespace texts = request_target_texts;
  namespace checks = request_target_checks;
  // The parsed view points into `url` and copies nothing, so parts that outlive this call are
  // copied into `target`. A relative reference has no scheme and fails here.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected(std::string(texts::kUnparsable));
  const boost::urls::url_view& view = *parsed;

  RequestTarget target;
  if (view.scheme_id() == boost::urls::scheme::https) {
    target.tls = true;
  } else if (view.scheme_id() != boost::urls::scheme::http) {
    return std::unexpected(std::string(texts::kScheme));
  }
  if (!view.has_authority()) return std::unexpected(std::string(texts::kNoHost));
  if (view.has_userinfo()) return std::unexpected(std::string(texts::kUserInfo));

  std::string host_in_header;
  switch (view.host_type()) {
    case boost::urls::host_type::name:
      target.host = ascii_lowered(view.host_name());
      if (target.host.empty()) return std::unexpected(std::string(texts::kNoHost));
      if (!checks::is_host_name(target.host)) return std::unexpected(std::string(texts::kBadHost));
      host_in_header = target.host;
      break;
    case boost::urls::host_type::ipv4:
      target.host = view.host_ipv4_address().to_string();
      target.ip_literal = true;
      host_in_header = target.host;
      break;
    case boost::urls::host_type::ipv6:
      // Writing the parsed address back gives one spelling per address: "[0:0:0:0:0:0:0:1]"
      // becomes "::1" for connecting and "[::1]" in the header and pool key.
      target.host = view.host_ipv6_address().to_string();
      target.ip_literal = true;
      host_in_header = "[" + target.host + "]";
      break;
    default:
      return std::unexpected(std::string(texts::kBadHost));
  }

  const std::uint16_t default_port = target.tls ? 443 : 80;
  target.port = default_port;
  if (view.has_port() && !view.port().empty()) {
    // Boost.URL accepts any run of digits as a port; it must fit 16 bits.
    const std::string_view digits = view.port();
    unsigned value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A run of digits too long for `unsigned` comes back as an error, 65536 and 0 fail the range
    // test, and "0080" is read as 80.
    if (error != std::errc() || end != digits.data() + digits.size() || value == 0 || value > 65535) {
      return std::unexpected(std::string(texts::kBadPort));
    }
    target.port = static_cast<std::uint16_t>(value);
  }
  target.host_header = host_in_header;
  if (target.port != default_port) target.host_header += ":" + std::to_string(target.port);

  target.target = view.encoded_path().empty() ? std::string("/") : std::string(view.encoded_path());
  if (view.has_query()) target.target += "?" + std::string(view.encoded_query());
  target.pool_key = std::string(target.tls ? "https://" : "http://") + host_in_header + ":" + std::to_string(target.port);
  return target;
}

std::expected<std::string, std::string> build_request_head(const Request& request, const RequestTarget& target) {
  namespace texts = request_target_texts;
  namespace checks = request_target_checks;
  if (!checks::is_token(request.method)) return std::unexpected(std::string(texts::kBadMethod));
  bool caller_host = false;
  for (const Header& header : request.headers) {
    // The name is checked first because the error texts below quote it.
    if (!checks::is_token(header.name)) return std::unexpected(std::string(texts::kBadHeaderName));
    // The client frames the body itself; a second framing header would let
    // the server read the request differently from what was meant.
    if (ascii_iequals(header.name, "content-length") || ascii_iequals(header.name, "transfer-encoding")) {
      return std::unexpected("the header `" + header.name + "` is set by the client");
    }
    if (!checks::is_sendable_value(header.value)) {
      return std::unexpected("the value of the header `" + header.name + "` contains control characters");
    }
    if (ascii_iequals(header.name, "host")) caller_host = true;
  }

  std::string head = request.method + " " + target.target + " HTTP/1.1\r\n";
  if (!caller_host) head += "host: " + target.host_header + "\r\n";
  for (const Header& header : request.headers) head += header.name + ": " + header.value + "\r\n";
  // A body that is present but empty still sends "content-length: 0"; without a body there is no
  // such header.
  if (request.body) head += "content-length: " + std::to_string(request.body->size()) + "\r\n";
  head += "\r\n";
  return head;
}

// One matching header is enough, and "close" may stand anywhere in its value in either case, as in
// "TE, Close".
bool request_asks_to_close(const Request& request) {
  return std::any_of(request.headers.begin(), request.headers.end(), [](const Header& header) {
    if (!ascii_iequals(header.name, "connection")) return false;
    const std::string value = ascii_lowered(header.value);
    return value.find("close") != std::string::npos;
  });
}

}  // namespace brackmoor::common::http::detail
