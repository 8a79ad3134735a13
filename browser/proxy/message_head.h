// HTTP/1.1 message heads as the proxy reads them: the request head of a
// browser connection and the answer head of an upstream WebSocket upgrade,
// each taken apart by hand so that every framing decision stays the proxy's.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::browser {

/// The most bytes of a message head, its closing blank line included.
inline constexpr std::size_t kMaxHeadBytes = 32'768;
/// The most header fields of one request.
inline constexpr std::size_t kMaxHeaderFields = 64;

/// One header field: the name in ASCII lower case, the value with the white
/// space around it removed.
struct HeaderField {
  std::string name;
  std::string value;
};

/// Header fields in the order received, repeated names kept.
using HeaderList = std::vector<HeaderField>;

/// Every value of `name` (lower case) in order.
std::vector<std::string_view> header_values(const HeaderList& headers, std::string_view name);
/// The first value of `name` (lower case), if any.
std::optional<std::string_view> first_header(const HeaderList& headers, std::string_view name);
/// Whether a field named `name` (lower case) is present.
bool has_header(const HeaderList& headers, std::string_view name);

/// A browser's request line and header fields.
struct RequestHead {
  /// The method as sent ("GET", "CONNECT").
  std::string method;
  /// The request target as sent.
  std::string target;
  /// The header fields.
  HeaderList headers;
};

/// An upstream answer's status line and header fields.
struct ResponseHead {
  /// The status code.
  unsigned status = 0;
  /// The header fields.
  HeaderList headers;
};

/// Whether `text` holds only visible ASCII, spaces and tabs.
bool is_visible_ascii(std::string_view text);

/// Whether a growing head buffer holds a complete head (it ends with the
/// blank line).
bool head_complete(std::string_view head);

/// A complete request head (through its blank line) taken apart: a request
/// line of method, target and HTTP/1.0 or HTTP/1.1, then at most 64 fields
/// of a token name, ":" and a value without control bytes; a folded line,
/// a bare CR or LF or anything else malformed gives nothing.
std::optional<RequestHead> parse_request_head(std::string_view head);

/// A complete answer head to a WebSocket upgrade, valid UTF-8, with the
/// status line "HTTP/1.1 101" (any reason) and well-formed fields; nothing
/// for anything else.
std::optional<ResponseHead> parse_upgrade_response(std::string_view head);

}  // namespace brackmoor::browser
