// Which Codex program a session starts and how: the configured path, else
// the first installed program in the usual places, started directly as an
// app server on its standard streams.
#pragma once

#include "providers/codex/codex_options.h"
#include "providers/native/cli_process.h"
#include "providers/native/provider_error.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace brackmoor::providers {

inline constexpr std::string_view kCodexInvalidPathText = "Invalid Codex executable path.";
inline constexpr std::string_view kCodexHomeFailedText = "Could not create the private Codex home directory.";

/// The program to start: a configured path trimmed of white space (blank
/// counts as none) unchecked; otherwise the first of $HOME/.local/bin/codex,
/// $HOME/.cargo/bin/codex (only with an absolute HOME), /usr/local/bin/codex
/// and "codex" in each absolute PATH entry that is a regular file, links
/// followed, with an execute bit; otherwise the bare "codex", which the
/// start looks up in PATH. Never fails.
std::string find_codex_executable(const std::optional<std::string>& configured);

/// The command that starts `path` as "app-server --listen stdio://". A path
/// holding a double quote or a line feed (or a NUL, which exec cannot take)
/// is refused with kCodexInvalidPathText.
std::expected<CliCommand, std::string> codex_app_server_command(std::string_view path);

/// ("CODEX_HOME", the folder) when a private home is configured; else nothing.
std::vector<std::pair<std::string, std::string>> codex_home_environment(
    const std::optional<std::filesystem::path>& codex_home);

/// "Cannot launch Codex: <phrase>. Install the Codex CLI or set its
/// executable path." with the short phrase of the start's error.
std::string codex_launch_error_text(const std::error_code& error);

/// Creates the private home with its missing parents (the home itself 0700);
/// an existing folder is accepted. Kind 0 kCodexHomeFailedText otherwise.
std::expected<void, ProviderError> create_codex_home(const std::filesystem::path& codex_home);

/// The whole launch: the private home, the program, its command, then the
/// child with the Codex home in its environment, the engine's own working
/// folder, lines up to max_message_bytes and lines that are not JSON
/// skipped. Kind 0 for the home or the path, kind 1 with
/// codex_launch_error_text when the start fails; nothing is left running
/// on failure.
std::expected<std::unique_ptr<CliProcess>, ProviderError> launch_codex_app_server(
    const boost::asio::any_io_executor& executor, const CodexServerOptions& options);

}  // namespace brackmoor::providers
