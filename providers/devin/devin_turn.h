// One Devin turn over the Agent Client Protocol: the program started in the
// project folder, a fresh session opened and prompted, every message in
// between handled, and the program stopped on every path.
#pragma once

#include "common/async/task.h"
#include "providers/devin/devin_session.h"
#include "providers/native/provider_error.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <string_view>

namespace brackmoor::providers {

inline constexpr std::string_view kDevinStoppedText = "Devin stopped before returning a result. Your chat is saved.";

/// Sends one request and waits, serving every other message meanwhile, for
/// the response with its id: its "result", or the failure. The deadline runs
/// from the queueing; cancellation sends "session/cancel" once a session is
/// open and ends with "Stopped by you.".
common::async::Task<std::expected<boost::json::value, ProviderError>> devin_request(DevinSession& session,
                                                                                    std::string_view method,
                                                                                    boost::json::value params);

/// The "headers" object of an MCP server as the protocol's list of
/// {"name", "value"} entries, values unchanged; empty for anything else.
boost::json::array acp_header_list(const boost::json::value* headers);

/// Runs the whole turn: finds and starts the program, opens the session,
/// sets the plan mode at read access and the effort when offered, sends the
/// prompt. The program has been stopped when it returns; `session` then
/// holds what Devin reported.
common::async::Task<std::expected<void, ProviderError>> run_devin_turn(DevinSession& session);

}  // namespace brackmoor::providers
