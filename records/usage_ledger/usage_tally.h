// The usage ledger's one shape of token counts: twelve signed 64-bit
// counters in a fixed key order, added with saturation so that a ledger
// that has seen a very large total never wraps into negative numbers.
#pragma once

#include <boost/json/fwd.hpp>

#include <array>
#include <cstdint>
#include <limits>
#include <string_view>

namespace brackmoor::records {

/// The keys of a usage tally, in the order every tally is written.
inline constexpr std::array<std::string_view, 12> kUsageTallyKeys = {
    "requests",
    "inputTokens",
    "outputTokens",
    "totalTokens",
    "cacheReadTokens",
    "cacheWriteTokens",
    "reasoningTokens",
    "inputReportedRequests",
    "outputReportedRequests",
    "cacheReadReportedRequests",
    "cacheWriteReportedRequests",
    "partialRequests",
};

/// `a + b`, held at the int64 limits instead of overflowing.
constexpr std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

/// `a - b`, held at the int64 limits instead of overflowing.
constexpr std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t difference = 0;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

/// A tally with all twelve counters 0, in key order.
boost::json::object new_usage_tally();

/// One counter of a tally: 0 when the tally is no object, or the counter is
/// missing, not an integer or outside the int64 range.
std::int64_t usage_tally_counter(const boost::json::value& tally, std::string_view key);

/// Adds `source` into `target`, counter by counter in key order, holding
/// each sum at the int64 limits; the target's counters then come first in
/// key order. Unreadable counters count as 0 on either side; a null target
/// becomes an object first, so adding into a missing tally copies the
/// source. A target of another kind is left alone.
void add_usage_tally(boost::json::value& target, const boost::json::value& source);

/// A copy of `first` with `second` added (add_usage_tally); both unchanged.
boost::json::value sum_usage_tallies(const boost::json::value& first, const boost::json::value& second);

}  // namespace brackmoor::records
