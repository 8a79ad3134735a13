// Environment receipts: what the desktop host reports about the machine and
// a project when a command is observed, kept inside the observed operation
// of a learned project-memory record and compared with a fresh receipt to
// tell whether the observation still holds.
#pragma once

#include "app-core/core/chat_workspace.h"
#include "app-core/records/project.h"

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <string_view>

namespace brackmoor::core {

/// How long a recorded missing program or package keeps counting as missing.
inline constexpr std::int64_t kMissingObservationSeconds = 659;

/// The project's id, name and folder, as the environment probe takes them.
ProjectRef clone_project_ref(const Project& project);

/// The observed operation of a memory record ("metadata"."operation"), or
/// none when the record carries no such object.
const boost::json::object* observed_operation(const boost::json::value& record);

/// Whether a recorded operation still holds given the fresh receipt
/// `current` at `now_ms` (Unix milliseconds): the same environment id, the
/// same state of the named path (which must still exist) and of the
/// resolved program, a missing program still not found, and for "missing"
/// observations at most kMissingObservationSeconds whole seconds since
/// "observedAt".
bool operation_still_holds(const boost::json::object& operation, const boost::json::object& current,
                           std::int64_t now_ms);

/// An operational receipt: the proof kept on the assistant message that a
/// learned quote came from a real tool result.
boost::json::object operational_receipt(std::string_view chat_id, std::string_view message_id, std::string_view quote,
                                        std::string_view receipt_id);

}  // namespace brackmoor::core
