// Claude Code detection: the candidates, one "--version" probe at a time,
// and the check of what the program answered.
#include "providers/claude_cli/claude_detection.h"

#include "common/text/text.h"
#include "providers/claude_cli/cli_capture.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

namespace brackmoor::providers {

namespace {

using common::async::CancellationToken;
using common::async::Task;
using DetectionResult = std::expected<ClaudeDetection, ProviderError>;

constexpr std::string_view kProgramName = "claude";
// Kept in lower case because is_accepted_name lowers the name it is given before comparing, so
// "Claude.EXE" matches "claude.exe".
constexpr std::string_view kAcceptedNames[] = {"claude", "claude.exe", "claude.cmd"};
/// Install locations searched before PATH, in order.
constexpr std::string_view kFixedFolders[] = {"/opt/homebrew/bin", "/usr/local/bin"};
constexpr std::string_view kUserBinFolder = ".local/bin";
constexpr std::string_view kVersionArgument = "--version";
// Searched for in lowered text, so it has to stay in lower case itself.
constexpr std::string_view kClaudeCodeWords = "claude code";

// Adds a slash only where one is lacking: "/usr/bin" and "/usr/bin/" both give "/usr/bin/claude".
// An empty folder gives "/claude".
std::string joined(std::string_view folder, std::string_view tail) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(tail);
  return out;
}

/// The last component of an absolute path, trailing slashes left aside.
std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // For "/" alone the loop keeps the one slash and the result is empty, which is_accepted_name
  // refuses.
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_accepted_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || !common::text::is_valid_utf8(name)) return false;
  const std::string lowered = common::text::ascii_lowered(name);
  return std::ranges::find(kAcceptedNames, std::string_view(lowered)) != std::end(kAcceptedNames);
}

bool is_blank_configured(const std::optional<std::string>& configured) {
  return !configured || common::text::trim(*configured).empty();
}

/// A regular file (links followed) with an execute bit for anyone.
bool is_executable_file(const std::string& path) {
  // The mode bits don't prove that this user may run the file. They only spare a pointless launch;
  // a launch that fails later makes the detection go on to the next candidate.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode) && (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

bool is_ascii_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Expects text already cleaned and trimmed, because the version has to stand at its very start:
// "2.1.0 (Claude Code)" passes, while "Claude Code 2.1.0" fails, its piece before the first dot
// being "Claude Code 2".
bool answers_as_claude_code(std::string_view version) {
  return common::text::ascii_lowered(version).find(kClaudeCodeWords) != std::string::npos &&
         looks_like_cli_version(version);
}

// Copies the value at once, since a later change to the environment may invalidate the pointer
// getenv returned. An unset variable gives nullopt, a set but empty one an empty string.
std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

ProviderError cancelled_detection() { return new_provider_error(kProviderErrorCancelled, kClaudeRequestCancelledText); }

// Finding no program is a normal result, not a ProviderError; only detect_claude_cli_task turns it
// into one.
ClaudeDetection not_found(const std::optional<std::string>& configured) {
  return ClaudeDetection{.available = false,
                         .path = configured.value_or(std::string()),
                         .version = std::nullopt,
                         .message = kClaudeNotFoundText,
                         .installation_url = std::string(kClaudeInstallationUrl)};
}

}  // namespace

boost::json::object claude_detection_json(const ClaudeDetection& detection) {
  boost::json::object out;
  out["available"] = detection.available;
  out["path"] = detection.path;
  if (detection.version) {
    out["version"] = *detection.version;
  } else {
    out["version"] = nullptr;
  }
  out["message"] = detection.message;
  if (detection.installation_url) out["installationUrl"] = *detection.installation_url;
  return out;
}

ClaudeSearchEnvironment current_claude_search_environment() {
  return ClaudeSearchEnvironment{.home = environment_value("HOME"), .path = environment_value("PATH")};
}

std::expected<std::string, std::string> check_claude_executable_path(std::string_view path) {
  // The explicit length 3 keeps the NUL in the searched set; without it the literal would end at
  // that NUL and the set would be empty. The size limit applies to the text as given, before a
  // current folder is put in front.
  if (path.size() > kClaudeConfiguredPathLimit || common::text::trim(path).empty() ||
      path.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return std::unexpected(std::string(kChooseClaudeExecutableText));
  }
  std::string absolute;
  // The blank check above guarantees a first character for front().
  if (path.front() == '/') {
    absolute = path;
  } else {
    std::error_code error;
    // The error_code form turns an unreadable current folder, such as a deleted one, into a
    // refusal instead of an exception.
    const std::filesystem::path current = std::filesystem::current_path(error);
    if (error || current.empty()) return std::unexpected(std::string(kChooseClaudeExecutableText));
    absolute = joined(current.native(), path);
  }
  if (!is_accepted_name(last_component(absolute))) return std::unexpected(std::string(kNotClaudeExecutableText));
  return absolute;
}

