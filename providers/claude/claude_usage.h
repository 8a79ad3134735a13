// The usage record of one Claude Code request: the program's own token
// counts (per model, whole, or gathered while streaming) or a byte estimate,
// the outcome the turn's own token decides, and the program's cost estimate.
#pragma once

#include "providers/claude/claude_records.h"
#include "providers/native/provider_error.h"
#include "providers/native/usage_record.h"

#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::providers {

/// Where the program documents its cost estimate.
inline constexpr std::string_view kClaudeCostSource = "https://docs.anthropic.com/en/docs/claude-code/cli-reference";

/// The record of the turn's request once the program has ended; nothing
/// when no result came, no usage streamed and the input was never written.
/// `failure` is the turn's failure, if it has one.
std::optional<NativeUsageRecord> build_claude_usage_record(const ClaudeTurnRequest& request,
                                                           const ClaudeStreamState& state,
                                                           const std::string& request_id, bool input_written,
                                                           const ProviderError* failure);

}  // namespace brackmoor::providers
