// How the Claude Code program's own automatic compaction is set for one run:
// left to the program, switched off, or bound to a window derived from the
// chat's compaction percentage; and the policy's JSON form.
#pragma once

#include "providers/claude/claude_records.h"

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::providers {

/// The program's version as "--version" reports it.
struct CliVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
};

/// Where the program documents its compaction variables.
inline constexpr std::string_view kCompactionPolicySource =
    "https://docs.anthropic.com/en/docs/claude-code/settings#environment-variables";

/// The policy for one run from the model's window, the chat's preferences
/// and the detected version text. Never fails.
CompactionPolicy compute_compaction_policy(std::optional<std::uint64_t> context_window,
                                           const CompactionPreferences& preferences,
                                           const std::optional<std::string>& version_text);

/// The first three dotted digit runs found in `text` ("2.1.300 (Claude Code)"
/// is 2.1.300); nothing when there are none or a number passes 64 bits.
std::optional<CliVersion> parse_cli_version(std::string_view text);

/// Whether the version takes a configured window: 2.0.x, 2.1.221 and later,
/// 2.2 and later, 3 and later.
bool supports_auto_compact_window(std::uint64_t major, std::uint64_t minor, std::uint64_t patch);

/// The leading ASCII digits of `text` (empty when it starts otherwise).
std::string leading_digits(std::string_view text);

/// The policy's JSON form: all ten members in their fixed order, absent
/// numbers as null, the percent always a floating-point number.
boost::json::object write_compaction_policy(const CompactionPolicy& policy);

}  // namespace brackmoor::providers
