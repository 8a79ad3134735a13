// The failure a tool result reports, as the protocol's guard and history
// rendering read it.
#pragma once

#include <boost/json/fwd.hpp>

#include <string>

namespace brackmoor::providers {

/// The failure text of a "tool" message: its result's "error", a
/// "Command failed (exit …). …" line for a failed command, or empty when the
/// message is no tool result, its content is not JSON or nothing failed.
std::string tool_result_failure_text(const boost::json::value& message);

}  // namespace brackmoor::providers
