// The request body of the responses wire style ("/responses").
#pragma once

#include <boost/json/fwd.hpp>

namespace brackmoor::providers {

struct WireBodyInput;

/// "model", "instructions", "input" (tool results, replayed items and
/// messages), "stream", "store", then "tools" and "reasoning" as they apply.
/// Never fails.
boost::json::value build_responses_body(const WireBodyInput& input);

}  // namespace brackmoor::providers
