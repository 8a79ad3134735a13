// The conversation rewritten for a model on the local tool-decision
// protocol: earlier calls become the decisions that made them, results
// become user messages marked as evidence, printed calls are marked as text.
#pragma once

#include <boost/json/fwd.hpp>

#include <expected>
#include <string>

namespace brackmoor::providers {

/// The rewritten message list, or "Saved tool arguments are invalid JSON"
/// when a stored call's arguments text does not parse.
std::expected<boost::json::array, std::string> render_local_history(const boost::json::array& messages,
                                                                    const boost::json::array& tools);

}  // namespace brackmoor::providers
