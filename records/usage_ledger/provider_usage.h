// Providers report token usage under many field names (prompt/completion
// tokens with detail objects, input tokens with separate cache fields,
// evaluation counts, the provider programs' camel-case counts, sometimes
// wrapped in a total object). This reads any of them into the ledger's one
// shape of per-request counters.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace brackmoor::records {

/// The largest token count accepted: 2^53 - 1, the largest whole number
/// every JSON reader holds exactly.
inline constexpr std::int64_t kMaxTokenCount = 9'007'199'254'740'991;

/// The protocols whose input count leaves out the cached input, which is
/// reported beside it and added back.
inline constexpr std::string_view kAnthropicProtocol = "anthropic";
inline constexpr std::string_view kClaudeNativeProtocol = "claude-native";

/// The count held by `value` when it is a JSON number with a whole value
/// from 0 to kMaxTokenCount (a float without fraction included); nothing
/// for anything else, digits in a string included.
std::optional<std::int64_t> token_count(const boost::json::value& value);

/// The usage tally of one request without its "requests" key (eleven
/// integer members: inputTokens … partialRequests, partialRequests always 0)
/// read from a provider's usage object under `protocol`; nothing when the
/// value is no object or reports neither a total nor an input or output count.
std::optional<boost::json::object> parse_provider_usage(const boost::json::value& usage, std::string_view protocol);

}  // namespace brackmoor::records
