/*
 * Builds the ordered list of places where a command-line program may be, and turns one candidate
 * into an absolute path to probe. The list comes from the settings, the home folder, a fixed local
 * folder and PATH, and may hold duplicates. One PATH parser serves both steps, so the same entry
 * limit holds and relative PATH folders are dropped in both. Only resolving a bare name touches
 * the file system.
 */
#include "platform/setup/program_search.h"

#include "common/text/control_characters.h"
#include "common/text/text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace brackmoor::platform {
namespace {

namespace fs = std::filesystem;

// Where a user's own installs and the machine's local ones go.
constexpr const char* kUserBin = ".local/bin";
constexpr const char* kClaudeLocal = ".claude/local";
constexpr const char* kLocalBin = "/usr/local/bin";

bool has_control_text(const fs::path& path) {
  return common::text::has_control_character(common::text::to_valid_utf8_lossy(path.native()));
}

bool matches_source(const ProviderSummary& provider, bool codex) {
  // An absent protocol equals no string, so then the kind alone decides.
  if (codex) return provider.kind == "codex" || provider.protocol == "codex";
  return provider.kind == "claude-code" || provider.protocol == "claude-native";
}

}  // namespace

std::vector<fs::path> path_entries(std::string_view path_text) {
  std::vector<fs::path> entries;
  std::size_t looked_at = 0;
  while (looked_at < kMaxPathEntries) {
    const auto colon = path_text.find(':');
    const auto entry = path_text.substr(0, colon);
    ++looked_at;
    // Empty and relative entries use up the limit too: "/usr/bin::bin:/opt" takes four looks and
    // yields "/usr/bin" and "/opt".
    if (entry.starts_with('/')) entries.emplace_back(entry);
    if (colon == std::string_view::npos) break;
    path_text.remove_prefix(colon + 1);
  }
  return entries;
}

std::vector<fs::path> cli_candidates(const SetupContext& context, bool codex) {
  const std::string_view program = codex ? kCodexProgram : kClaudeProgram;
  std::vector<fs::path> candidates;
  const auto configured =
      std::find_if(context.providers.begin(), context.providers.end(),
                   [codex](const ProviderSummary& provider) { return matches_source(provider, codex); });
  // Only the first matching provider is asked; if it has no command, later ones are not tried.
  if (configured != context.providers.end() && configured->command) candidates.push_back(*configured->command);
  const auto& extra = codex ? context.codex_candidates : context.claude_candidates;
  candidates.insert(candidates.end(), extra.begin(), extra.begin() + std::min(extra.size(), kMaxExtraCandidates));
  // Without a home folder the candidates built on it are skipped.
  if (!context.home.empty()) {
    candidates.push_back(context.home / kUserBin / program);
    if (!codex) candidates.push_back(context.home / kClaudeLocal / program);
  }
  candidates.push_back(fs::path(kLocalBin) / program);
  for (const auto& entry : path_entries(context.path)) candidates.push_back(entry / program);
  return candidates;
}

std::optional<fs::path> resolve_cli_candidate(const fs::path& candidate, std::string_view path_text) {
  if (has_control_text(candidate)) return std::nullopt;
  if (candidate.is_absolute()) return candidate;
  const std::string& text = candidate.native();
  // A relative path with a slash, such as "bin/codex", would depend on the working directory, so
  // only bare names go on to PATH.
  if (text.empty() || text.find('/') != std::string::npos) return std::nullopt;
  for (const auto& entry : path_entries(path_text)) {
    std::error_code error;
    const fs::path joined = entry / candidate;
    // The error_code overload reports failure without throwing, so an entry that can't be examined
    // is passed over and the search goes on.
    if (fs::is_regular_file(joined, error) && !error) return joined;
  }
  return std::nullopt;
}

}  // namespace brackmoor::platform
