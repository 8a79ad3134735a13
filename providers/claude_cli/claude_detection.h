// Finding the installed Claude Code program: the executable the user chose,
// else a fixed list of install locations, each run with "--version" and
// accepted when its answer names Claude Code and carries a version.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "providers/native/provider_error.h"

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::providers {

inline constexpr const char* kClaudeFoundText =
    "Installed CLI detected. Its authentication, permissions, tools, and context remain managed by the native CLI.";
inline constexpr const char* kClaudeNotFoundText =
    "Install the official Claude Code CLI or choose its executable path. Wrenhollow does not provide a subscription "
    "login or collect Claude credentials.";
inline constexpr const char* kClaudeInstallationUrl = "https://docs.anthropic.com/en/docs/claude-code/setup";
/// Refusals of a configured executable path.
inline constexpr const char* kChooseClaudeExecutableText = "Choose the installed official Claude Code executable.";
inline constexpr const char* kNotClaudeExecutableText =
    "Choose the installed claude executable, not a shell or another program.";
/// A detection cancelled before it found the program.
inline constexpr const char* kClaudeRequestCancelledText = "Claude Code request cancelled.";

/// Limits of the "--version" probe and of the texts it checks.
inline constexpr std::chrono::seconds kClaudeProbeTimeLimit{8};
inline constexpr std::uint64_t kClaudeProbeOutputLimit = 16'000;
inline constexpr std::size_t kClaudeVersionTextLimit = 160;
inline constexpr std::size_t kClaudeConfiguredPathLimit = 4'096;

/// What a detection found; its JSON form is claude_detection_json's.
struct ClaudeDetection {
  /// A working program was found.
  bool available = false;
  /// Found: the accepted executable's path. Not found: the configured text
  /// unchanged, or empty when none was configured.
  std::string path;
  /// Found: the cleaned "--version" answer.
  std::optional<std::string> version;
  /// kClaudeFoundText or kClaudeNotFoundText.
  std::string message;
  /// Not found: where the installation is explained.
  std::optional<std::string> installation_url;
};

/// {"available", "path", "version" (null when none), "message",
/// "installationUrl" (only when present)}, in this order.
boost::json::object claude_detection_json(const ClaudeDetection& detection);

/// What the search reads of the environment.
struct ClaudeSearchEnvironment {
  std::optional<std::string> home;
  std::optional<std::string> path;
};

/// HOME and PATH of this process, as they are now.
ClaudeSearchEnvironment current_claude_search_environment();

/// The absolute form of a configured executable path, or its refusal: more
/// than 4,096 bytes, blank, or holding NUL, LF or CR gives
/// kChooseClaudeExecutableText; a last component that is not "claude",
/// "claude.exe" or "claude.cmd" (ASCII case ignored) gives
/// kNotClaudeExecutableText. A relative path is taken against the current
/// folder; the file system is not consulted.
std::expected<std::string, std::string> check_claude_executable_path(std::string_view path);

/// The paths to probe, in order. A configured path that is not blank after
/// trimming is the only candidate (or its refusal); otherwise
/// $HOME/.local/bin/claude (when HOME is absolute), /opt/homebrew/bin/claude,
/// /usr/local/bin/claude and "claude" in each absolute PATH entry, each path
/// once.
std::expected<std::vector<std::string>, std::string> claude_cli_candidates(
    const std::optional<std::string>& configured, const ClaudeSearchEnvironment& environment);

/// The program's "--version" output without terminal escape sequences,
/// trimmed, at most 160 characters.
std::string clean_cli_version(std::string_view output);

/// Whether `text` reads as a version: at least two dots, and the pieces
/// before the first and the second dot are non-empty ASCII digits.
bool looks_like_cli_version(std::string_view text);

/// Tries the candidates one at a time with "--version" (8 s, 16,000 bytes)
/// and returns the first that answers as Claude Code, else the not-found
/// record. Fails only on a refused configured path (kind Invalid, its text)
/// and on cancellation (kind Cancelled, kClaudeRequestCancelledText), which
/// is looked at before each candidate, raced against each probe and looked
/// at again after a failed one.
common::async::Task<std::expected<ClaudeDetection, ProviderError>> detect_claude_cli(
    std::optional<std::string> configured, common::async::CancellationToken cancel,
    ClaudeSearchEnvironment environment);

/// detect_claude_cli over this process's HOME and PATH.
common::async::Task<std::expected<ClaudeDetection, ProviderError>> detect_claude_cli(
    std::optional<std::string> configured, common::async::CancellationToken cancel);

/// detect_claude_cli for work that needs the program: a program that is not
/// available fails with kind SetupRequired and the detection's message.
common::async::Task<std::expected<ClaudeDetection, ProviderError>> detect_claude_cli_task(
    std::optional<std::string> configured, common::async::CancellationToken cancel);

}  // namespace brackmoor::providers
