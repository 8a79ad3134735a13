// The usage ledger's one shape of token counts: twelve signed 64-bit
// counters in a fixed key order, added with saturation so that a ledger
// that has seen a very large total never wraps into negative numbers.
#pragma once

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

}  // namespace brackmoor::records
