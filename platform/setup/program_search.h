// Where the Codex and Claude Code programs are looked for, and which files
// count as programs: absolute regular files (links followed) with the
// user's execute bit.
#pragma once

#include "platform/apps/launch_arguments.h"
#include "platform/setup/setup_context.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::platform {

/// At most this many extra candidates, PATH entries and programs run per source.
inline constexpr std::size_t kMaxExtraCandidates = 64;
inline constexpr std::size_t kMaxPathEntries = 32;
inline constexpr std::size_t kMaxProgramsRun = 4;

/// The program file names.
inline constexpr std::string_view kCodexProgram = "codex";
inline constexpr std::string_view kClaudeProgram = "claude";

/// The absolute entries among the first 32 of a PATH value, in order; the
/// relative ones are looked at and dropped.
std::vector<std::filesystem::path> path_entries(std::string_view path_text);

/// The places one source's program is looked for, in order: the command of
/// the first provider of that source, the extra candidates (at most 64),
/// $HOME/.local/bin/<name> (and $HOME/.claude/local/claude for Claude Code)
/// when there is a home folder, /usr/local/bin/<name>, then <name> in each
/// PATH entry.
std::vector<std::filesystem::path> cli_candidates(const SetupContext& context, bool codex);

/// A candidate as a path to probe: an absolute one as it is; a bare name
/// found as a regular file in a PATH entry; none for anything else or a
/// candidate holding a control character. Whether it may be run is
/// is_launchable_executable's to say.
std::optional<std::filesystem::path> resolve_cli_candidate(const std::filesystem::path& candidate,
                                                           std::string_view path_text);

}  // namespace brackmoor::platform
