// What the proxy checks in a request and how it rewrites one for the
// upstream: framing, the Host agreement, the hop-by-hop filter, the request
// targets and the status answers it writes itself.
#pragma once

#include "browser/proxy/message_head.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::browser {

/// The realm challenge of a 407 answer.
inline constexpr std::string_view kProxyChallenge = "Basic realm=\"Wrenhollow Native Browser\"";

/// Whether the framing is acceptable: at most one Content-Length, none
/// beside a Transfer-Encoding, and that one a plain decimal that fits in 64
/// bits. Gives the declared length when there is one.
struct Framing {
  /// False for framing that must be answered 400.
  bool acceptable = false;
  /// The declared Content-Length, when there is one.
  std::optional<std::uint64_t> content_length;
};
/// The framing of a request's header fields.
Framing validate_message_framing(const HeaderList& headers);

/// Whether the request's single Host value names the host and port of
/// `authority`, each missing port taken as `default_port`, hosts compared
/// without brackets, trailing dots and ASCII case.
bool check_host_matches_authority(const HeaderList& headers, std::string_view authority, std::uint16_t default_port);

/// Whether a Connection value (visible ASCII only) lists the token "upgrade".
bool connection_lists_upgrade(const HeaderList& headers);

/// The fields without the nine hop-by-hop names and without every name the
/// fields' own Connection values list; order and repeats kept.
HeaderList copy_end_to_end_headers(const HeaderList& headers);

/// The upstream Host value: host (IPv6 in brackets) ":" port, the port
/// always written.
std::string upstream_host_value(std::string_view host, std::uint16_t port);

/// The origin-form target: the path ("/" when empty), then "?" and the
/// query when there is one.
std::string origin_form_target(std::string_view path, const std::optional<std::string>& query);

/// The raw upgrade request: "GET target HTTP/1.1", the fields in order and
/// the blank line; nothing when a value holds a byte that is not visible
/// ASCII or the head would pass kMaxHeadBytes.
std::optional<std::string> build_upgrade_request(std::string_view target, const HeaderList& headers);

/// A status answer the proxy gives itself: the status line, "connection:
/// close", the extra field when given, "content-length: 0", no body.
std::string proxy_error_response(unsigned status, std::optional<HeaderField> extra = std::nullopt);

/// The standard reason phrase of a status ("Bad Request" for an unknown one).
std::string_view reason_phrase(unsigned status);

/// An absolute-form request target taken apart: scheme (lower case), the
/// authority as sent, and the rest (path, query, fragment) as sent.
struct AbsoluteTarget {
  std::string scheme;
  std::string authority;
  std::string rest;
};
/// The parts of "scheme://authority/rest"; nothing for another form.
std::optional<AbsoluteTarget> split_absolute_target(std::string_view target);

/// The port of a CONNECT target "host:port": nothing when the target has a
/// scheme, user information, no port or a port that is not 1 to 65535.
std::optional<std::uint16_t> connect_target_port(std::string_view target);

}  // namespace brackmoor::browser
