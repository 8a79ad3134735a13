// Web addresses as browsers read them: a parser and serializer following the
// WHATWG URL Standard for the special schemes ("http", "https", "ws", "wss",
// "ftp", "file") and for URLs of other schemes, with opaque hosts or opaque
// paths.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::common::url {

/// Why a text is not a URL (the validation failure that stopped the parse,
/// as a short lower-case phrase such as "invalid host").
struct UrlError {
  std::string message;
  friend bool operator==(const UrlError&, const UrlError&) = default;
};

/// A parsed absolute URL in its standard (serialized) components.
struct Url {
  std::string scheme;                 ///< lower case, without ":"
  std::string username;               ///< percent-encoded, may be empty
  std::string password;               ///< percent-encoded, may be empty
  std::optional<std::string> host;    ///< serialized host ("example.com", "127.0.0.1", "[::1]", "" for a file URL
                                      ///< without host); none when the URL has no "//" authority ("mailto:x", "sc:/p")
  std::optional<std::uint16_t> port;  ///< none when absent or the scheme's default
  std::string path;                   ///< serialized path ("/" at least for special schemes; an opaque path
                                      ///< such as "x" of "mailto:x" does not start with "/")
  std::optional<std::string> query;   ///< without "?"; present (maybe empty) when the input had "?"
  std::optional<std::string> fragment;  ///< without "#"; present (maybe empty) when the input had "#"

  /// The standard serialization (what a browser's `URL.href` gives).
  std::string href() const;
  /// Whether the scheme is one of the special schemes.
  bool special() const;
};

/// Parses `input` as an absolute URL (no base) by the standard's basic URL
/// parser: leading and trailing C0 controls and spaces and inner tabs and
/// newlines are removed; hosts are lower-cased, IDNA-mapped, and IPv4 and
/// IPv6 forms are normalised; "." and ".." path segments are resolved;
/// characters are percent-encoded by the standard's encode sets. Ill-formed
/// UTF-8 in `input` reads as U+FFFD, as a browser decoding it would.
std::expected<Url, UrlError> parse_url(std::string_view input);

/// The parts of a URL text already in its normal form, which `parse_url`
/// reads without changing a character (an empty path reads as "/"): a
/// special scheme other than "file" in lower case, a lower-case ASCII
/// domain, a path and maybe a query of characters that are never encoded,
/// without dot segments, credentials, port or fragment. Views into `input`;
/// none for any other text.
struct UrlParts {
  std::string_view scheme;
  std::string_view host;
  std::string_view path;  ///< "/" at least
  std::optional<std::string_view> query;
};
std::optional<UrlParts> normal_form_parts(std::string_view input);

/// The default port of a special scheme; none for "file" and other schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme);

/// Whether `scheme` (lower case, without ":") is one of the special schemes.
bool is_special_scheme(std::string_view scheme);

}  // namespace brackmoor::common::url
