// The guard over accepted protocol decisions: no empty finish of project
// work before any tool ran, and no blind retry of a call that just failed.
#pragma once

#include "providers/api/provider_turn.h"

#include <boost/json/fwd.hpp>

#include <optional>
#include <string>

namespace brackmoor::providers {

/// Nothing when `decision` may stand, else the rejection text. `messages`
/// are the round's own conversation messages (not the rendered history).
std::optional<std::string> guard_local_decision(const ProviderTurnResult& decision,
                                                const boost::json::array& messages,
                                                const boost::json::array& tools);

/// True when the latest user message asks for work on the project's code
/// or files (a work verb first, a code topic, no fenced block, no request
/// to answer without tools).
bool is_project_work_request(const boost::json::array& messages);

}  // namespace brackmoor::providers
