// What a finished command teaches about the user's environment: a command
// that failed for a missing program, module or package or for the wrong
// system, or a successful probe of a program's place, version or package,
// as an observed operation; and its recording as an operational receipt on
// the turn's message and a learned project-memory record.
#pragma once

#include "app-core/core/core_names.h"
#include "app-core/records/provider.h"

#include <boost/json/fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::core {

class AppCore;

/// The most operational receipts one message keeps.
inline constexpr std::size_t kMessageReceiptLimit = 100;

/// The observed operation {"kind", "resourceType", "capability", "command",
/// "quote", "path", "observedAt"} that the command and its tool result show,
/// or none. Reads nothing but its arguments and the clock.
std::optional<boost::json::object> classify_failed_command(std::string_view command, const boost::json::value& result);

/// Records what the command teaches: the project's environment receipt in
/// the operation, a receipt on the message (at most 100, each id once) and
/// the memory's "operation" request; "project-memory-changed" when the
/// memory took it. Success when there is nothing to record; the memory's
/// error otherwise. Never changes the tool result.
Task<Status> record_environment_failure(std::shared_ptr<AppCore> core, std::string chat_id, std::string message_id,
                                        std::string command, boost::json::value result, std::string receipt_id);

/// Whether a memory record is the verified, active outcome of this model at
/// this provider's endpoint in `category`.
bool memory_matches_outcome(std::string_view model_id, const Provider& provider, std::string_view category,
                            const boost::json::value& record);

}  // namespace brackmoor::core
