// What a Devin turn does with every message that is not the response it
// waits for: progress updates become events and session state, permission
// requests are decided by the access level or the user, and every other
// request of Devin is refused.
#pragma once

#include "common/async/task.h"
#include "providers/devin/devin_session.h"

#include <boost/json/value.hpp>

#include <string_view>

namespace brackmoor::providers {

inline constexpr std::string_view kDevinPermissionTitle = "Devin permission";
inline constexpr std::string_view kDevinUnadvertisedText = "Client capability not advertised";
inline constexpr std::int64_t kDevinUnadvertisedCode = -32601;

/// Handles one message from Devin; never fails. Replies are queued on the
/// session's input; an approval wait is the only wait.
common::async::Task<void> handle_devin_message(DevinSession& session, const boost::json::value& message);

/// Applies one "session/update" notification's params to the session.
void apply_session_update(DevinSession& session, const boost::json::object& params);

/// Decides one "session/request_permission" request and queues its answer.
common::async::Task<void> answer_permission_request(DevinSession& session, const boost::json::object& message);

/// Queues the refusal of a request the engine offers no capability for.
common::async::Task<void> refuse_agent_request(DevinSession& session, const boost::json::value& id);

}  // namespace brackmoor::providers