std::expected<std::vector<std::string>, std::string> claude_cli_candidates(
    const std::optional<std::string>& configured, const ClaudeSearchEnvironment& environment) {
  // A configured path replaces the search altogether, so a wrong one never falls back silently to
  // another installation.
  if (!is_blank_configured(configured)) {
    auto checked = check_claude_executable_path(*configured);
    if (!checked) return std::unexpected(std::move(checked.error()));
    return std::vector<std::string>{std::move(*checked)};
  }
  std::vector<std::string> listed;
  // A HOME that is unset or relative would name a path under whatever folder the engine runs in.
  if (environment.home && environment.home->starts_with('/')) {
    listed.push_back(joined(joined(*environment.home, kUserBinFolder), kProgramName));
  }
  for (std::string_view folder : kFixedFolders) listed.push_back(joined(folder, kProgramName));
  if (environment.path) {
    std::string_view rest = *environment.path;
    while (true) {
      // Without a further colon, substr takes the whole rest, so the last entry is handled before
      // the loop ends. "/a::bin:/b" yields "/a", "", "bin" and "/b"; only "/a/claude" and
      // "/b/claude" are listed, as empty and relative entries depend on the current folder.
      const std::size_t colon = rest.find(':');
      const std::string_view entry = rest.substr(0, colon);
      if (entry.starts_with('/')) listed.push_back(joined(entry, kProgramName));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  std::vector<std::string> candidates;
  // Paths compare by component, so "/usr//bin/claude" counts as a repeat of "/usr/bin/claude". The
  // first spelling and its place in the order are kept. Links are not resolved, so two links to
  // one program are both probed.
  std::vector<std::filesystem::path> seen;
  for (std::string& candidate : listed) {
    std::filesystem::path as_path(candidate);
    if (std::ranges::find(seen, as_path) != seen.end()) continue;
    seen.push_back(std::move(as_path));
    candidates.push_back(std::move(candidate));
  }
  return candidates;
}

std::string clean_cli_version(std::string_view output) {
  const std::string cleaned = clean_cli_text(output, std::numeric_limits<std::size_t>::max());
  // Trimming comes before the cut, so leading blanks don't use up the limit.
  return std::string(common::text::truncate_scalars(common::text::trim(cleaned), kClaudeVersionTextLimit));
}

// In "2.1.0 (Claude Code)" the dots are at 1 and 3, and the pieces "2" and "1" are digits. What
// follows the second dot is not checked, so "1.2." passes too, while "v2.1.0" and ".1.2" fail.
bool looks_like_cli_version(std::string_view text) {
  const std::size_t first = text.find('.');
  if (first == std::string_view::npos) return false;
  const std::size_t second = text.find('.', first + 1);
  if (second == std::string_view::npos) return false;
  return is_ascii_digits(text.substr(0, first)) && is_ascii_digits(text.substr(first + 1, second - first - 1));
}

// The parameters are taken by value so that the coroutine owns them across its waits.
Task<DetectionResult> detect_claude_cli(std::optional<std::string> configured, CancellationToken cancel,
                                        ClaudeSearchEnvironment environment) {
  auto candidates = claude_cli_candidates(configured, environment);
  if (!candidates) co_return std::unexpected(new_provider_error(kProviderErrorInvalid, std::move(candidates.error())));
  for (const std::string& candidate : *candidates) {
    if (cancel.is_cancelled()) co_return std::unexpected(cancelled_detection());
    if (!is_executable_file(candidate)) continue;
    std::string text = common::text::is_valid_utf8(candidate) ? candidate : common::text::to_valid_utf8_lossy(candidate);
    auto command = cli_command(text, {std::string(kVersionArgument)});
    if (!command) continue;
    // The time limit holds for each probe, not for the search: three candidates that hang take
    // about 24 seconds. The token is copied because later rounds still need it.
    auto answer = co_await run_cli_capture(std::move(*command), kClaudeProbeTimeLimit, cancel, kClaudeProbeOutputLimit);
    if (!answer) {
      // The capture reports failures only as text, so the token itself tells a cancellation from a
      // timeout, a non-zero exit or too much output, which merely rule out this candidate.
      if (cancel.is_cancelled()) co_return std::unexpected(cancelled_detection());
      continue;
    }
    std::string version = clean_cli_version(*answer);
    if (!answers_as_claude_code(version)) continue;
    ClaudeDetection found{.available = true,
                          .path = std::move(text),
                          .version = std::move(version),
                          .message = kClaudeFoundText,
                          .installation_url = std::nullopt};
    co_return found;
  }
  co_return not_found(configured);
}

// A plain function, not a coroutine: HOME and PATH are read when it is called.
Task<DetectionResult> detect_claude_cli(std::optional<std::string> configured, CancellationToken cancel) {
  return detect_claude_cli(std::move(configured), std::move(cancel), current_claude_search_environment());
}

Task<DetectionResult> detect_claude_cli_task(std::optional<std::string> configured, CancellationToken cancel) {
  auto detected = co_await detect_claude_cli(std::move(configured), std::move(cancel));
  if (!detected) co_return std::unexpected(std::move(detected.error()));
  // After this check a successful result always has `available` true, so callers needn't test it.
  if (!detected->available) co_return std::unexpected(new_provider_error(kProviderErrorLaunch, detected->message));
  co_return std::move(*detected);
}

}  // namespace brackmoor::providers
