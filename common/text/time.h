// Times are Unix milliseconds inside and RFC 3339 UTC text outside.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::common::text {

/// Milliseconds since the Unix epoch, from the system clock.
std::int64_t now_unix_ms();

/// "2026-12-16T19:56:40.123Z": UTC, exactly three fraction digits, "Z".
/// Years outside 0000–9999 are written with a sign ("+10000", "-0001").
std::string format_rfc3339_ms(std::int64_t unix_ms);
/// The current time as `format_rfc3339_ms` writes it.
std::string now_rfc3339();

/// Parses RFC 3339 text with any offset and 0–9 fraction digits into Unix
/// milliseconds (fraction truncated); nothing when the text is not RFC 3339.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

}  // namespace brackmoor::common::text
