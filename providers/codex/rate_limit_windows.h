// The usage windows in a provider program's own report of its allowance:
// the Codex app server's "account/rateLimits/read" reply and the rate-limit
// object of Claude Code's usage reply. Nothing here fails: what cannot be
// read gives no window.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::providers {

/// One usage window of an account.
struct LimitWindow {
  std::string id;
  /// Percent of the allowance left, 0 to 100.
  double remaining = 0;
  /// The window's length, always above 0 and finite.
  double minutes = 0;
  std::string label;
  /// Unix milliseconds at which the window renews.
  std::optional<std::int64_t> resets_at;
  /// The model family it is limited to; empty for the whole account.
  std::string scope;
};

/// The windows of `reply`: the Codex rules for protocol "codex", else Claude Code's.
std::vector<LimitWindow> parse_rate_limit_windows(std::string_view protocol, const boost::json::value& reply);
/// {"id", "remaining", "minutes", "label", "resetsAt", "scope"} each.
boost::json::array limit_windows_json(const std::vector<LimitWindow>& windows);

/// Seconds below 10^12, else milliseconds; or an RFC 3339 text (a bare date
/// is its midnight UTC). None for anything else.
std::optional<std::int64_t> parse_reset_time(const boost::json::value* value);
/// "Weekly", "Five-hour", "Daily", "{n}-day" or "{n}-hour".
std::string window_label(double minutes);
/// A whole number as an integer, else the shortest decimal without exponent.
std::string format_number(double value);
/// Days from 1970-01-01 in the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);

}  // namespace brackmoor::providers
