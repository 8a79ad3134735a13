// How a Claude Code turn that did not succeed is reported: the failure for
// an output stream that ended before the final result, and the reading of a
// failed final result into a sentence, a status and the retry flags.
#pragma once

#include "providers/native/cli_process.h"
#include "providers/native/provider_error.h"

#include <boost/json/fwd.hpp>

#include <string_view>

namespace brackmoor::providers {

inline constexpr std::string_view kClaudeExitedText =
    "Claude Code exited without a final structured result. Complete its own sign-in or update the CLI, then retry.";
inline constexpr std::string_view kClaudeInvalidOutputText =
    "Claude Code returned invalid structured output. Update the installed CLI and try again.";
inline constexpr std::string_view kClaudeOversizedLineText = "Claude Code returned an oversized protocol message.";
inline constexpr std::string_view kClaudeOutputLimitText = "Claude Code structured output exceeded the session limit.";
inline constexpr std::string_view kClaudeInputClosedText = "Claude Code input stream closed unexpectedly.";
inline constexpr std::string_view kClaudeAuthenticationText =
    "Claude rejected authentication or permissions. Check the Claude Code sign-in.";

/// The failure for the way the program's output ended before its final
/// result; no status, every flag clear.
ProviderError stream_end_failure(CliEndReason code);

/// The failure for a final result that is an error. `extra_text` is the text
/// the program generated itself during the turn (may be empty);
/// `work_may_have_run` says tools ran or were announced; `retry_hint` says
/// nothing visible was answered and an error was shown. Sets the status
/// when one is found, transient, retryable (the retry allowed) and
/// work_may_have_run.
ProviderError classify_result_failure(const boost::json::object& result, std::string_view extra_text,
                                      bool work_may_have_run, bool retry_hint);

}  // namespace brackmoor::providers
