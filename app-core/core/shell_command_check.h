// The check before a command tool runs a shell command: a tool's name given
// as the command is refused, and a command that one of the turn's
// participants warns about answers with the warning instead of running.
#pragma once

#include "app-core/core/core_names.h"
#include "app-core/core/turn_view.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>

namespace brackmoor::core {

inline constexpr const char* kToolNameAsCommandText =
    "That is a tool name, not a shell command. Invoke the named tool directly.";

/// The answer for a call whose "command" is an offered tool's name (trimmed),
/// or {"error": warning, "avoidedKnownFailure": true} for a command a
/// participant warns about (one that already failed in this environment);
/// none lets the call run.
Task<std::optional<Result<bj::value>>> check_shell_command(const TurnView& turn, const bj::object& args);

}  // namespace brackmoor::core
