// What the model is told about the local tool-decision protocol: the
// instruction block and the schema of the decision object.
#pragma once

#include <boost/json/fwd.hpp>

#include <string>

namespace brackmoor::providers {

/// The "LOCAL TOOL PROTOCOL" instruction block for the offered `tools`
/// (seven lines, the sixth the tools as one compact JSON array); the runner
/// appends it to the system prompt of every protocol attempt.
std::string local_tool_protocol_prompt(const boost::json::array& tools);

/// The schema every decision must follow: {action, arguments, response},
/// action one of "respond" and the offered tools' names, nothing else.
/// Sent as the structured-output schema and checked against each reply.
boost::json::value decision_schema(const boost::json::array& tools);

}  // namespace brackmoor::providers
